// Key files through OpenSSL (see serialization.h).
//
// The kelvaris provider turns keys into SubjectPublicKeyInfo and
// PrivateKeyInfo and back (OpenSSL's encoders and decoders); OpenSSL's own
// PEM and PKCS#8 code frames and encrypts them. Before a DER structure goes
// to the decoders it is parsed here once, to tell apart what the caller gave
// (not DER at all, another algorithm's key, an encrypted or a plain private
// key, trailing bytes) and say so, rather than pass on OpenSSL's "unsupported".
#include "python/src/serialization.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "provider/provider.h"
#include "sign/api.h"

#ifndef KELVARIS_PROVIDER_OID
#error "KELVARIS_PROVIDER_OID must be defined by the build (the provider's object identifier)"
#endif

namespace kelvaris_python {

openssl_bytes &openssl_bytes::operator=(openssl_bytes &&other) noexcept {
    if (this != &other) {
        OPENSSL_secure_clear_free(data_, size_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

// OPENSSL_secure_clear_free wipes and frees memory from the secure heap and
// from OPENSSL_malloc alike.
openssl_bytes::~openssl_bytes() { OPENSSL_secure_clear_free(data_, size_); }

namespace {

constexpr std::size_t public_key_size = CRYPTO_PUBLICKEYBYTES;
constexpr std::size_t secret_key_size = CRYPTO_SECRETKEYBYTES;
constexpr const char *algorithm = "KELVARIS";

template <typename T, void (*Free)(T *)>
struct openssl_deleter {
    void operator()(T *p) const { Free(p); }
};
template <typename T, void (*Free)(T *)>
using openssl_ptr = std::unique_ptr<T, openssl_deleter<T, Free>>;

using bio_ptr = openssl_ptr<BIO, BIO_free_all>;
using pkey_ptr = openssl_ptr<EVP_PKEY, EVP_PKEY_free>;
using pkey_ctx_ptr = openssl_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using encoder_ctx_ptr = openssl_ptr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using decoder_ctx_ptr = openssl_ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using pki_ptr = openssl_ptr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using epki_ptr = openssl_ptr<X509_SIG, X509_SIG_free>;
using spki_ptr = openssl_ptr<X509_PUBKEY, X509_PUBKEY_free>;
using algor_ptr = openssl_ptr<X509_ALGOR, X509_ALGOR_free>;
using cipher_ptr = openssl_ptr<EVP_CIPHER, EVP_CIPHER_free>;
using md_ptr = openssl_ptr<EVP_MD, EVP_MD_free>;

// OpenSSL's errors of this thread, oldest first, taken off its queue: the
// reason of each, and the detail the code that raised it gave.
std::string take_errors() {
    std::string text;
    const char *data = nullptr;
    int flags = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        const char *reason = ERR_reason_error_string(e);
        std::string one = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
        if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && data[0] != '\0') {
            one += std::string(" (") + data + ")";
        }
        if (text.find(one) == std::string::npos) {
            text += (text.empty() ? "" : "; ") + one;
        }
    }
    return text.empty() ? "no reason given" : text;
}

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + take_errors());
}

int checked_int(std::size_t size, const char *what) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw key_file_error(std::string(what) + " is too large (" + std::to_string(size) +
                             " bytes)");
    }
    return static_cast<int>(size);
}

// The module's library context, with kelvaris registered in-process and the
// default provider. Made once, on first use (a function-local static, so
// concurrent first uses wait for one setup), and never freed: threads still
// running while the interpreter exits may be using it.
struct library {
    OSSL_LIB_CTX *ctx = nullptr;
    ASN1_OBJECT *oid = nullptr;  // KELVARIS_PROVIDER_OID
    std::string error;           // why the setup failed, if it did

