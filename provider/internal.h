// Pieces shared by the parts of the provider: its context, the key object,
// error reporting through the core, and the dispatch tables each part
// defines.
#pragma once

#include <openssl/asn1.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sign/api.h"

#ifndef KELVARIS_PROVIDER_OID
#error "KELVARIS_PROVIDER_OID must be defined by the build (the algorithm's object identifier)"
#endif

namespace kelvaris_provider {

// The algorithm's names: "KELVARIS" and its object identifier in dotted form.
inline constexpr const char *ALGORITHM_NAME = "KELVARIS";
inline constexpr const char *ALGORITHM_NAMES = "KELVARIS:" KELVARIS_PROVIDER_OID;
inline constexpr const char *ALGORITHM_OID = KELVARIS_PROVIDER_OID;

inline constexpr std::size_t PUBLIC_KEY_BYTES = CRYPTO_PUBLICKEYBYTES;
inline constexpr std::size_t SECRET_KEY_BYTES = CRYPTO_SECRETKEYBYTES;
inline constexpr std::size_t SIGNATURE_BYTES = CRYPTO_BYTES;
inline constexpr std::size_t SEED_BYTES = CRYPTO_SEEDBYTES;
inline constexpr std::size_t SIGNING_RANDOM_BYTES = 16;
// Key generation's one parameter: the 48 bytes the key pair is made from.
inline constexpr const char *SEED_PARAM = "seed";
// The public key sits at the end of the secret key.
inline constexpr std::size_t SECRET_KEY_PUBLIC_OFFSET = SECRET_KEY_BYTES - PUBLIC_KEY_BYTES;

// Reason codes of the errors this provider reports (strings in provider.cpp).
enum reason : int {
    REASON_MALLOC = 1,
    REASON_ENTROPY,
    REASON_KEY_LENGTH,
    REASON_KEY_INCONSISTENT,
    REASON_NO_KEY,
    REASON_NOT_PRIVATE,
    REASON_DIGEST_NOT_ALLOWED,
    REASON_BUFFER_TOO_SMALL,
    REASON_BAD_ENCODING,
    REASON_CIPHER,
    REASON_PASSPHRASE,
    REASON_ENCODE,
    REASON_OID,
    REASON_UNKNOWN_PARAMETER,
    REASON_BAD_PARAMETER,
    REASON_SELF_TEST,
    REASON_SIGNING_FAULT,
};

// One provider instance: created by kelvaris_provider_init, freed at
// teardown, read-only in between (so it may be shared by every thread) but
// for the outcome of the known-answer self-test, which a failed rerun
// (OSSL_PROVIDER_self_test) turns from passed to failed, never back.
struct provider_ctx {
    const OSSL_CORE_HANDLE *handle = nullptr;
    OSSL_LIB_CTX *libctx = nullptr;  // child of the library context that loaded us
    OSSL_FUNC_core_new_error_fn *core_new_error = nullptr;
    OSSL_FUNC_core_set_error_debug_fn *core_set_error_debug = nullptr;
    OSSL_FUNC_core_vset_error_fn *core_vset_error = nullptr;
    ASN1_OBJECT *oid = nullptr;
    // DER of the AlgorithmIdentifier: the OID, parameters absent.
    std::vector<unsigned char> algorithm_id;
    // Null while the self-test has passed; otherwise what failed (a string
    // literal), and every operation is refused.
    std::atomic<const char *> self_test_failure{nullptr};

