// The C++ door of the cross-language check (cross_language.py), with the
// same commands as sign_c.c: "sign DIR" and "verify DIR".
#include <kelvaris/kelvaris.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::string_view text = "release 1.2.3";

std::vector<unsigned char> get(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool put(const std::string &path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const std::string cmd = argv[1], dir = argv[2];
    const auto message = std::as_bytes(std::span(text));
    try {
        if (cmd == "sign") {
            const kelvaris::key_pair kp = kelvaris::keypair();
            const kelvaris::signature sig = kelvaris::sign(message, kp.secret_key);
            return put(dir + "/pk", kp.public_key.bytes()) && put(dir + "/sig", sig.bytes()) ? 0 : 2;
        }
        if (cmd == "verify") {
            const auto pk = get(dir + "/pk");
            const auto sig = get(dir + "/sig");
            if (pk.size() != kelvaris::public_key::size || sig.size() != kelvaris::signature::size) {
                return 1;
            }
            return kelvaris::verify(message, kelvaris::signature(std::span<const std::uint8_t>(sig)),
                                    kelvaris::public_key(std::span<const std::uint8_t>(pk)))
                       ? 0
                       : 1;
        }
    } catch (const std::exception &) {
        return 2;
    }
    return 2;
}
