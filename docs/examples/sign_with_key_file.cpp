// Signs a file with a secret key that `kelvaris keygen` wrote, and writes
// its signature file (armor text, namespace "file") that `kelvaris verify`
// checks.
//
//   sign_with_key_file NAME.key FILE FILE.asc [PASSPHRASE-FILE]
//
// The key file may be encrypted (its passphrase is the first line of
// PASSPHRASE-FILE, read only if the key needs it), unencrypted, or raw.
// Build it against an installed KELVARIS with CMake (find_package(kelvaris),
// target kelvaris::files) or with `pkg-config --cflags --libs kelvaris-files`.
#include <kelvaris/files.hpp>
#include <kelvaris/kelvaris.hpp>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace files = kelvaris::files;

std::vector<std::uint8_t> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + ": cannot open");
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: sign_with_key_file NAME.key FILE FILE.asc [PASSPHRASE-FILE]\n";
        return 2;
    }
    const std::string key_path = argv[1];
    try {
        // Read only if the key turns out to be encrypted.
        files::passphrase passphrase;
        if (argc == 5) {
            const std::string pass_path = argv[4];
            passphrase = files::passphrase([pass_path] {
                files::secret_bytes text(read_all(pass_path));
                const std::string_view all = text.view();
                text.truncate(all.substr(0, all.find('\n')).size());
                return text;
            });
        }
        const kelvaris::secret_key sk = files::read_secret_key(read_all(key_path), passphrase);

        const files::file_signature sig =
            files::sign_file(read_all(argv[2]), sk, files::default_namespace,
                             std::string("signed by sign_with_key_file"));
        std::ofstream out(argv[3], std::ios::binary);
        out << files::to_armor(sig);
        if (!out.flush()) {
            throw std::runtime_error(std::string(argv[3]) + ": cannot write");
        }
        std::cout << "Signed " << argv[2] << " with " << files::fingerprint(sk.public_key())
                  << "\n";
        return 0;
    } catch (const files::error &e) {
        // Not a key file of ours, a wrong passphrase, ...: e.reason() says which.
        std::cerr << key_path << ": " << e.what() << "\n";
    } catch (const std::exception &e) {
        std::cerr << e.what() << "\n";
    }
    return 2;
}