    provider_ctx() = default;
    provider_ctx(const provider_ctx &) = delete;
    provider_ctx &operator=(const provider_ctx &) = delete;
    ~provider_ctx();
};

// Reports an error through the core (appears as "kelvaris" in OpenSSL's
// error queue) with a printf-style detail text.
void raise_error(const provider_ctx *ctx, int reason, const char *file, int line,
                 const char *func, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
#define KELVARIS_RAISE(ctx, reason, ...) \
    ::kelvaris_provider::raise_error((ctx), (reason), __FILE__, __LINE__, __func__, __VA_ARGS__)

// The known-answer self-test (selftest.cpp): a key pair from a fixed seed, a
// signature with fixed randomness and its verification, on the Haraka
// backend the library runs on this machine, compared with known answers.
// Null when every answer matches, otherwise what failed.
const char *run_self_test();

// Whether the provider passed its self-test. When it did not, raises an
// error saying so and that `operation` is refused, and returns false.
bool provider_usable(const provider_ctx *ctx, const char *operation);

// A key: always a public key once set; a secret key too when it has one.
// Immutable once handed to OpenSSL, and shared by reference between the
// EVP_PKEY and the operations that use it, so it may be read from any thread.
struct key {
    const provider_ctx *ctx;
    std::atomic<int> references{1};
    bool has_public = false;
    unsigned char public_key[PUBLIC_KEY_BYTES] = {};
    unsigned char *secret_key = nullptr;  // SECRET_KEY_BYTES in secure memory, or null

    explicit key(const provider_ctx *c) : ctx(c) {}
    key(const key &) = delete;
    key &operator=(const key &) = delete;
    ~key();
};

// Every key is made with key_new and released with key_free, which drops one
// reference and destroys the key (wiping its secret) with the last one.
key *key_new(const provider_ctx *ctx);
void key_up_ref(key *k);
void key_free(key *k);

// Sets the secret key (and with it the public key) from 64 bytes, after
// checking that its public half is the one its seed makes. False, with an
// error raised, when it is not.
bool key_set_secret(key *k, std::span<const unsigned char> secret);
// Sets the public key from 32 bytes; false, with an error raised, for any
// other length.
bool key_set_public(key *k, std::span<const unsigned char> public_key);

// Fills `out` from the operating system's entropy (getrandom). False, with an
// error raised, when it cannot.
bool os_random(const provider_ctx *ctx, std::span<unsigned char> out);

// Key export in OSSL_PARAM form, for the key manager's export and the
// decoders' export_object. The arrays point into the key.
int key_export(const key *k, int selection, OSSL_CALLBACK *cb, void *cbarg);
// Key import from OSSL_PARAM form into a fresh key, or null.
key *key_import_new(const provider_ctx *ctx, int selection, const OSSL_PARAM params[]);

// Encodings (asn1.cpp). DER output is wiped when freed, since it may hold a
// secret key.
struct der_bytes {
    unsigned char *data = nullptr;
    std::size_t size = 0;
    der_bytes() = default;
    der_bytes(const der_bytes &) = delete;
    der_bytes &operator=(const der_bytes &) = delete;
    der_bytes(der_bytes &&o) noexcept : data(o.data), size(o.size) { o.data = nullptr; }
    ~der_bytes() { OPENSSL_clear_free(data, size); }
    [[nodiscard]] std::span<const unsigned char> view() const { return {data, size}; }
};

// SubjectPublicKeyInfo: AlgorithmIdentifier {OID, parameters absent},
// subjectPublicKey BIT STRING holding the 32 public key bytes.
bool encode_spki(const provider_ctx *ctx, const key *k, der_bytes &out);
// PrivateKeyInfo (version 0): AlgorithmIdentifier as above, privateKey OCTET
// STRING holding the DER of an OCTET STRING of the 64 secret key bytes.
bool encode_pki(const provider_ctx *ctx, const key *k, der_bytes &out);
// EncryptedPrivateKeyInfo of the PrivateKeyInfo above: PBES2 with `cipher`
// and PBKDF2 over the passphrase, with OpenSSL's default settings.
bool encode_epki(const provider_ctx *ctx, const key *k, const EVP_CIPHER *cipher,
                 std::span<const char> passphrase, der_bytes &out);

// Outcome of a decoder: not ours (another decoder may try), ours and good, or
// ours but unusable (an error has been raised).
enum class decode_result { not_ours, ok, invalid };
// Decoders over one DER object read from `bio`.
decode_result decode_spki(const provider_ctx *ctx, BIO *bio, key **out);
decode_result decode_pki(const provider_ctx *ctx, BIO *bio, key **out);

// Dispatch tables of the parts.
extern const OSSL_DISPATCH keymgmt_functions[];
extern const OSSL_DISPATCH signature_functions[];
extern const OSSL_DISPATCH encoder_spki_der_functions[];
extern const OSSL_DISPATCH encoder_spki_pem_functions[];
extern const OSSL_DISPATCH encoder_pki_der_functions[];
extern const OSSL_DISPATCH encoder_pki_pem_functions[];
extern const OSSL_DISPATCH encoder_text_functions[];
extern const OSSL_DISPATCH decoder_spki_der_functions[];
extern const OSSL_DISPATCH decoder_pki_der_functions[];
extern const OSSL_DISPATCH checker_spki_der_functions[];
extern const OSSL_DISPATCH checker_pki_der_functions[];

// Casts a function to the generic pointer type of OSSL_DISPATCH.
template <typename F>
inline void (*fn(F *f))(void) {
    return reinterpret_cast<void (*)(void)>(f);
}

}  // namespace kelvaris_provider
