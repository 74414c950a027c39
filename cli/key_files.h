// The tool's key and signature files: read from disk (or standard input)
// and decoded, and the contents of new ones, through the key-file layer
// (files/files.hpp). Its messages reach the user with the file's name in
// front.
//
// Key files:
//   public key  PEM "PUBLIC KEY" (SubjectPublicKeyInfo), or 32 raw bytes;
//   secret key  PEM "ENCRYPTED PRIVATE KEY" (PKCS#8 EncryptedPrivateKeyInfo:
//               PBES2, scrypt, AES-256-CBC), PEM "PRIVATE KEY" (PKCS#8
//               PrivateKeyInfo, unencrypted), or 64 raw bytes.
// Signature files: file signatures (files/files.hpp, docs/signature-files.md),
// PEM "KELVARIS FILE SIGNATURE" text or the binary form; and, read only, the
// signatures of the earlier format: 17088 raw bytes over the file itself, or
// PEM "KELVARIS SIGNATURE" text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "files/files.hpp"
#include "files/keyring.hpp"
#include "sign/kelvaris.hpp"

namespace kelvaris::cli {

using secret_bytes = kelvaris::files::secret_bytes;

// Supplies the passphrase of an encrypted secret key, when one is met; its
// argument is the file's name as shown in messages. May throw failure (no
// passphrase can be had). A wrong one is asked for again, up to `tries`
// times in all.
struct passphrase_source {
    std::function<secret_bytes(const std::string &shown)> ask;
    int tries = 1;
};

// Key files larger than this are refused before they are parsed.
inline constexpr std::size_t MAX_KEY_FILE = 64 * 1024;
inline constexpr std::size_t MAX_SIGNATURE_FILE = 64 * 1024;
inline constexpr std::size_t MAX_KEYRING_FILE = 4 * 1024 * 1024;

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
// A file signature as text (the untrusted comment line and the PEM block)
// or in the binary form.
std::vector<std::uint8_t> encode_file_signature(const kelvaris::files::file_signature &sig,
                                                bool binary);

// A file signature as git keeps it in a commit or tag: the armor alone (no
// untrusted comment) under the label "SIGNED MESSAGE", which git requires of
// the signatures its x509 format keeps; and read back from such text.
std::vector<std::uint8_t> encode_git_signature(const kelvaris::files::file_signature &sig);
// Throws failure naming `shown` if `text` is not one.
kelvaris::files::file_signature read_git_signature(std::span<const std::uint8_t> text,
                                                   const std::string &shown);

// The keyring of trusted signers in the file `path` (files/keyring.hpp).
// Throws failure naming the file and the line that breaks its rules.
kelvaris::files::keyring read_keyring_file(const std::string &path);

// Why the namespace, or a trusted comment, would be refused by a signer or
// verifier, as "the namespace \"Git\" does not start with a lowercase letter
// or a digit"; nothing when both keep the rules.
std::optional<std::string> signature_field_problem(std::string_view namespace_name,
                                                   const std::string *trusted_comment);

// "SHA256:" and the unpadded base64 of the SHA-256 of the public key's DER
// SubjectPublicKeyInfo.
std::string fingerprint(const kelvaris::public_key &pk);

// A key or signature file ("-": standard input) read whole, refused when it
// is larger than `limit`; wiped when done with (it may hold a secret key).
// Its content is decoded separately, so that a command can check its other
// files before it asks for a passphrase. `kind` names it in messages
// ("secret key").
class key_file {
public:
    key_file(const std::string &path, std::size_t limit, const std::string &kind);

    const std::string &path() const { return path_; }
    std::span<const std::uint8_t> bytes() const { return bytes_.bytes(); }
    // fstat() of the file as it was read.
    const struct stat &status() const { return status_; }

private:
    std::string path_;
    secret_bytes bytes_;
    struct stat status_ {};
};

// Reads a public key file ("-": standard input), in any of the forms above.
// Throws failure naming the file if it is not one.
kelvaris::public_key read_public_key_file(const std::string &path);

// A signature file as read: a file signature, or else a signature of the
// earlier format (which is not a file signature, and is checked only when
// asked for).
struct signature_file {
    std::optional<kelvaris::files::file_signature> file;
    std::optional<kelvaris::signature> earlier;
};

// Reads a signature file ("-": standard input) in any of the forms above.
// Throws failure naming the file if it is neither kind, damaged, or of a
// format version this tool does not read.
signature_file read_signature_file(const std::string &path);

// The secret key in `file` (read with MAX_KEY_FILE), checked for
// consistency (its last 32 bytes must be the public key of its first 48); an
// encrypted one is decrypted with the passphrase from `passphrase`, which is
// asked only then. Warns (on standard error) when the file can be read by
// other users, and of the leftovers of interrupted runs beside it (which may
// be copies of a secret key).
kelvaris::secret_key decode_secret_key(const key_file &file, const passphrase_source &passphrase);

// The public key in a public or secret key file.
kelvaris::public_key decode_any_key(const key_file &file, const passphrase_source &passphrase);

}  // namespace kelvaris::cli
