// The contents of the tool's key and signature files, encoded and decoded in
// memory (the files themselves are read and written by key_files.cpp and
// file_io.cpp), with OpenSSL's encoders and decoders in a library context of
// the tool's own, in which the KELVARIS provider is registered in-process.
//
// Key files:
//   public key  PEM "PUBLIC KEY" (SubjectPublicKeyInfo), or 32 raw bytes;
//   secret key  PEM "ENCRYPTED PRIVATE KEY" (PKCS#8 EncryptedPrivateKeyInfo:
//               PBES2, scrypt, AES-256-CBC), PEM "PRIVATE KEY" (PKCS#8
//               PrivateKeyInfo, unencrypted), or 64 raw bytes.
// Signature files: 17088 raw bytes, or PEM "KELVARIS SIGNATURE" text.
//
// The parsers take untrusted bytes: anything that is not such a file is a
// failure whose message begins with the file's name as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sign/kelvaris.hpp"

namespace kelvaris::cli {

// Bytes that are wiped when they go out of scope: a secret, or an encoding
// of one.
class secret_bytes {
public:
    secret_bytes() = default;
    explicit secret_bytes(std::span<const std::uint8_t> bytes)
        : bytes_(bytes.begin(), bytes.end()) {}
    explicit secret_bytes(std::size_t size) : bytes_(size) {}
    ~secret_bytes() { kelvaris::detail::wipe(bytes_.data(), bytes_.size()); }
    secret_bytes(const secret_bytes &) = delete;
    secret_bytes &operator=(const secret_bytes &) = delete;
    secret_bytes(secret_bytes &&other) noexcept : bytes_(std::move(other.bytes_)) {}
    secret_bytes &operator=(secret_bytes &&other) noexcept {
        if (this != &other) {
            kelvaris::detail::wipe(bytes_.data(), bytes_.size());
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::span<std::uint8_t> mutable_bytes() { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    const char *chars() const { return reinterpret_cast<const char *>(bytes_.data()); }
    // Keeps the first `size` bytes, wiping the rest.
    void truncate(std::size_t size);

private:
    std::vector<std::uint8_t> bytes_;
};

// Supplies the passphrase of an encrypted secret key, when one is met; its
// argument is the file's name as shown in messages. May throw failure (no
// passphrase can be had).
using passphrase_source = std::function<secret_bytes(const std::string &shown)>;

// The scrypt settings of the keys the tool encrypts: N = 2^14, r = 8,
// p = 1, 16 MiB of memory. OpenSSL 3 reads scrypt-protected keys only up to
// 32 MiB (N = 2^15 with r = 8 is just over), so these are the strongest
// settings every OpenSSL 3 reads as they are.
inline constexpr std::uint64_t SCRYPT_N = std::uint64_t{1} << 14;
inline constexpr std::uint64_t SCRYPT_R = 8;
inline constexpr std::uint64_t SCRYPT_P = 1;

// Key files larger than this are refused before they are parsed.
inline constexpr std::size_t MAX_KEY_FILE = 64 * 1024;
inline constexpr std::size_t MAX_SIGNATURE_FILE = 64 * 1024;

// --- encoders ---------------------------------------------------------------

std::vector<std::uint8_t> public_key_pem(const kelvaris::public_key &pk);
// PKCS#8 PEM: encrypted under `passphrase` when one is given (not null),
// else unencrypted.
secret_bytes secret_key_pem(const kelvaris::secret_key &sk, const secret_bytes *passphrase);
std::vector<std::uint8_t> signature_armor(const kelvaris::signature &sig);

// "SHA256:" and the unpadded base64 of the SHA-256 of the public key's DER
// SubjectPublicKeyInfo.
std::string fingerprint(const kelvaris::public_key &pk);

// --- parsers ----------------------------------------------------------------
// `shown` names the file in messages.

kelvaris::public_key parse_public_key(std::span<const std::uint8_t> file, const std::string &shown);

// A secret key, checked for consistency: its last 32 bytes must be the
// public key of its first 48. `passphrase` is called only for an encrypted
// key.
kelvaris::secret_key parse_secret_key(std::span<const std::uint8_t> file, const std::string &shown,
                                      const passphrase_source &passphrase);

// The public key in a public or a secret key file (a secret key is checked
// as above).
kelvaris::public_key parse_any_key(std::span<const std::uint8_t> file, const std::string &shown,
                                   const passphrase_source &passphrase);

kelvaris::signature parse_signature(std::span<const std::uint8_t> file, const std::string &shown);

}  // namespace kelvaris::cli
