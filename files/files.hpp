// KELVARIS key and signature files for C++ programs: public keys as PEM or
// DER SubjectPublicKeyInfo, secret keys as PKCS#8 (plain, or encrypted under
// a passphrase with scrypt and AES-256-CBC), their raw bytes, `SHA256:`
// fingerprints, and the armored signature text; the same files the
// `kelvaris` command writes and OpenSSL reads with the KELVARIS provider.
// And file signatures (docs/signature-files.md): a signature of a file's
// SHA-512 together with a namespace, the signer's key id and a trusted
// comment, made and checked in one pass over the content.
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// The kinds of KELVARIS files: `signature` is the scheme's raw signature
// (or its armor), `file_signature` the signature file of the section "file
// signatures" below.
enum class kind { public_key, secret_key, signature, file_signature };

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
    // Reading and checking file signatures:
    unknown_version,    // a file signature of a format version this library does not read
    wrong_key,          // signed by another key than the one given (both named)
    wrong_namespace,    // signed for another namespace than the one asked for (both named)
    bad_signature,      // the signature does not hold: the content, the trusted comment
                        // or the signature was changed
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

// A key id: the SHA-256 of to_der(pk), whose text form is fingerprint(pk).
inline constexpr std::size_t key_id_size = 32;
using key_id_bytes = std::array<std::uint8_t, key_id_size>;
KELVARIS_EXPORT key_id_bytes key_id(const public_key &pk);
// "SHA256:" and the unpadded base64 of a key id.
KELVARIS_EXPORT std::string fingerprint(std::span<const std::uint8_t, key_id_size> id);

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

// --- file signatures --------------------------------------------------------------
// A file signature is the scheme's signature of a structured message: a
// magic preamble, the format version, a namespace, the signer's key id, a
// trusted comment and the SHA-512 of the content. The file holds the same
// fields and the signature (not the hash), as text armor (PEM "KELVARIS FILE
// SIGNATURE", with an optional untrusted comment line before it) or as
// binary. docs/signature-files.md is the format's full description.
//
// Namespaces: 1 to 64 characters of a-z, 0-9 and "-._@/+", the first a
// letter or digit ("file", "git", "release@example.org"). Comments (trusted
// and untrusted): up to 4096 bytes of UTF-8 without control characters
// (none of U+0000-U+001F, U+007F-U+009F), so one line that prints safely.
// A namespace or comment outside these rules given to a signer or verifier
// throws kelvaris::error; found in a file, it is damage.

inline constexpr std::string_view default_namespace = "file";
inline constexpr std::size_t max_namespace_size = 64;
inline constexpr std::size_t max_comment_size = 4096;
// The format version this library writes and reads.
inline constexpr unsigned file_signature_version = 1;
// The SHA-512 of the content.
inline constexpr std::size_t content_hash_size = 64;

struct file_signature {
    std::string namespace_name;
    key_id_bytes key_id{};
    std::string trusted_comment;  // covered by the signature
    std::string untrusted_comment;  // armor only, not covered: empty for none
    kelvaris::signature signature;

    friend bool operator==(const file_signature &, const file_signature &) = default;
};

// The file signature as text: "untrusted comment: ..." (when there is one)
// and the PEM block "KELVARIS FILE SIGNATURE" of to_binary(sig).
KELVARIS_EXPORT std::string to_armor(const file_signature &sig);
// The compact binary form (without the untrusted comment).
KELVARIS_EXPORT std::vector<std::uint8_t> to_binary(const file_signature &sig);

// Readers; they check the form and the rules above, not the signature. The
// armor reader takes the first PEM block (text before and after it is
// skipped) and the untrusted comment from the line just before it.
// Signatures of the earlier format (raw 17088 bytes, PEM "KELVARIS
// SIGNATURE") are refused: reason::wrong_kind, found() kind::signature.
KELVARIS_EXPORT file_signature file_signature_from_armor(std::span<const std::uint8_t> text);
KELVARIS_EXPORT file_signature file_signature_from_binary(std::span<const std::uint8_t> binary);
// Either form: binary when it starts with the format's magic bytes, else
// armor wherever a "-----BEGIN " line starts.
KELVARIS_EXPORT file_signature read_file_signature(std::span<const std::uint8_t> file);

// Signs content given in pieces: update() with each in turn, then finish().
// It holds a copy of the secret key, wiped when finish() returns or the
// signer is destroyed; memory use does not depend on the content's size.
class file_signer {
public:
    // Throws kelvaris::error for a namespace or comment outside the rules.
    KELVARIS_EXPORT file_signer(const secret_key &sk, std::string_view namespace_name,
                                std::string_view trusted_comment);
    KELVARIS_EXPORT ~file_signer();
    KELVARIS_EXPORT file_signer(file_signer &&other) noexcept;
    KELVARIS_EXPORT file_signer &operator=(file_signer &&other) noexcept;
    file_signer(const file_signer &) = delete;
    file_signer &operator=(const file_signer &) = delete;

    KELVARIS_EXPORT void update(std::span<const std::uint8_t> content);
    void update(std::span<const std::byte> content) { update(kelvaris::detail::as_u8(content)); }
    // The signature, with fresh random bytes from the operating system, or
    // with the 16 given (the same content, key, namespace, comment and
    // randomness give the same signature); no untrusted comment (set the
    // field to add one). The signer is spent: update() and finish() throw
    // kelvaris::error afterwards.
    KELVARIS_EXPORT file_signature finish();
    KELVARIS_EXPORT file_signature finish(std::span<const std::uint8_t> randomness);

private:
    struct state;
    std::unique_ptr<state> state_;
};

// Checks content given in pieces against a file signature. The
// constructor checks what the content plays no part in, so that a
// signature by another key or for another namespace is refused before any
// content is read: files::error with reason::wrong_key ("signed by another
// key: the signature names SHA256:..., the key given is SHA256:...") or
// reason::wrong_namespace (both namespaces named). finish() throws
// files::error(reason::bad_signature) unless the signature holds, and
// returns the trusted comment when it does. Throws kelvaris::error for an
// expected namespace outside the rules, or a file_signature that breaks
// them.
class file_verifier {
public:
    KELVARIS_EXPORT file_verifier(const file_signature &sig, const public_key &pk,
                                  std::string_view expected_namespace);
    KELVARIS_EXPORT ~file_verifier();
    KELVARIS_EXPORT file_verifier(file_verifier &&other) noexcept;
    KELVARIS_EXPORT file_verifier &operator=(file_verifier &&other) noexcept;
    file_verifier(const file_verifier &) = delete;
    file_verifier &operator=(const file_verifier &) = delete;

    KELVARIS_EXPORT void update(std::span<const std::uint8_t> content);
    void update(std::span<const std::byte> content) { update(kelvaris::detail::as_u8(content)); }
    // The verifier is spent afterwards, as a signer.
    KELVARIS_EXPORT std::string finish();

private:
    struct state;
    std::unique_ptr<state> state_;
};

// The same for content held whole.
KELVARIS_EXPORT file_signature sign_file(std::span<const std::uint8_t> content,
                                         const secret_key &sk, std::string_view namespace_name,
                                         std::string_view trusted_comment);
// Returns the trusted comment; throws as file_verifier does.
KELVARIS_EXPORT std::string verify_file(const file_signature &sig,
                                        std::span<const std::uint8_t> content,
                                        const public_key &pk,
                                        std::string_view expected_namespace);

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
inline file_signature file_signature_from_armor(std::string_view text) {
    return file_signature_from_armor(detail::text_bytes(text));
}

}  // namespace kelvaris::files

#endif  // C++20
