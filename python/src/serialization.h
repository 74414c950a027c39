// Key files for the Python package, through OpenSSL and the kelvaris
// provider: SubjectPublicKeyInfo and PKCS#8 PrivateKeyInfo as DER or PEM,
// PKCS#8 EncryptedPrivateKeyInfo when a password is given, and public key
// fingerprints.
//
// Nothing here touches Python: every function may run without the GIL. They
// throw key_file_error (ValueError in Python) for input that is not what was
// asked for, std::runtime_error (RuntimeError) when OpenSSL itself fails, and
// std::bad_alloc.
//
// Everything runs in one OpenSSL library context owned by the module, made
// on first use with the provider registered in-process and OpenSSL's
// "default" provider (PEM, PKCS#8 encryption, scrypt, AES, SHA-256). After
// that it is only read, which OpenSSL allows from any number of threads.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

namespace kelvaris_python {

// Input that is not a key of the kind asked for, or cannot be decrypted.
class key_file_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

enum class key_format { der, pem };

// Bytes allocated by OpenSSL, wiped and freed when they go.
class openssl_bytes {
public:
    openssl_bytes() = default;
    openssl_bytes(unsigned char *data, std::size_t size) : data_(data), size_(size) {}
    openssl_bytes(openssl_bytes &&other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    openssl_bytes &operator=(openssl_bytes &&other) noexcept;
    openssl_bytes(const openssl_bytes &) = delete;
    openssl_bytes &operator=(const openssl_bytes &) = delete;
    ~openssl_bytes();

    [[nodiscard]] const unsigned char *data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::span<const unsigned char> view() const { return {data_, size_}; }

private:
    unsigned char *data_ = nullptr;
    std::size_t size_ = 0;
};

using password_view = std::optional<std::span<const unsigned char>>;

// scrypt parameters of encrypted private keys: those `openssl pkcs8 -scrypt`
// writes (16 MiB of memory), the most that OpenSSL's readers accept by
// default.
inline constexpr unsigned long long scrypt_n = 16384;
inline constexpr unsigned long long scrypt_r = 8;
inline constexpr unsigned long long scrypt_p = 1;
inline constexpr std::size_t scrypt_salt_bytes = 16;

// SubjectPublicKeyInfo of a 32-byte public key.
openssl_bytes encode_public_key(const unsigned char *public_key, key_format format);

// Reads a SubjectPublicKeyInfo (DER, or a PEM "PUBLIC KEY" block) into the
// 32 bytes at `public_key`.
void decode_public_key(std::span<const unsigned char> data, key_format format,
                       unsigned char *public_key);

// PrivateKeyInfo of a 64-byte secret key; with a password, the
// EncryptedPrivateKeyInfo of it (PBES2: scrypt with the parameters above
// and a random salt, AES-256-CBC with a random IV). The password must not be
// empty.
openssl_bytes encode_private_key(const unsigned char *secret_key, key_format format,
                                 password_view password);

// Reads a PrivateKeyInfo, or an EncryptedPrivateKeyInfo with `password`
// (DER, or a PEM "PRIVATE KEY" or "ENCRYPTED PRIVATE KEY" block), into the
// 64 bytes at `secret_key`, which are left untouched on failure. An encrypted
// key needs a password, and a password is refused for a key that is not
// encrypted.
void decode_private_key(std::span<const unsigned char> data, key_format format,
                        password_view password, unsigned char *secret_key);

// "SHA256:" and the base64 (unpadded) of the SHA-256 of the public key's
// SubjectPublicKeyInfo DER.
std::string public_key_fingerprint(const unsigned char *public_key);

}  // namespace kelvaris_python