    library() {
        ERR_set_mark();
        OSSL_LIB_CTX *made = OSSL_LIB_CTX_new();
        if (made == nullptr) {
            error = "cannot create an OpenSSL library context";
        } else if (OSSL_PROVIDER_add_builtin(made, "kelvaris", kelvaris_provider_init) != 1 ||
                   OSSL_PROVIDER_load(made, "kelvaris") == nullptr) {
            error = "cannot load the kelvaris OpenSSL provider";
        } else if (OSSL_PROVIDER_load(made, "default") == nullptr) {
            error = "cannot load OpenSSL's default provider";
        } else if ((oid = OBJ_txt2obj(KELVARIS_PROVIDER_OID, 1)) == nullptr) {
            error = "cannot make the object identifier " KELVARIS_PROVIDER_OID;
        }
        if (!error.empty()) {
            error += ": " + take_errors();
            OSSL_LIB_CTX_free(made);
        } else {
            ctx = made;
        }
        ERR_pop_to_mark();
    }
};

const library &lib() {
    static const library *const instance = new library;
    if (instance->ctx == nullptr) {
        throw std::runtime_error(instance->error);
    }
    return *instance;
}

// "ED25519 (1.3.101.112)", or the dotted form alone for an OID OpenSSL has
// no name for.
std::string algorithm_name(const ASN1_OBJECT *oid) {
    char dotted[128];
    char named[128];
    if (OBJ_obj2txt(dotted, sizeof dotted, oid, 1) <= 0) {
        return "an unreadable object identifier";
    }
    if (OBJ_obj2txt(named, sizeof named, oid, 0) <= 0 || std::strcmp(named, dotted) == 0) {
        return dotted;
    }
    return std::string(named) + " (" + dotted + ")";
}

void check_algorithm(const ASN1_OBJECT *oid, const char *what) {
    if (oid == nullptr || OBJ_cmp(oid, lib().oid) != 0) {
        throw key_file_error(std::string("not a KELVARIS ") + what + ": its algorithm is " +
                             (oid == nullptr ? std::string("missing") : algorithm_name(oid)) +
                             ", not KELVARIS (" KELVARIS_PROVIDER_OID ")");
    }
}

// ---------------------------------------------------------------------------
// PEM

struct pem_block {
    std::string label;
    openssl_bytes der;
};

// The first PEM block of `data` (text before it is skipped, as RFC 7468
// allows). `expected` names the label(s) asked for, for the message when
// there is none.
pem_block read_pem(std::span<const unsigned char> data, const char *expected) {
    bio_ptr in(BIO_new_mem_buf(data.data(), checked_int(data.size(), "the PEM data")));
    if (in == nullptr) {
        fail("cannot read the PEM data");
    }
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *der = nullptr;
    long der_size = 0;
    // PEM_FLAG_SECURE: the decoded bytes, and OpenSSL's buffers for them, are
    // wiped when freed.
    const int ok = PEM_read_bio_ex(in.get(), &name, &header, &der, &der_size,
                                   PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE);
    if (ok != 1) {
        const unsigned long e = ERR_peek_last_error();
        const bool no_block = ERR_GET_LIB(e) == ERR_LIB_PEM &&
                              ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
        const std::string why = take_errors();
        if (no_block) {
            throw key_file_error(std::string("no PEM data: expected a line -----BEGIN ") +
                                 expected + "-----");
        }
        throw key_file_error("malformed PEM data: " + why);
    }
    pem_block block{name, openssl_bytes(der, static_cast<std::size_t>(der_size))};
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    return block;
}

openssl_bytes write_pem(const char *label, std::span<const unsigned char> der) {
    bio_ptr out(BIO_new(BIO_s_mem()));
    if (out == nullptr ||
        PEM_write_bio(out.get(), label, "", der.data(), checked_int(der.size(), "the key")) <= 0) {
        fail("cannot write PEM");
    }
    char *text = nullptr;
    const long size = BIO_get_mem_data(out.get(), &text);
    auto *copy = static_cast<unsigned char *>(OPENSSL_malloc(static_cast<std::size_t>(size)));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    std::memcpy(copy, text, static_cast<std::size_t>(size));
    return {copy, static_cast<std::size_t>(size)};
}

