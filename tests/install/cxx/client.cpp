// A C++ client of the installed library: a fresh key pair, a signature, its
// verification, and the rejection of a damaged signature and of a key of the
// wrong length.
#include <kelvaris/kelvaris.hpp>

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

int main() {
    constexpr std::string_view text = "a message from a C++ client";
    const std::vector<std::uint8_t> msg(text.begin(), text.end());

    const kelvaris::key_pair kp = kelvaris::keypair();
    const kelvaris::signature sig = kelvaris::sign(msg, kp.secret_key);
    if (!kelvaris::verify(msg, sig, kp.public_key)) {
        std::fputs("C++ client: a good signature was rejected\n", stderr);
        return 1;
    }
    std::vector<std::uint8_t> damaged(sig.bytes().begin(), sig.bytes().end());
    damaged[100] ^= 1;
    if (kelvaris::verify(msg, kelvaris::signature(damaged), kp.public_key)) {
        std::fputs("C++ client: a damaged signature was accepted\n", stderr);
        return 1;
    }
    try {
        kelvaris::public_key short_key(std::vector<std::uint8_t>(31));
        std::fputs("C++ client: a 31-byte public key was accepted\n", stderr);
        return 1;
    } catch (const kelvaris::error&) {
        // expected: the exception type crosses the library boundary
    }
    std::puts("C++ client: signed and verified");
    return 0;
}
