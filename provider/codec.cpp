// Encoders (SubjectPublicKeyInfo and PrivateKeyInfo as DER or PEM, the
// latter encrypted as EncryptedPrivateKeyInfo when a cipher is set, and
// text), decoders (SubjectPublicKeyInfo and PrivateKeyInfo from DER; PEM,
// and EncryptedPrivateKeyInfo, reach them through OpenSSL's own decoders),
// and checkers of the same DER structures that report a malformed key.
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <new>

#include "provider/internal.h"

namespace kelvaris_provider {
namespace {

struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;

struct cipher_free {
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
};
using cipher_ptr = std::unique_ptr<EVP_CIPHER, cipher_free>;

// Whether an encoder or decoder of a structure that holds `provided` key
// parts serves `selection`. The parts are levels: asking for the private
// key asks for the structure that holds it, whatever else is asked for too.
// Selection 0 means "whatever the input is".
int serves_selection(int selection, int provided) {
    if (selection == 0) {
        return 1;
    }
    for (const int part : {OSSL_KEYMGMT_SELECT_PRIVATE_KEY, OSSL_KEYMGMT_SELECT_PUBLIC_KEY,
                           OSSL_KEYMGMT_SELECT_ALL_PARAMETERS}) {
        if ((selection & part) != 0) {
            return (provided & part) != 0 ? 1 : 0;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Encoders

enum class structure { spki, pki, text };
enum class output { der, pem, text };

struct encoder_ctx {
    const provider_ctx *ctx;
    cipher_ptr cipher;  // set: PrivateKeyInfo is written encrypted
};

void *enc_newctx(void *provctx) {
    const auto *ctx = static_cast<const provider_ctx *>(provctx);
    auto *e = new (std::nothrow) encoder_ctx{ctx, nullptr};
    if (e == nullptr) {
        KELVARIS_RAISE(ctx, REASON_MALLOC, "encoder context");
    }
    return e;
}

void enc_freectx(void *vctx) { delete static_cast<encoder_ctx *>(vctx); }

const OSSL_PARAM enc_param_types[] = {
    OSSL_PARAM_utf8_string(OSSL_ENCODER_PARAM_CIPHER, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_ENCODER_PARAM_PROPERTIES, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM *enc_settable_ctx_params(void *) { return enc_param_types; }

int enc_set_ctx_params(void *vctx, const OSSL_PARAM params[]) {
    auto *e = static_cast<encoder_ctx *>(vctx);
    const OSSL_PARAM *p_cipher = OSSL_PARAM_locate_const(params, OSSL_ENCODER_PARAM_CIPHER);
    if (p_cipher == nullptr) {
        return 1;
    }
    const char *name = nullptr;
    const char *props = nullptr;
    if (OSSL_PARAM_get_utf8_string_ptr(p_cipher, &name) != 1) {
        return 0;
    }
    const OSSL_PARAM *p_props = OSSL_PARAM_locate_const(params, OSSL_ENCODER_PARAM_PROPERTIES);
    if (p_props != nullptr && OSSL_PARAM_get_utf8_string_ptr(p_props, &props) != 1) {
        return 0;
    }
    e->cipher.reset();
    if (name == nullptr || name[0] == '\0') {
        return 1;  // no encryption
    }
    e->cipher.reset(EVP_CIPHER_fetch(e->ctx->libctx, name, props));
    if (e->cipher == nullptr) {
        KELVARIS_RAISE(e->ctx, REASON_CIPHER, "cipher %s", name);
        return 0;
    }
    return 1;
}

// The encoders take our own key objects; a key from another provider's key
// manager is imported first (import_object), and freed after (free_object).
void *enc_import_object(void *vctx, int selection, const OSSL_PARAM params[]) {
    return key_import_new(static_cast<encoder_ctx *>(vctx)->ctx, selection, params);
}

void enc_free_object(void *obj) { key_free(static_cast<key *>(obj)); }

bool write_all(BIO *out, std::span<const unsigned char> data) {
    std::size_t written = 0;
    return BIO_write_ex(out, data.data(), data.size(), &written) == 1 && written == data.size();
}

// Hex lines of 15 bytes, as OpenSSL prints key material.
bool print_hex(BIO *out, const char *label, std::span<const unsigned char> data) {
    if (BIO_printf(out, "%s\n", label) <= 0) {
        return false;
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i % 15 == 0 && BIO_printf(out, i == 0 ? "    " : "\n    ") <= 0) {
            return false;
        }
        if (BIO_printf(out, "%02x%s", data[i], i + 1 == data.size() ? "" : ":") <= 0) {
            return false;
        }
    }
    return BIO_printf(out, "\n") > 0;
}

bool encode_text(const key *k, int selection, BIO *out) {
    const bool with_private =
        (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && k->secret_key != nullptr;
    if (!k->has_public) {
        return false;
    }
    if (with_private) {
        return BIO_printf(out, "%s Private-Key:\n", ALGORITHM_NAME) > 0 &&
               print_hex(out, "priv:", {k->secret_key, SECRET_KEY_BYTES}) &&
               print_hex(out, "pub:", {k->public_key, PUBLIC_KEY_BYTES});
    }
    return BIO_printf(out, "%s Public-Key:\n", ALGORITHM_NAME) > 0 &&
           print_hex(out, "pub:", {k->public_key, PUBLIC_KEY_BYTES});
}

// Asks for the passphrase that encrypts a private key; the buffer is wiped
// when it goes.
class passphrase {
public:
    passphrase() = default;
    passphrase(const passphrase &) = delete;
    passphrase &operator=(const passphrase &) = delete;
    ~passphrase() { OPENSSL_cleanse(buf_, sizeof buf_); }

    bool ask(OSSL_PASSPHRASE_CALLBACK *cb, void *cbarg) {
        if (cb == nullptr) {
            return false;
        }
        const OSSL_PARAM params[] = {
            OSSL_PARAM_utf8_string(OSSL_PASSPHRASE_PARAM_INFO,
                                   const_cast<char *>("KELVARIS private key"), 0),
            OSSL_PARAM_END,
        };
        return cb(buf_, sizeof buf_, &len_, params, cbarg) == 1 && len_ <= sizeof buf_;
    }

    [[nodiscard]] std::span<const char> view() const { return {buf_, len_}; }

private:
    char buf_[1024] = {};
    std::size_t len_ = 0;
};

template <structure S, output O>
int enc_encode(void *vctx, OSSL_CORE_BIO *cout, const void *obj_raw,
               const OSSL_PARAM obj_abstract[], int selection, OSSL_PASSPHRASE_CALLBACK *cb,
               void *cbarg) {
    const auto *e = static_cast<const encoder_ctx *>(vctx);
    const provider_ctx *ctx = e->ctx;
    // A key given as parameters is imported into a key object of our own.
    std::unique_ptr<key, decltype(&key_free)> imported(nullptr, &key_free);
    const auto *k = static_cast<const key *>(obj_raw);
    if (k == nullptr && obj_abstract != nullptr) {
        imported.reset(key_import_new(ctx, selection, obj_abstract));
        k = imported.get();
    }
    if (k == nullptr) {
        KELVARIS_RAISE(ctx, REASON_NO_KEY, "nothing to encode");
        return 0;
    }
    if (!provider_usable(ctx, "writing keys")) {
        return 0;
    }
    bio_ptr out(BIO_new_from_core_bio(ctx->libctx, cout));
    if (out == nullptr) {
        KELVARIS_RAISE(ctx, REASON_MALLOC, "output");
        return 0;
    }
    if constexpr (S == structure::text) {
        return encode_text(k, selection, out.get()) ? 1 : 0;
    } else {
        der_bytes der;
        const char *pem_label = nullptr;
        if constexpr (S == structure::spki) {
            if (!encode_spki(ctx, k, der)) {
                return 0;
            }
            pem_label = PEM_STRING_PUBLIC;
        } else if (e->cipher != nullptr) {
            passphrase pass;
            if (!pass.ask(cb, cbarg)) {
                KELVARIS_RAISE(ctx, REASON_PASSPHRASE, "for the encrypted private key");
                return 0;
            }
            if (!encode_epki(ctx, k, e->cipher.get(), pass.view(), der)) {
                return 0;
            }
            pem_label = PEM_STRING_PKCS8;
        } else {
            if (!encode_pki(ctx, k, der)) {
                return 0;
            }
            pem_label = PEM_STRING_PKCS8INF;
        }
        if constexpr (O == output::der) {
            return write_all(out.get(), der.view()) ? 1 : 0;
        } else {
            return PEM_write_bio(out.get(), pem_label, "", der.data,
                                 static_cast<long>(der.size)) > 0
                       ? 1
                       : 0;
        }
    }
}

int enc_does_selection_spki(void *, int selection) {
    return serves_selection(selection, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
}
int enc_does_selection_pki(void *, int selection) {
    return serves_selection(selection, OSSL_KEYMGMT_SELECT_PRIVATE_KEY);
}
int enc_does_selection_text(void *, int selection) {
    return serves_selection(selection, OSSL_KEYMGMT_SELECT_KEYPAIR);
}

#define KELVARIS_ENCODER(name, S, O, selection_fn)                                  \
    const OSSL_DISPATCH name[] = {                                                  \
        {OSSL_FUNC_ENCODER_NEWCTX, fn(enc_newctx)},                                 \
        {OSSL_FUNC_ENCODER_FREECTX, fn(enc_freectx)},                               \
        {OSSL_FUNC_ENCODER_SET_CTX_PARAMS, fn(enc_set_ctx_params)},                 \
        {OSSL_FUNC_ENCODER_SETTABLE_CTX_PARAMS, fn(enc_settable_ctx_params)},       \
        {OSSL_FUNC_ENCODER_DOES_SELECTION, fn(selection_fn)},                       \
        {OSSL_FUNC_ENCODER_ENCODE, fn(enc_encode<S, O>)},                           \
        {OSSL_FUNC_ENCODER_IMPORT_OBJECT, fn(enc_import_object)},                   \
        {OSSL_FUNC_ENCODER_FREE_OBJECT, fn(enc_free_object)},                       \
        {0, nullptr},                                                               \
    }

// ---------------------------------------------------------------------------
// Decoders

struct decoder_ctx {
    const provider_ctx *ctx;
};

void *dec_newctx(void *provctx) {
    const auto *ctx = static_cast<const provider_ctx *>(provctx);
    auto *d = new (std::nothrow) decoder_ctx{ctx};
    if (d == nullptr) {
        KELVARIS_RAISE(ctx, REASON_MALLOC, "decoder context");
    }
    return d;
}

void dec_freectx(void *vctx) { delete static_cast<decoder_ctx *>(vctx); }

// Reads structure S from `cin` for a decoder or checker asked for
// `selection`: not_ours also when the selection wants no part that S holds;
// invalid (with an error raised) also when the input cannot be read, or when
// the key is ours but the provider is unusable. A key comes back in *out.
template <structure S>
decode_result read_key(const provider_ctx *ctx, OSSL_CORE_BIO *cin, int selection, key **out) {
    constexpr int provided =
        S == structure::pki ? OSSL_KEYMGMT_SELECT_PRIVATE_KEY : OSSL_KEYMGMT_SELECT_PUBLIC_KEY;
    if (selection != 0 && (selection & provided) == 0) {
        return decode_result::not_ours;  // not what is asked for: let other decoders try
    }
    bio_ptr in(BIO_new_from_core_bio(ctx->libctx, cin));
    if (in == nullptr) {
        KELVARIS_RAISE(ctx, REASON_MALLOC, "input");
        return decode_result::invalid;
    }
    const decode_result r =
        S == structure::pki ? decode_pki(ctx, in.get(), out) : decode_spki(ctx, in.get(), out);
    if (r == decode_result::ok && !provider_usable(ctx, "reading keys")) {
        key_free(*out);
        *out = nullptr;
        return decode_result::invalid;
    }
    return r;
}

template <structure S>
int dec_decode(void *vctx, OSSL_CORE_BIO *cin, int selection, OSSL_CALLBACK *data_cb,
               void *data_cbarg, OSSL_PASSPHRASE_CALLBACK *, void *) {
    const provider_ctx *ctx = static_cast<const decoder_ctx *>(vctx)->ctx;
    key *k = nullptr;
    switch (read_key<S>(ctx, cin, selection, &k)) {
    case decode_result::not_ours:
        return 1;
    case decode_result::invalid:
        return 0;
    case decode_result::ok:
        break;
    }
    // The key goes by reference; the key manager's load takes it (and
    // clears k), otherwise it is freed here.
    int object_type = OSSL_OBJECT_PKEY;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &object_type),
        OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, const_cast<char *>(ALGORITHM_NAME),
                               std::strlen(ALGORITHM_NAME)),
        OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &k, sizeof k),
        OSSL_PARAM_END,
    };
    const int ok = data_cb(params, data_cbarg);
    key_free(k);
    return ok;
}

// A checker reads the same structure as the decoder and passes nothing on:
// a key that is ours and good is left to the decoders that follow (OpenSSL's
// own, on their way to the KELVARIS decoder above), anything not ours to
// whoever reads it, and a key that is ours but malformed (or any key of ours
// while the provider is unusable) ends the chain with the reason. The chains
// that unwrap key files for OSSL_STORE (and so for the openssl command) hand
// their result to the key decoders in a second pass whose errors are
// discarded; a checker, being DER to DER, runs in the first pass, where a
// decoder's failure reaches the caller.
template <structure S>
int check_decode(void *vctx, OSSL_CORE_BIO *cin, int selection, OSSL_CALLBACK *, void *,
                 OSSL_PASSPHRASE_CALLBACK *, void *) {
    key *k = nullptr;
    const decode_result r =
        read_key<S>(static_cast<const decoder_ctx *>(vctx)->ctx, cin, selection, &k);
    key_free(k);
    return r == decode_result::invalid ? 0 : 1;
}

int dec_export_object(void *vctx, const void *objref, std::size_t objref_sz,
                      OSSL_CALLBACK *export_cb, void *export_cbarg) {
    (void)vctx;
    if (objref == nullptr || objref_sz != sizeof(key *)) {
        return 0;
    }
    const key *k = *static_cast<key *const *>(objref);
    return key_export(k, OSSL_KEYMGMT_SELECT_ALL, export_cb, export_cbarg);
}

int dec_does_selection_spki(void *, int selection) {
    return serves_selection(selection, OSSL_KEYMGMT_SELECT_PUBLIC_KEY);
}
int dec_does_selection_pki(void *, int selection) {
    return serves_selection(selection, OSSL_KEYMGMT_SELECT_PRIVATE_KEY);
}

#define KELVARIS_DECODER(name, S, selection_fn)                    \
    const OSSL_DISPATCH name[] = {                                 \
        {OSSL_FUNC_DECODER_NEWCTX, fn(dec_newctx)},                \
        {OSSL_FUNC_DECODER_FREECTX, fn(dec_freectx)},              \
        {OSSL_FUNC_DECODER_DOES_SELECTION, fn(selection_fn)},      \
        {OSSL_FUNC_DECODER_DECODE, fn(dec_decode<S>)},             \
        {OSSL_FUNC_DECODER_EXPORT_OBJECT, fn(dec_export_object)},  \
        {0, nullptr},                                              \
    }

#define KELVARIS_CHECKER(name, S, selection_fn)                   \
    const OSSL_DISPATCH name[] = {                                \
        {OSSL_FUNC_DECODER_NEWCTX, fn(dec_newctx)},               \
        {OSSL_FUNC_DECODER_FREECTX, fn(dec_freectx)},             \
        {OSSL_FUNC_DECODER_DOES_SELECTION, fn(selection_fn)},     \
        {OSSL_FUNC_DECODER_DECODE, fn(check_decode<S>)},          \
        {0, nullptr},                                             \
    }

}  // namespace

KELVARIS_ENCODER(encoder_spki_der_functions, structure::spki, output::der, enc_does_selection_spki);
KELVARIS_ENCODER(encoder_spki_pem_functions, structure::spki, output::pem, enc_does_selection_spki);
KELVARIS_ENCODER(encoder_pki_der_functions, structure::pki, output::der, enc_does_selection_pki);
KELVARIS_ENCODER(encoder_pki_pem_functions, structure::pki, output::pem, enc_does_selection_pki);
KELVARIS_ENCODER(encoder_text_functions, structure::text, output::text, enc_does_selection_text);
KELVARIS_DECODER(decoder_spki_der_functions, structure::spki, dec_does_selection_spki);
KELVARIS_DECODER(decoder_pki_der_functions, structure::pki, dec_does_selection_pki);
KELVARIS_CHECKER(checker_spki_der_functions, structure::spki, dec_does_selection_spki);
KELVARIS_CHECKER(checker_pki_der_functions, structure::pki, dec_does_selection_pki);

}  // namespace kelvaris_provider
