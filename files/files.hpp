// KELVARIS key and signature files for C++ programs: public keys as PEM or
// DER SubjectPublicKeyInfo, secret keys as PKCS#8 (plain, or encrypted under
// a passphrase with scrypt and AES-256-CBC), their raw bytes, `SHA256:`
// fingerprints, and the armored signature text; the same files the
// `kelvaris` command writes and OpenSSL reads with the KELVARIS provider.
//
//   #include <kelvaris/files.hpp>          (link kelvaris::files, or
//                                           pkg-config kelvaris-files)
//
//   const kelvaris::secret_key sk =
//       kelvaris::files::read_secret_key(file_bytes, "passphrase");
//   const std::string pem = kelvaris::files::to_pem(sk.public_key());
//
// Readers take untrusted bytes. Anything that is not what was asked for
// throws kelvaris::files::error, whose reason() tells the cases apart and
// whose message names what was found ("not a KELVARIS key: it is a key of
// another algorithm (ED25519)", "an encrypted key: a passphrase is needed",
// sizes); nothing else is thrown for any input, except std::bad_alloc and
// what a passphrase callback throws. A secret key that a reader returns is
// whole: its last 32 bytes are the public key that its first 48 make.
//
// Encodings go through OpenSSL's encoders and decoders with the KELVARIS
// provider, built into this library and registered in a library context of
// its own, together with OpenSSL's default provider (PEM, PKCS#8
// encryption, scrypt, AES, SHA-256, random bytes). That context reads no
// configuration file, so the system's OpenSSL settings play no part.
//
// Threads: every function may be called from any number of threads at once.
// Secrets (decoded keys, their encodings, passphrases) pass through memory
// that is wiped when it is freed.
#pragma once

#if __cplusplus < 202002L
#error "kelvaris/files.hpp needs C++20: compile with -std=c++20 or later"
#else

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <kelvaris/kelvaris.hpp>

