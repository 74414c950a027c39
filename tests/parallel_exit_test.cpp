// A program that signs in parallel through the shared library and then
// ends: its exit (the library's teardown, with the pool's threads still
// alive) must neither hang nor crash. With --busy, other
// threads are still in the middle of parallel signatures when main returns.
// The test command gives it a time limit.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <thread>

#include "sign/api.h"

namespace {

std::array<unsigned char, CRYPTO_PUBLICKEYBYTES> pk;
std::array<unsigned char, CRYPTO_SECRETKEYBYTES> sk;
const std::array<unsigned char, 33> msg{'e', 'x', 'i', 't'};
const std::array<unsigned char, 16> optrand{};

}  // namespace

int main(int argc, char **argv) {
    std::array<unsigned char, CRYPTO_SEEDBYTES> seed;
    std::iota(seed.begin(), seed.end(), 0);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());

    std::array<unsigned char, CRYPTO_BYTES> sig;
    unsigned long long siglen = 0;
    kelvaris_sign_signature_parallel(sig.data(), &siglen, msg.data(), msg.size(), sk.data(),
                                     optrand.data(), 0);
    if (crypto_sign_verify(sig.data(), siglen, msg.data(), msg.size(), pk.data()) != 0) {
        std::fprintf(stderr, "parallel_exit_test: the signature does not verify\n");
        return 1;
    }
    if (argc > 1 && std::strcmp(argv[1], "--busy") == 0) {
        for (int t = 0; t < 3; ++t) {
            std::thread([] {
                std::array<unsigned char, CRYPTO_BYTES> own;
                unsigned long long len = 0;
                for (;;) {
                    kelvaris_sign_signature_parallel(own.data(), &len, msg.data(), msg.size(),
                                                     sk.data(), optrand.data(), 0);
                }
            }).detach();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