// ---------------------------------------------------------------------------
// Keys through the provider

pkey_ptr key_from_params(const char *param, const unsigned char *bytes, std::size_t size,
                         int selection) {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(lib().ctx, algorithm, nullptr));
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
        fail("cannot make a KELVARIS key in OpenSSL");
    }
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(param, const_cast<unsigned char *>(bytes), size),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY *pkey = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params) != 1) {
        fail("cannot make a KELVARIS key in OpenSSL");
    }
    return pkey_ptr(pkey);
}

openssl_bytes encode_key(EVP_PKEY *pkey, int selection, key_format format,
                         const char *structure) {
    encoder_ctx_ptr ctx(OSSL_ENCODER_CTX_new_for_pkey(
        pkey, selection, format == key_format::pem ? "PEM" : "DER", structure, nullptr));
    if (ctx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
        fail(std::string("no OpenSSL encoder for a KELVARIS ") + structure);
    }
    unsigned char *data = nullptr;
    std::size_t size = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &size) != 1) {
        fail(std::string("cannot encode the ") + structure);
    }
    return {data, size};
}

// Decodes one DER `structure` through the provider; `what` names the key in
// messages. The structure has been checked to be one whole structure of
// this algorithm, so what fails here is the key inside it.
pkey_ptr decode_key(std::span<const unsigned char> der, const char *structure, int selection,
                    const char *what) {
    EVP_PKEY *pkey = nullptr;
    decoder_ctx_ptr ctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, algorithm,
                                                      selection, lib().ctx, nullptr));
    if (ctx == nullptr || OSSL_DECODER_CTX_get_num_decoders(ctx.get()) == 0) {
        fail(std::string("no OpenSSL decoder for a KELVARIS ") + structure);
    }
    const unsigned char *p = der.data();
    std::size_t left = der.size();
    if (OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1 || pkey == nullptr) {
        EVP_PKEY_free(pkey);
        throw key_file_error(std::string("not a valid KELVARIS ") + what + ": " + take_errors());
    }
    return pkey_ptr(pkey);
}

void key_bytes(const EVP_PKEY *pkey, const char *param, unsigned char *out, std::size_t size) {
    std::size_t got = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, param, out, size, &got) != 1 || got != size) {
        OPENSSL_cleanse(out, size);
        fail(std::string("cannot read the key's ") + param);
    }
}

// `der` parsed by `d2i` when it is exactly one structure of that type, else
// null; `trailing` tells whether it was one followed by more bytes, so that
// the message can say so.
template <typename T, T *(*D2i)(T **, const unsigned char **, long), void (*Free)(T *)>
openssl_ptr<T, Free> parse(std::span<const unsigned char> der, bool &trailing) {
    const unsigned char *p = der.data();
    ERR_set_mark();
    openssl_ptr<T, Free> parsed(D2i(nullptr, &p, static_cast<long>(der.size())));
    ERR_pop_to_mark();
    trailing = parsed != nullptr && p != der.data() + der.size();
    if (trailing) {
        parsed.reset();
    }
    return parsed;
}

// ---------------------------------------------------------------------------
// Encrypted private keys