namespace kelvaris::files {

// Bytes that are overwritten with zeros when they go out of scope: a secret,
// or an encoding of one.
class secret_bytes {
public:
    secret_bytes() = default;
    explicit secret_bytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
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

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    std::span<std::uint8_t> mutable_bytes() noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    // The bytes as text (PEM is ASCII).
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char *>(bytes_.data()), bytes_.size()};
    }
    // Keeps the first `size` bytes, wiping the rest.
    void truncate(std::size_t size) noexcept {
        if (size < bytes_.size()) {
            kelvaris::detail::wipe(bytes_.data() + size, bytes_.size() - size);
            bytes_.resize(size);
        }
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// The three kinds of KELVARIS files.
enum class kind { public_key, secret_key, signature };

// Why a reader refused its input.
enum class reason {
    not_this_form,      // not PEM text / not the DER structure / not the size of the raw form
    damaged,            // the right kind of file, but what it holds does not fit together
    wrong_kind,         // a KELVARIS file of another kind; found() says which
    other_algorithm,    // a key of another algorithm
    passphrase_needed,  // an encrypted key, and no passphrase was given
    wrong_passphrase,   // decryption failed: a wrong passphrase, or damage
    cannot_decrypt,     // encrypted in a way OpenSSL will not undo (its reason is in the message)
    openssl,            // OpenSSL itself failed; not a fault of the input
};

class KELVARIS_EXPORT error : public kelvaris::error {
public:
    error(enum reason why, const std::string &message, std::optional<kind> found = std::nullopt);
    ~error() override;

    enum reason reason() const noexcept { return reason_; }
    // For reason::wrong_kind: the kind of file that was given.
    std::optional<kind> found() const noexcept { return found_; }

private:
    enum reason reason_;
    std::optional<kind> found_;
};

// How a reader obtains the passphrase of an encrypted secret key:
//  - none (the default): an encrypted key is refused (reason::passphrase_needed);
//  - bytes or text, kept in a copy that is wiped, and used only if the key
//    is encrypted;
//  - a function, called (at most once) only when the key turns out to be
//    encrypted; it may throw, and the reader then throws that.
// A key that is not encrypted is read whatever passphrase is given.
class passphrase {
public:
    passphrase() = default;
    passphrase(std::span<const std::uint8_t> bytes) : given_(bytes), has_given_(true) {}  // NOLINT
    passphrase(const std::vector<std::uint8_t> &bytes)                                    // NOLINT
        : passphrase(std::span<const std::uint8_t>(bytes)) {}
    passphrase(std::string_view text) : passphrase(detail_text(text)) {}      // NOLINT
    passphrase(const std::string &text) : passphrase(std::string_view(text)) {}  // NOLINT
    passphrase(const char *text) : passphrase(std::string_view(text)) {}      // NOLINT
    template <class F>
        requires std::is_invocable_r_v<secret_bytes, F &>
    passphrase(F ask) : ask_(std::move(ask)) {}  // NOLINT

    bool present() const noexcept { return has_given_ || static_cast<bool>(ask_); }
    // The passphrase: the given bytes, or what the function returns.
    secret_bytes get() const { return ask_ ? ask_() : secret_bytes(given_.bytes()); }

private:
    static std::span<const std::uint8_t> detail_text(std::string_view text) noexcept {
        return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
    }

    secret_bytes given_;
    bool has_given_ = false;
    std::function<secret_bytes()> ask_;
};

// The scrypt settings of the keys this library encrypts: N = 2^14, r = 8,
// p = 32, with a random 16-byte salt; AES-256-CBC with a random IV. OpenSSL
// 3 reads scrypt-protected keys only up to 32 MiB of memory, which rules out
// N = 2^15 with r = 8 (just over); the memory scrypt needs is set by N and r
// (16 MiB here), while its time grows with p: 32 rounds of 16 MiB cost about
// 0.8 s of one core where p = 1 cost 25 ms, so every guess at a passphrase
// costs as much, and every OpenSSL 3 still reads these keys as they are.
// Keys encrypted otherwise (p = 1, as earlier versions wrote them; PBKDF2;
// other ciphers OpenSSL has) are read too.
inline constexpr std::uint64_t scrypt_n = std::uint64_t{1} << 14;
inline constexpr std::uint64_t scrypt_r = 8;
inline constexpr std::uint64_t scrypt_p = 32;

// --- public keys --------------------------------------------------------------

// PEM "PUBLIC KEY" (SubjectPublicKeyInfo), as `openssl pkey -pubout` writes it.
KELVARIS_EXPORT std::string to_pem(const public_key &pk);
// DER SubjectPublicKeyInfo (51 bytes).
KELVARIS_EXPORT std::vector<std::uint8_t> to_der(const public_key &pk);

// The first PEM block of the text (text before it is skipped) must be a
// "PUBLIC KEY".
KELVARIS_EXPORT public_key public_key_from_pem(std::span<const std::uint8_t> pem);
// Exactly one DER SubjectPublicKeyInfo, no bytes after it.
KELVARIS_EXPORT public_key public_key_from_der(std::span<const std::uint8_t> der);
// The 32 raw bytes (public seed | root).
KELVARIS_EXPORT public_key public_key_from_raw(std::span<const std::uint8_t> raw);

// "SHA256:" and the unpadded base64 of the SHA-256 of to_der(pk): the same
// for a key whatever file it is in.
KELVARIS_EXPORT std::string fingerprint(const public_key &pk);

// --- secret keys --------------------------------------------------------------

// PEM "PRIVATE KEY" (PKCS#8 PrivateKeyInfo, not encrypted).
KELVARIS_EXPORT secret_bytes to_pem(const secret_key &sk);
// PEM "ENCRYPTED PRIVATE KEY" (PKCS#8 EncryptedPrivateKeyInfo: PBES2, scrypt
// as above, AES-256-CBC). Throws kelvaris::error for an empty passphrase.
KELVARIS_EXPORT secret_bytes to_pem(const secret_key &sk, std::span<const std::uint8_t> passphrase);
inline secret_bytes to_pem(const secret_key &sk, std::string_view passphrase) {
    return to_pem(sk, std::span(reinterpret_cast<const std::uint8_t *>(passphrase.data()),
                                passphrase.size()));
}
// The same as DER (87 bytes plain).
KELVARIS_EXPORT secret_bytes to_der(const secret_key &sk);
KELVARIS_EXPORT secret_bytes to_der(const secret_key &sk, std::span<const std::uint8_t> passphrase);
inline secret_bytes to_der(const secret_key &sk, std::string_view passphrase) {
    return to_der(sk, std::span(reinterpret_cast<const std::uint8_t *>(passphrase.data()),
                                passphrase.size()));
}

// The first PEM block must be a "PRIVATE KEY", or an "ENCRYPTED PRIVATE KEY"
// that `pass` decrypts.
KELVARIS_EXPORT secret_key secret_key_from_pem(std::span<const std::uint8_t> pem,
                                               const passphrase &pass = {});
// Exactly one DER PrivateKeyInfo or EncryptedPrivateKeyInfo.
KELVARIS_EXPORT secret_key secret_key_from_der(std::span<const std::uint8_t> der,
                                               const passphrase &pass = {});
// The 64 raw bytes (secret seed | message PRF key | public seed | root).
KELVARIS_EXPORT secret_key secret_key_from_raw(std::span<const std::uint8_t> raw);

// --- signatures ---------------------------------------------------------------

// The signature as PEM text "KELVARIS SIGNATURE" (base64 of the 17088 bytes).
KELVARIS_EXPORT std::string to_armor(const signature &sig);
KELVARIS_EXPORT signature signature_from_armor(std::span<const std::uint8_t> text);
KELVARIS_EXPORT signature signature_from_raw(std::span<const std::uint8_t> raw);

// --- files in any of their forms --------------------------------------------
// What the `kelvaris` command reads: PEM text wherever a "-----BEGIN " line
// starts, else the raw bytes of the kind asked for.

// A public key file: PEM "PUBLIC KEY", or 32 raw bytes.
KELVARIS_EXPORT public_key read_public_key(std::span<const std::uint8_t> file);
// A secret key file: PEM "PRIVATE KEY" or "ENCRYPTED PRIVATE KEY", or 64 raw bytes.
KELVARIS_EXPORT secret_key read_secret_key(std::span<const std::uint8_t> file,
                                           const passphrase &pass = {});
// The public key in a public or a secret key file.
KELVARIS_EXPORT public_key read_key(std::span<const std::uint8_t> file, const passphrase &pass = {});
// A signature file: armored text, or 17088 raw bytes.
KELVARIS_EXPORT signature read_signature(std::span<const std::uint8_t> file);

// Text spellings of the readers (PEM is ASCII), for std::string and literals.
namespace detail {
inline std::span<const std::uint8_t> text_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}
}  // namespace detail
inline public_key public_key_from_pem(std::string_view pem) {
    return public_key_from_pem(detail::text_bytes(pem));
}
inline secret_key secret_key_from_pem(std::string_view pem, const passphrase &pass = {}) {
    return secret_key_from_pem(detail::text_bytes(pem), pass);
}
inline signature signature_from_armor(std::string_view text) {
    return signature_from_armor(detail::text_bytes(text));
}

}  // namespace kelvaris::files

#endif  // C++20
