// The tool's key and signature files: how their contents are encoded and
// decoded, apart from how files are read and written (file_io.h).
//
// A public key file holds the 32 bytes of the public key, a secret key file
// the 64 bytes of the secret key, a signature file the 17088 bytes of the
// signature: the byte strings of the library's interface, with no header.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sign/kelvaris.hpp"

namespace kelvaris::cli {

// Bytes that are wiped when they go out of scope: the encoding of a secret.
class secret_bytes {
public:
    explicit secret_bytes(std::span<const std::uint8_t> bytes)
        : bytes_(bytes.begin(), bytes.end()) {}
    ~secret_bytes() { kelvaris::detail::wipe(bytes_.data(), bytes_.size()); }
    secret_bytes(const secret_bytes &) = delete;
    secret_bytes &operator=(const secret_bytes &) = delete;

    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// The names of the two files of a key pair made with `keygen -o NAME`.
struct key_pair_names {
    std::string public_key;  // NAME.pub
    std::string secret_key;  // NAME.key
};

// Throws failure if NAME cannot name a key pair: a name ending in "/" or one
// naming an existing directory (which would give hidden files ".pub" and
// ".key" in it).
key_pair_names key_pair_file_names(const std::string &name);

// The contents of the files for a key or signature.
std::vector<std::uint8_t> encode_public_key(const kelvaris::public_key &pk);
secret_bytes encode_secret_key(const kelvaris::secret_key &sk);
std::vector<std::uint8_t> encode_signature(const kelvaris::signature &sig);

// Reads a key or signature file ("-": standard input). Throws failure naming
// the file if it is not one: wrong size, or, for a secret key, contents that
// do not fit together (see read_secret_key_file).
kelvaris::public_key read_public_key_file(const std::string &path);
kelvaris::signature read_signature_file(const std::string &path);

// A secret key's last 32 bytes (public seed and root) must be the public key
// that its first 48 bytes (secret seed, message PRF key, public seed) make;
// that finds most damage. The message PRF key, bytes 16 to 31, plays no part
// in the public key, so damage to it cannot be found this way: signatures
// made with such a key are still valid, since verification never sees the
// PRF key. Warns (on standard error) when the file can be read by other
// users.
kelvaris::secret_key read_secret_key_file(const std::string &path);

}  // namespace kelvaris::cli