// EncryptedPrivateKeyInfo DER of the PrivateKeyInfo DER `pki`.
openssl_bytes encrypt_private_key(std::span<const unsigned char> pki_der,
                                  std::span<const unsigned char> password) {
    bool trailing = false;
    auto pki = parse<PKCS8_PRIV_KEY_INFO, d2i_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>(
        pki_der, trailing);
    if (pki == nullptr) {
        fail("cannot read back the PrivateKeyInfo");
    }
    OSSL_LIB_CTX *ctx = lib().ctx;
    cipher_ptr cipher(EVP_CIPHER_fetch(ctx, "AES-256-CBC", nullptr));
    if (cipher == nullptr) {
        fail("no AES-256-CBC in OpenSSL");
    }
    // Salt and IV from the module's context (PKCS5_pbe2_set_scrypt would take
    // them from OpenSSL's default one).
    unsigned char salt[scrypt_salt_bytes];
    unsigned char iv[EVP_MAX_IV_LENGTH];
    const int iv_size = EVP_CIPHER_get_iv_length(cipher.get());
    if (iv_size <= 0 || iv_size > EVP_MAX_IV_LENGTH ||
        RAND_bytes_ex(ctx, salt, sizeof salt, 0) != 1 ||
        RAND_bytes_ex(ctx, iv, static_cast<std::size_t>(iv_size), 0) != 1) {
        fail("no random bytes from OpenSSL");
    }
    algor_ptr pbe(PKCS5_pbe2_set_scrypt(cipher.get(), salt, static_cast<int>(sizeof salt), iv,
                                        scrypt_n, scrypt_r, scrypt_p));
    if (pbe == nullptr) {
        fail("cannot set up scrypt and AES-256-CBC");
    }
    epki_ptr epki(PKCS8_set0_pbe_ex(reinterpret_cast<const char *>(password.data()),
                                    checked_int(password.size(), "the password"), pki.get(),
                                    pbe.get(), ctx, nullptr));
    if (epki == nullptr) {
        fail("cannot encrypt the private key");
    }
    pbe.release();  // owned by epki now
    unsigned char *der = nullptr;
    const int size = i2d_X509_SIG(epki.get(), &der);
    if (size <= 0) {
        fail("cannot encode the EncryptedPrivateKeyInfo");
    }
    return {der, static_cast<std::size_t>(size)};
}

// The PrivateKeyInfo DER inside an EncryptedPrivateKeyInfo.
openssl_bytes decrypt_private_key(const X509_SIG *epki, std::span<const unsigned char> password) {
    pki_ptr pki(PKCS8_decrypt_ex(epki, reinterpret_cast<const char *>(password.data()),
                                 checked_int(password.size(), "the password"), lib().ctx,
                                 nullptr));
    if (pki == nullptr) {
        // A wrong password shows as bad padding, or (one time in a few
        // hundred) as padding that passes over bytes that are not a key;
        // a damaged file shows the same. What else can fail (a cipher or
        // KDF that OpenSSL lacks, scrypt asking more memory than OpenSSL
        // allows) has its own reasons.
        const unsigned long e = ERR_peek_last_error();
        const bool bad_decrypt =
            (ERR_GET_LIB(e) == ERR_LIB_EVP && ERR_GET_REASON(e) == EVP_R_BAD_DECRYPT) ||
            ERR_GET_LIB(e) == ERR_LIB_PKCS12 || ERR_GET_LIB(e) == ERR_LIB_ASN1;
        const std::string why = take_errors();
        if (bad_decrypt) {
            throw key_file_error(
                "cannot decrypt the private key: wrong password, or the encrypted key is "
                "damaged (" + why + ")");
        }
        throw key_file_error("cannot decrypt the private key: " + why);
    }
    unsigned char *der = nullptr;
    const int size = i2d_PKCS8_PRIV_KEY_INFO(pki.get(), &der);
    if (size <= 0) {
        fail("cannot encode the decrypted PrivateKeyInfo");
    }
    return {der, static_cast<std::size_t>(size)};
}

// The secret key of a PrivateKeyInfo (`pki`, parsed from `der`), decoded
// by the provider once the algorithm is known to be ours.
void private_key_from_pki(const PKCS8_PRIV_KEY_INFO *pki, std::span<const unsigned char> der,
                          unsigned char *secret_key) {
    const ASN1_OBJECT *oid = nullptr;
    if (PKCS8_pkey_get0(&oid, nullptr, nullptr, nullptr, pki) != 1) {
        fail("cannot read the PrivateKeyInfo");
    }
    check_algorithm(oid, "private key");
    const pkey_ptr pkey = decode_key(der, "PrivateKeyInfo", EVP_PKEY_KEYPAIR, "private key");
    key_bytes(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret_key, secret_key_size);
}

