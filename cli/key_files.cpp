#include "cli/key_files.h"

#include <sys/stat.h>

#include "cli/file_io.h"

namespace kelvaris::cli {

namespace {

// A key or signature file read whole, wiped when done with (it may hold a
// secret key), refused when it is larger than any such file.
class read_file {
public:
    read_file(const std::string &path, std::size_t limit, const std::string &kind) {
        small_file file = read_small_file(path, limit);
        bytes_ = secret_bytes(file.bytes);
        kelvaris::detail::wipe(file.bytes.data(), file.bytes.size());
        mode_ = file.mode;
        if (file.longer) {
            throw failure(display_name(path) + ": not a KELVARIS " + kind +
                          " file: it has more than " + std::to_string(limit) + " bytes");
        }
    }

    std::span<const std::uint8_t> bytes() const { return bytes_.bytes(); }
    mode_t mode() const { return mode_; }

private:
    secret_bytes bytes_;
    mode_t mode_ = 0;
};

void warn_if_readable(const std::string &path, mode_t mode) {
    if (S_ISREG(mode) && (mode & (S_IRWXG | S_IRWXO)) != 0) {
        write_standard_error("kelvaris: warning: " + path +
                             " can be read by other users; 'chmod 600 " + path +
                             "' restricts it\n");
    }
}

}  // namespace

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

std::vector<std::uint8_t> encode_public_key(const kelvaris::public_key &pk, key_format format) {
    if (format == key_format::raw) {
        return {pk.bytes().begin(), pk.bytes().end()};
    }
    return public_key_pem(pk);
}

secret_bytes encode_secret_key(const kelvaris::secret_key &sk, key_format format,
                               const secret_bytes *passphrase) {
    switch (format) {
    case key_format::raw:
        return secret_bytes(sk.bytes());
    case key_format::pem_plain:
        return secret_key_pem(sk, nullptr);
    case key_format::pem_encrypted:
        break;
    }
    if (passphrase == nullptr) {
        throw failure("no passphrase for the encrypted key");
    }
    return secret_key_pem(sk, passphrase);
}

std::vector<std::uint8_t> encode_signature(const kelvaris::signature &sig, bool armor) {
    if (armor) {
        return signature_armor(sig);
    }
    return {sig.bytes().begin(), sig.bytes().end()};
}

kelvaris::public_key read_public_key_file(const std::string &path) {
    const read_file file(path, MAX_KEY_FILE, "public key");
    return parse_public_key(file.bytes(), display_name(path));
}

kelvaris::signature read_signature_file(const std::string &path) {
    const read_file file(path, MAX_SIGNATURE_FILE, "signature");
    return parse_signature(file.bytes(), display_name(path));
}

kelvaris::secret_key read_secret_key_file(const std::string &path,
                                          const passphrase_source &passphrase) {
    const read_file file(path, MAX_KEY_FILE, "secret key");
    kelvaris::secret_key sk = parse_secret_key(file.bytes(), display_name(path), passphrase);
    warn_if_readable(path, file.mode());
    return sk;
}

kelvaris::public_key read_any_key_file(const std::string &path,
                                       const passphrase_source &passphrase) {
    const read_file file(path, MAX_KEY_FILE, "key");
    return parse_any_key(file.bytes(), display_name(path), passphrase);
}

}  // namespace kelvaris::cli
