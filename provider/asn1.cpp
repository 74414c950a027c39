// The key encodings, with OpenSSL's ASN.1 code:
//
//   SubjectPublicKeyInfo ::= SEQUENCE {
//       algorithm         AlgorithmIdentifier,  -- the OID, parameters absent
//       subjectPublicKey  BIT STRING }          -- the 32 public key bytes
//
//   PrivateKeyInfo ::= SEQUENCE {
//       version              INTEGER (0),
//       privateKeyAlgorithm  AlgorithmIdentifier,  -- as above
//       privateKey           OCTET STRING }        -- DER of an OCTET STRING
//                                                  -- of the 64 secret key bytes
//
// Public keys are read with a structure of our own rather than X509_PUBKEY,
// whose decoding would hand the key back to the decoders (and so to us).
#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "provider/internal.h"

namespace kelvaris_provider {
namespace {

// The template below reaches both fields by offset and marks neither optional, so a structure that
// was allocated or decoded successfully has both pointers set.
struct spki_st {
    X509_ALGOR *algorithm;
    ASN1_BIT_STRING *public_key;
};
using SPKI = spki_st;

}  // namespace
}  // namespace kelvaris_provider

using KELVARIS_SPKI = kelvaris_provider::SPKI;
// These macros paste the type name into function names such as KELVARIS_SPKI_new, so they need a
// single identifier without namespace qualification.
DECLARE_ASN1_ALLOC_FUNCTIONS(KELVARIS_SPKI)
DECLARE_ASN1_ITEM(KELVARIS_SPKI)
ASN1_SEQUENCE(KELVARIS_SPKI) = {
    ASN1_SIMPLE(KELVARIS_SPKI, algorithm, X509_ALGOR),
    ASN1_SIMPLE(KELVARIS_SPKI, public_key, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(KELVARIS_SPKI)
IMPLEMENT_ASN1_ALLOC_FUNCTIONS(KELVARIS_SPKI)

namespace kelvaris_provider {
namespace {

struct spki_free {
    void operator()(KELVARIS_SPKI *p) const { KELVARIS_SPKI_free(p); }
};
struct pki_free {
    void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
// Wipes the content before freeing it, since these strings hold the secret key bytes.
struct octets_free {
    void operator()(ASN1_OCTET_STRING *p) const { ASN1_STRING_clear_free(p); }
};
struct object_free {
    void operator()(ASN1_OBJECT *p) const { ASN1_OBJECT_free(p); }
};
using spki_ptr = std::unique_ptr<KELVARIS_SPKI, spki_free>;
using pki_ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, pki_free>;
using octets_ptr = std::unique_ptr<ASN1_OCTET_STRING, octets_free>;
using object_ptr = std::unique_ptr<ASN1_OBJECT, object_free>;

// Whether an AlgorithmIdentifier names this algorithm, and whether its
// parameters are absent as they must be.
enum class algorithm_check { other, ours, ours_with_parameters };

// An absent parameters field gives V_ASN1_UNDEF. An explicit NULL is still a parameter: it arrives
// as V_ASN1_NULL and gives ours_with_parameters.
algorithm_check check_algorithm(const provider_ctx *ctx, const ASN1_OBJECT *oid, int ptype) {
    if (oid == nullptr || OBJ_cmp(oid, ctx->oid) != 0) {
        return algorithm_check::other;
    }
    return ptype == V_ASN1_UNDEF ? algorithm_check::ours : algorithm_check::ours_with_parameters;
}

// X509_ALGOR_set0 takes over the OID only when it succeeds, so the copy stays in object_ptr until
// then and is freed on the failure path. It must be a copy because ctx keeps its own.
bool set_algorithm(const provider_ctx *ctx, X509_ALGOR *alg) {
    object_ptr oid(OBJ_dup(ctx->oid));
    if (oid == nullptr || X509_ALGOR_set0(alg, oid.get(), V_ASN1_UNDEF, nullptr) != 1) {
        return false;
    }
    oid.release();  // owned by alg now
    return true;
}

// Keeps OpenSSL's error queue as it was across a failed parse of input that
// may belong to another decoder.
class error_mark {
public:
    error_mark() { ERR_set_mark(); }
    // Each mark must be popped exactly once. The destructor of a copy would pop a second time and
    // could discard errors queued before the parse.
    error_mark(const error_mark &) = delete;
    error_mark &operator=(const error_mark &) = delete;
    ~error_mark() { ERR_pop_to_mark(); }
};

}  // namespace

// Writes `out` only on success, with a buffer that OpenSSL allocated.
bool encode_spki(const provider_ctx *ctx, const key *k, der_bytes &out) {
    if (!k->has_public) {
        KELVARIS_RAISE(ctx, REASON_NO_KEY, "no public key to encode");
        return false;
    }
    spki_ptr spki(KELVARIS_SPKI_new());
    if (spki == nullptr || !set_algorithm(ctx, spki->algorithm) ||
        ASN1_BIT_STRING_set(spki->public_key, const_cast<unsigned char *>(k->public_key),
                            PUBLIC_KEY_BYTES) != 1) {
        KELVARIS_RAISE(ctx, REASON_ENCODE, "SubjectPublicKeyInfo");
        return false;
    }
    // All bits used: without the flag OpenSSL would drop trailing zero bits.
    spki->public_key->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    // The low three flag bits count the unused bits of the last byte. Cleared to 0 and with this
    // flag set, a key ending in a zero byte still encodes as 32 bytes behind an unused-bits byte
    // of 0.
    spki->public_key->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    // A null pointer makes the encoder allocate the buffer and store its address here.
    unsigned char *der = nullptr;
    const int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(spki.get()), &der,
                                  ASN1_ITEM_rptr(KELVARIS_SPKI));
    if (len <= 0) {
        KELVARIS_RAISE(ctx, REASON_ENCODE, "SubjectPublicKeyInfo");
        return false;
    }
    out.data = der;
    out.size = static_cast<std::size_t>(len);
    return true;
}

namespace {

// Builds the structure that both private key encoders share. The key is wrapped twice: 64 secret
// key bytes become an inner OCTET STRING of 66 bytes (0x04, 0x40, then the key), and that DER
// becomes the content of the outer privateKey field.
pki_ptr make_pki(const provider_ctx *ctx, const key *k) {
    if (k->secret_key == nullptr) {
        KELVARIS_RAISE(ctx, REASON_NOT_PRIVATE, "no private key to encode");
        return nullptr;
    }
    octets_ptr inner(ASN1_OCTET_STRING_new());
    if (inner == nullptr ||
        ASN1_OCTET_STRING_set(inner.get(), k->secret_key, SECRET_KEY_BYTES) != 1) {
        KELVARIS_RAISE(ctx, REASON_ENCODE, "private key");
        return nullptr;
    }
    unsigned char *inner_der = nullptr;
    const int inner_len = i2d_ASN1_OCTET_STRING(inner.get(), &inner_der);
    // The DER now holds its own copy of the key, so this one is wiped at once.
    inner.reset();
    if (inner_len <= 0) {
        KELVARIS_RAISE(ctx, REASON_ENCODE, "private key");
        return nullptr;
    }
    pki_ptr pki(PKCS8_PRIV_KEY_INFO_new());
    object_ptr oid(OBJ_dup(ctx->oid));
    if (pki == nullptr || oid == nullptr ||
        PKCS8_pkey_set0(pki.get(), oid.get(), 0, V_ASN1_UNDEF, nullptr, inner_der, inner_len) != 1) {
        // PKCS8_pkey_set0 takes ownership only on success. On this path inner_der is still ours
        // and holds the secret key, so it is wiped as well as freed; object_ptr frees the OID.
        OPENSSL_clear_free(inner_der, static_cast<std::size_t>(inner_len));
        KELVARIS_RAISE(ctx, REASON_ENCODE, "PrivateKeyInfo");
        return nullptr;
    }
    oid.release();  // the OID and inner_der belong to pki now
    return pki;
}

}  // namespace

bool encode_pki(const provider_ctx *ctx, const key *k, der_bytes &out) {
    const pki_ptr pki = make_pki(ctx, k);
    if (pki == nullptr) {
        return false;
    }
    unsigned char *der = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(pki.get(), &der);
    if (len <= 0) {
        KELVARIS_RAISE(ctx, REASON_ENCODE, "PrivateKeyInfo");
        return false;
    }
    out.data = der;
    out.size = static_cast<std::size_t>(len);
    return true;
}

// Encrypts the structure from make_pki. The passphrase goes with its length, so it needs no
// terminating zero. The -1 selects PBES2 with the given cipher, and the null salt and zero
// iteration count select OpenSSL's defaults.
bool encode_epki(const provider_ctx *ctx, const key *k, const EVP_CIPHER *cipher,
                 std::span<const char> passphrase, der_bytes &out) {
    const pki_ptr pki = make_pki(ctx, k);
    if (pki == nullptr) {
        return false;
    }
    // Default PBES2 settings: PBKDF2 with HMAC-SHA256, a random salt and IV.
    X509_SIG *epki = PKCS8_encrypt_ex(-1, cipher, passphrase.data(), static_cast<int>(passphrase.size()),
                                      nullptr, 0, 0, pki.get(), ctx->libctx, nullptr);
    if (epki == nullptr) {
        KELVARIS_RAISE(ctx, REASON_ENCODE, "EncryptedPrivateKeyInfo");
        return false;
    }
    unsigned char *der = nullptr;
    const int len = i2d_X509_SIG(epki, &der);
    // Freed ahead of the length test, so that the failure and success paths both release it.
    X509_SIG_free(epki);
    if (len <= 0) {
        KELVARIS_RAISE(ctx, REASON_ENCODE, "EncryptedPrivateKeyInfo");
        return false;
    }
    out.data = der;
    out.size = static_cast<std::size_t>(len);
    return true;
}

// Returns not_ours, with no error added, for input that does not parse or names another algorithm,
// and invalid once the OID has matched but the rest is unacceptable. `*out` is set only with ok,
// and the caller then owns the key.
decode_result decode_spki(const provider_ctx *ctx, BIO *bio, key **out) {
    spki_ptr spki;
    {
        // The block ends the mark right after the parse. Errors raised further down must lie
        // outside it, or they would be dropped too.
        error_mark mark;
        spki.reset(static_cast<KELVARIS_SPKI *>(
            ASN1_item_d2i_bio(ASN1_ITEM_rptr(KELVARIS_SPKI), bio, nullptr)));
    }
    if (spki == nullptr) {
        return decode_result::not_ours;
    }
    const ASN1_OBJECT *oid = nullptr;
    int ptype = V_ASN1_UNDEF;
    // The OID is borrowed from spki and must not be freed here.
    X509_ALGOR_get0(&oid, &ptype, nullptr, spki->algorithm);
    switch (check_algorithm(ctx, oid, ptype)) {
    case algorithm_check::other:
        return decode_result::not_ours;
    case algorithm_check::ours_with_parameters:
        KELVARIS_RAISE(ctx, REASON_BAD_ENCODING, "public key: algorithm parameters present");
        return decode_result::invalid;
    case algorithm_check::ours:
        break;
    }
    const ASN1_BIT_STRING *bits = spki->public_key;
    // With 3 unused bits, for example, the low flag bits hold 3 and the key is refused; 0 means
    // whole bytes.
    if ((bits->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 && (bits->flags & 0x07) != 0) {
        KELVARIS_RAISE(ctx, REASON_BAD_ENCODING, "public key: not a whole number of bytes");
        return decode_result::invalid;
    }
    key *k = key_new(ctx);
    if (k == nullptr) {
        return decode_result::invalid;
    }
    // The decoded length is passed on as it is, and a refusal by key_set_public ends as invalid.
    if (!key_set_public(k, {ASN1_STRING_get0_data(bits),
                            static_cast<std::size_t>(ASN1_STRING_length(bits))})) {
        key_free(k);
        return decode_result::invalid;
    }
    *out = k;
    return decode_result::ok;
}

// Follows the same result rules as decode_spki, with a second parse for the OCTET STRING inside
// privateKey.
decode_result decode_pki(const provider_ctx *ctx, BIO *bio, key **out) {
    pki_ptr pki;
    {
        error_mark mark;
        pki.reset(d2i_PKCS8_PRIV_KEY_INFO_bio(bio, nullptr));
    }
    if (pki == nullptr) {
        return decode_result::not_ours;
    }
    const ASN1_OBJECT *oid = nullptr;
    const unsigned char *octets = nullptr;
    int octets_len = 0;
    const X509_ALGOR *alg = nullptr;
    // The OID, the octets and alg all point into pki, which must therefore outlive their use.
    if (PKCS8_pkey_get0(&oid, &octets, &octets_len, &alg, pki.get()) != 1) {
        return decode_result::not_ours;
    }
    int ptype = V_ASN1_UNDEF;
    X509_ALGOR_get0(nullptr, &ptype, nullptr, alg);
    switch (check_algorithm(ctx, oid, ptype)) {
    case algorithm_check::other:
        return decode_result::not_ours;
    case algorithm_check::ours_with_parameters:
        KELVARIS_RAISE(ctx, REASON_BAD_ENCODING, "private key: algorithm parameters present");
        return decode_result::invalid;
    case algorithm_check::ours:
        break;
    }
    // The parser advances p past what it consumed, while octets keeps the start for the check
    // below.
    const unsigned char *p = octets;
    octets_ptr inner;
    {
        error_mark mark;
        inner.reset(d2i_ASN1_OCTET_STRING(nullptr, &p, octets_len));
    }
    // The inner string must fill the field exactly. A 66-byte encoding leaves p at octets + 66;
    // with one stray byte behind it octets_len is 67 and the key is refused.
    if (inner == nullptr || p != octets + octets_len) {
        KELVARIS_RAISE(ctx, REASON_BAD_ENCODING,
                       "private key: not one OCTET STRING holding the key bytes");
        return decode_result::invalid;
    }
    key *k = key_new(ctx);
    if (k == nullptr) {
        return decode_result::invalid;
    }
    // The span points into inner, which is wiped when the function returns.
    if (!key_set_secret(k, {ASN1_STRING_get0_data(inner.get()),
                            static_cast<std::size_t>(ASN1_STRING_length(inner.get()))})) {
        key_free(k);
        return decode_result::invalid;
    }
    *out = k;
    return decode_result::ok;
}

}  // namespace kelvaris_provider