// Clears this thread's OpenSSL error queue on entry and on exit, so that
// messages carry only this call's errors and none are left behind.
class error_scope {
public:
    error_scope() { ERR_clear_error(); }
    ~error_scope() { ERR_clear_error(); }
    error_scope(const error_scope &) = delete;
    error_scope &operator=(const error_scope &) = delete;
};

// "not a DER <what>", and why, for input that is not the structure asked
// for. `data` is the caller's input, which may show that PEM was given
// where DER was asked for.
std::string not_a(key_format format, const char *what, std::span<const unsigned char> data,
                  bool trailing) {
    std::string message = std::string("not a ") + (format == key_format::pem ? "PEM " : "DER ") +
                          what;
    if (trailing) {
        return message + ": bytes follow the structure";
    }
    constexpr std::string_view pem_start = "-----BEGIN ";
    if (format == key_format::der && data.size() >= pem_start.size() &&
        std::memcmp(data.data(), pem_start.data(), pem_start.size()) == 0) {
        return message + " (the data is PEM: use from_pem)";
    }
    return message;
}

}  // namespace

openssl_bytes encode_public_key(const unsigned char *public_key, key_format format) {
    const error_scope errors;
    const pkey_ptr pkey =
        key_from_params(OSSL_PKEY_PARAM_PUB_KEY, public_key, public_key_size, EVP_PKEY_PUBLIC_KEY);
    return encode_key(pkey.get(), EVP_PKEY_PUBLIC_KEY, format, "SubjectPublicKeyInfo");
}

