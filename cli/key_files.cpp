#include "cli/key_files.h"

#include <sys/stat.h>

#include "cli/file_io.h"

namespace kelvaris::cli {

key_pair_names key_pair_file_names(const std::string &name) {
    struct stat st {};
    const bool slash = name.back() == '/';
    if (slash || (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        throw failure(name + (slash ? ": names a directory" : ": is a directory") +
                      "; give the keys a name in it, as in -o " + name + (slash ? "" : "/") +
                      "NAME");
    }
    return {name + ".pub", name + ".key"};
}

std::vector<std::uint8_t> encode_public_key(const kelvaris::public_key &pk) {
    return {pk.bytes().begin(), pk.bytes().end()};
}

secret_bytes encode_secret_key(const kelvaris::secret_key &sk) { return secret_bytes(sk.bytes()); }

std::vector<std::uint8_t> encode_signature(const kelvaris::signature &sig) {
    return {sig.bytes().begin(), sig.bytes().end()};
}

kelvaris::public_key read_public_key_file(const std::string &path) {
    return kelvaris::public_key(read_exact(path, kelvaris::public_key_size, "public key"));
}

kelvaris::signature read_signature_file(const std::string &path) {
    return kelvaris::signature(read_exact(path, kelvaris::signature_size, "signature"));
}

kelvaris::secret_key read_secret_key_file(const std::string &path) {
    mode_t mode = 0;
    std::vector<std::uint8_t> raw = read_exact(path, kelvaris::secret_key_size, "secret key", &mode);
    const kelvaris::secret_key sk(raw);
    kelvaris::detail::wipe(raw.data(), raw.size());

    const auto seed = sk.bytes().first<kelvaris::seed_size>();
    if (!(kelvaris::keypair_from_seed(seed).secret_key == sk)) {
        throw failure(display_name(path) +
                      ": not a KELVARIS secret key file: its last 32 bytes are not the public "
                      "key of its first 48 (the file is damaged or of another kind)");
    }
    if (S_ISREG(mode) && (mode & (S_IRWXG | S_IRWXO)) != 0) {
        write_standard_error("kelvaris: warning: " + path +
                             " can be read by other users; 'chmod 600 " + path +
                             "' restricts it\n");
    }
    return sk;
}

}  // namespace kelvaris::cli
