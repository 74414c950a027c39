// The tool's key and signature files: read from disk (or standard input)
// and parsed with key_codec.h, and the contents of new ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/key_codec.h"
#include "sign/kelvaris.hpp"

namespace kelvaris::cli {

// The names of the two files of a key pair made with `keygen -o NAME`.
struct key_pair_names {
    std::string public_key;  // NAME.pub
    std::string secret_key;  // NAME.key
};

// Throws failure if NAME cannot name a key pair: a name ending in "/" or one
// naming an existing directory (which would give hidden files ".pub" and
// ".key" in it).
key_pair_names key_pair_file_names(const std::string &name);

// How new key files are written.
enum class key_format {
    pem_encrypted,  // PEM; the secret key as encrypted PKCS#8
    pem_plain,      // PEM; the secret key as unencrypted PKCS#8
    raw,            // the 32 and 64 bytes, no encoding
};

// The contents of new files. `passphrase` is used (and needed) only for
// key_format::pem_encrypted.
std::vector<std::uint8_t> encode_public_key(const kelvaris::public_key &pk, key_format format);
secret_bytes encode_secret_key(const kelvaris::secret_key &sk, key_format format,
                               const secret_bytes *passphrase);
std::vector<std::uint8_t> encode_signature(const kelvaris::signature &sig, bool armor);

// Reads a key or signature file ("-": standard input), in any of the forms
// key_codec.h accepts. Throws failure naming the file if it is not one.
kelvaris::public_key read_public_key_file(const std::string &path);
kelvaris::signature read_signature_file(const std::string &path);

// A secret key, checked as parse_secret_key does; an encrypted one is
// decrypted with the passphrase from `passphrase`. Warns (on standard error)
// when the file can be read by other users.
kelvaris::secret_key read_secret_key_file(const std::string &path,
                                          const passphrase_source &passphrase);

// The public key of a public or secret key file.
kelvaris::public_key read_any_key_file(const std::string &path,
                                       const passphrase_source &passphrase);

}  // namespace kelvaris::cli