void decode_public_key(std::span<const unsigned char> data, key_format format,
                       unsigned char *public_key) {
    const error_scope errors;
    checked_int(data.size(), "the data");  // OpenSSL takes lengths as int
    openssl_bytes from_pem;
    std::span<const unsigned char> der = data;
    if (format == key_format::pem) {
        pem_block block = read_pem(data, PEM_STRING_PUBLIC);
        if (block.label != PEM_STRING_PUBLIC) {
            const bool is_private =
                block.label == PEM_STRING_PKCS8INF || block.label == PEM_STRING_PKCS8;
            throw key_file_error("expected a PEM " PEM_STRING_PUBLIC " block, not " + block.label +
                                 (is_private ? " (for a private key, use PrivateKey.from_pem and "
                                               "its public_key())"
                                             : ""));
        }
        from_pem = std::move(block.der);
        der = from_pem.view();
    }
    // X509_PUBKEY parses the structure (made in the module's context, so
    // that OpenSSL's look at the key inside stays there too); the key is
    // taken from it below, by the provider's decoder.
    X509_PUBKEY *parsed = X509_PUBKEY_new_ex(lib().ctx, nullptr);
    if (parsed == nullptr) {
        throw std::bad_alloc();
    }
    ERR_set_mark();
    const unsigned char *p = der.data();
    // On failure d2i frees the object and sets `parsed` to null.
    d2i_X509_PUBKEY(&parsed, &p, static_cast<long>(der.size()));
    ERR_pop_to_mark();
    spki_ptr spki(parsed);
    const bool trailing = spki != nullptr && p != der.data() + der.size();
    if (spki == nullptr || trailing) {
        throw key_file_error(not_a(format, "SubjectPublicKeyInfo (public key)", data, trailing));
    }
    ASN1_OBJECT *oid = nullptr;
    if (X509_PUBKEY_get0_param(&oid, nullptr, nullptr, nullptr, spki.get()) != 1) {
        fail("cannot read the SubjectPublicKeyInfo");
    }
    check_algorithm(oid, "public key");
    const pkey_ptr pkey =
        decode_key(der, "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY, "public key");
    key_bytes(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, public_key, public_key_size);
}

openssl_bytes encode_private_key(const unsigned char *secret_key, key_format format,
                                 password_view password) {
    const error_scope errors;
    if (password && password->empty()) {
        throw key_file_error(
            "the password is empty: give a password, or password=None for a key that is not "
            "encrypted");
    }
    const pkey_ptr pkey =
        key_from_params(OSSL_PKEY_PARAM_PRIV_KEY, secret_key, secret_key_size, EVP_PKEY_KEYPAIR);
    if (!password) {
        return encode_key(pkey.get(), EVP_PKEY_KEYPAIR, format, "PrivateKeyInfo");
    }
    const openssl_bytes pki = encode_key(pkey.get(), EVP_PKEY_KEYPAIR, key_format::der,
                                         "PrivateKeyInfo");
    openssl_bytes epki = encrypt_private_key(pki.view(), *password);
    if (format == key_format::der) {
        return epki;
    }
    return write_pem(PEM_STRING_PKCS8, epki.view());
}

void decode_private_key(std::span<const unsigned char> data, key_format format,
                        password_view password, unsigned char *secret_key) {
    const error_scope errors;
    checked_int(data.size(), "the data");  // OpenSSL takes lengths as int
    openssl_bytes from_pem;
    std::span<const unsigned char> der = data;
    // Whether the key is encrypted: from the PEM label, or for DER from
    // which of the two structures it is.
    bool encrypted = false;
    if (format == key_format::pem) {
        pem_block block = read_pem(data, PEM_STRING_PKCS8INF);
        if (block.label == PEM_STRING_PKCS8) {
            encrypted = true;
        } else if (block.label != PEM_STRING_PKCS8INF) {
            throw key_file_error("expected a PEM " PEM_STRING_PKCS8INF " or " PEM_STRING_PKCS8
                                 " block, not " + block.label);
        }
        from_pem = std::move(block.der);
        der = from_pem.view();
    }
    bool epki_trailing = false;
    auto epki = parse<X509_SIG, d2i_X509_SIG, X509_SIG_free>(der, epki_trailing);
    if (format == key_format::der) {
        encrypted = epki != nullptr || epki_trailing;
    }
    if (!encrypted) {
        bool trailing = false;
        auto pki = parse<PKCS8_PRIV_KEY_INFO, d2i_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>(
            der, trailing);
        if (pki == nullptr) {
            throw key_file_error(not_a(format, "PKCS#8 private key", data, trailing));
        }
        if (password) {
            throw key_file_error("a password was given, but the private key is not encrypted");
        }
        private_key_from_pki(pki.get(), der, secret_key);
        return;
    }
    if (epki == nullptr) {
        throw key_file_error(
            not_a(format, "PKCS#8 EncryptedPrivateKeyInfo", data, epki_trailing));
    }
    if (!password) {
        throw key_file_error("the private key is encrypted: give its password");
    }
    const openssl_bytes decrypted = decrypt_private_key(epki.get(), *password);
    bool trailing = false;
    auto pki = parse<PKCS8_PRIV_KEY_INFO, d2i_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>(
        decrypted.view(), trailing);
    if (pki == nullptr) {
        throw key_file_error(
            "the decrypted private key is not a PrivateKeyInfo: wrong password, or the "
            "encrypted key is damaged");
    }
    private_key_from_pki(pki.get(), decrypted.view(), secret_key);
}

std::string public_key_fingerprint(const unsigned char *public_key) {
    const openssl_bytes der = encode_public_key(public_key, key_format::der);
    const error_scope errors;
    md_ptr sha256(EVP_MD_fetch(lib().ctx, "SHA2-256", nullptr));
    unsigned char digest[32];
    unsigned int digest_size = 0;
    if (sha256 == nullptr ||
        EVP_Digest(der.data(), der.size(), digest, &digest_size, sha256.get(), nullptr) != 1 ||
        digest_size != sizeof digest) {
        fail("cannot compute SHA-256");
    }
    unsigned char base64[4 * ((sizeof digest + 2) / 3) + 1];
    const int size = EVP_EncodeBlock(base64, digest, static_cast<int>(sizeof digest));
    std::string text(reinterpret_cast<const char *>(base64), static_cast<std::size_t>(size));
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return "SHA256:" + text;
}

}  // namespace kelvaris_python
