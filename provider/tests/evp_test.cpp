// The provider through OpenSSL's EVP interface, checked against the C API:
// raw keys, signatures both ways, the key encodings byte for byte, decoding
// of malformed input, the parameters OpenSSL reads, and in-process
// registration.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provider/provider.h"
#include "sign/api.h"

namespace {

using bytes = std::vector<unsigned char>;

struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct encoder_ctx_free {
    void operator()(OSSL_ENCODER_CTX *c) const { OSSL_ENCODER_CTX_free(c); }
};
struct decoder_ctx_free {
    void operator()(OSSL_DECODER_CTX *c) const { OSSL_DECODER_CTX_free(c); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;
using encoder_ctx_ptr = std::unique_ptr<OSSL_ENCODER_CTX, encoder_ctx_free>;
using decoder_ctx_ptr = std::unique_ptr<OSSL_DECODER_CTX, decoder_ctx_free>;

// The queued errors, one a line with their detail text; the queue is
// emptied.
std::string openssl_errors() {
    std::string s;
    unsigned long e;
    char buf[256];
    const char *data = nullptr;
    int flags = 0;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        s += buf;
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0) {
            s += ": ";
            s += data;
        }
        s += '\n';
    }
    return s;
}

// A library context with the default provider and kelvaris, either the
// module from the build tree or the in-process entry point; the providers
// are unloaded before the context is freed.
enum class load_as { module, builtin };

class loaded_context {
public:
    explicit loaded_context(load_as how, const char *module_dir = KELVARIS_PROVIDER_MODULE_DIR)
        : ctx_(OSSL_LIB_CTX_new()) {
        if (ctx_ == nullptr) {
            return;
        }
        const bool registered =
            how == load_as::module
                ? OSSL_PROVIDER_set_default_search_path(ctx_, module_dir) == 1
                : OSSL_PROVIDER_add_builtin(ctx_, "kelvaris", kelvaris_provider_init) == 1;
        if (registered) {
            kelvaris_ = OSSL_PROVIDER_load(ctx_, "kelvaris");
            default_ = OSSL_PROVIDER_load(ctx_, "default");
        }
    }
    loaded_context(const loaded_context &) = delete;
    loaded_context &operator=(const loaded_context &) = delete;
    ~loaded_context() {
        OSSL_PROVIDER_unload(default_);
        OSSL_PROVIDER_unload(kelvaris_);
        OSSL_LIB_CTX_free(ctx_);
    }

    // The context, or null when a provider did not load.
    [[nodiscard]] OSSL_LIB_CTX *get() const {
        return kelvaris_ != nullptr && default_ != nullptr ? ctx_ : nullptr;
    }
    [[nodiscard]] OSSL_PROVIDER *kelvaris() const { return kelvaris_; }

private:
    OSSL_LIB_CTX *ctx_;
    OSSL_PROVIDER *kelvaris_ = nullptr;
    OSSL_PROVIDER *default_ = nullptr;
};

bytes seed_bytes(unsigned char first) {
    bytes seed(CRYPTO_SEEDBYTES);
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<unsigned char>(first + 13 * i);
    }
    return seed;
}

struct raw_pair {
    bytes pk = bytes(CRYPTO_PUBLICKEYBYTES);
    bytes sk = bytes(CRYPTO_SECRETKEYBYTES);
};

raw_pair c_api_pair(unsigned char first) {
    raw_pair p;
    const bytes seed = seed_bytes(first);
    crypto_sign_seed_keypair(p.pk.data(), p.sk.data(), seed.data());
    return p;
}

bytes message_bytes(std::size_t n) {
    bytes m(n);
    for (std::size_t i = 0; i < n; ++i) {
        m[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return m;
}

// Raw key parameters, as OSSL_PARAM octet strings.
pkey_ptr from_raw(OSSL_LIB_CTX *libctx, const bytes *pub, const bytes *priv) {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(libctx, "KELVARIS", nullptr));
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
        return nullptr;
    }
    OSSL_PARAM params[3];
    std::size_t n = 0;
    if (pub != nullptr) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_PKEY_PARAM_PUB_KEY, const_cast<unsigned char *>(pub->data()), pub->size());
    }
    if (priv != nullptr) {
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_PKEY_PARAM_PRIV_KEY, const_cast<unsigned char *>(priv->data()), priv->size());
    }
    params[n] = OSSL_PARAM_construct_end();
    EVP_PKEY *pkey = nullptr;
    const int selection = priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params) != 1) {
        return nullptr;
    }
    return pkey_ptr(pkey);
}

pkey_ptr generate(OSSL_LIB_CTX *libctx) {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(libctx, "KELVARIS", nullptr));
    EVP_PKEY *pkey = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_generate(ctx.get(), &pkey) != 1) {
        return nullptr;
    }
    return pkey_ptr(pkey);
}

// The key's raw bytes of `name`, empty when it has none.
bytes raw_of(const EVP_PKEY *pkey, const char *name) {
    bytes out(256);
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, name, out.data(), out.size(), &len) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// Signing through DigestSign: one call, or update in pieces of `piece`.
bytes evp_sign(OSSL_LIB_CTX *libctx, EVP_PKEY *pkey, const bytes &m, std::size_t piece = 0) {
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (ctx == nullptr ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, libctx, nullptr, pkey, nullptr) != 1) {
        return {};
    }
    std::size_t len = 0;
    if (piece == 0) {
        if (EVP_DigestSign(ctx.get(), nullptr, &len, m.data(), m.size()) != 1) {
            return {};
        }
        bytes sig(len);
        if (EVP_DigestSign(ctx.get(), sig.data(), &len, m.data(), m.size()) != 1) {
            return {};
        }
        sig.resize(len);
        return sig;
    }
    for (std::size_t at = 0; at < m.size(); at += piece) {
        if (EVP_DigestSignUpdate(ctx.get(), m.data() + at, std::min(piece, m.size() - at)) != 1) {
            return {};
        }
    }
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &len) != 1) {
        return {};
    }
    bytes sig(len);
    if (EVP_DigestSignFinal(ctx.get(), sig.data(), &len) != 1) {
        return {};
    }
    sig.resize(len);
    return sig;
}

// 1 valid, 0 invalid, negative for an error, as EVP reports it.
int evp_verify(OSSL_LIB_CTX *libctx, EVP_PKEY *pkey, const bytes &m, const bytes &sig,
               std::size_t piece = 0) {
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (ctx == nullptr ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, libctx, nullptr, pkey, nullptr) != 1) {
        return -1;
    }
    if (piece == 0) {
        return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), m.data(), m.size());
    }
    for (std::size_t at = 0; at < m.size(); at += piece) {
        if (EVP_DigestVerifyUpdate(ctx.get(), m.data() + at, std::min(piece, m.size() - at)) !=
            1) {
            return -1;
        }
    }
    return EVP_DigestVerifyFinal(ctx.get(), sig.data(), sig.size());
}

bool c_verify(const bytes &sig, const bytes &m, const bytes &pk) {
    return crypto_sign_verify(sig.data(), sig.size(), m.data(), m.size(), pk.data()) == 0;
}

bytes encode(EVP_PKEY *pkey, int selection, const char *type, const char *structure,
             const char *cipher = nullptr, const char *pass = nullptr) {
    encoder_ctx_ptr ctx(OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, type, structure, nullptr));
    if (ctx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
        return {};
    }
    if (cipher != nullptr &&
        (OSSL_ENCODER_CTX_set_cipher(ctx.get(), cipher, nullptr) != 1 ||
         OSSL_ENCODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char *>(pass),
                                         std::strlen(pass)) != 1)) {
        return {};
    }
    unsigned char *data = nullptr;
    std::size_t len = 0;
    if (OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
        return {};
    }
    bytes out(data, data + len);
    OPENSSL_clear_free(data, len);
    return out;
}

pkey_ptr decode(OSSL_LIB_CTX *libctx, const bytes &data, const char *type = nullptr,
                const char *structure = nullptr, int selection = 0,
                const char *pass = nullptr) {
    EVP_PKEY *pkey = nullptr;
    decoder_ctx_ptr ctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, type, structure, "KELVARIS",
                                                      selection, libctx, nullptr));
    if (ctx == nullptr) {
        return nullptr;
    }
    if (pass != nullptr &&
        OSSL_DECODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char *>(pass),
                                        std::strlen(pass)) != 1) {
        return nullptr;
    }
    const unsigned char *p = data.data();
    std::size_t len = data.size();
    if (OSSL_DECODER_from_data(ctx.get(), &p, &len) != 1) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey_ptr(pkey);
}

// DER building blocks for hand-made encodings (short lengths only).
bytes tlv(unsigned char tag, const bytes &content) {
    bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// DER of the algorithm's OID, as configured in the build.
bytes oid_der(const char *oid = KELVARIS_PROVIDER_OID) {
    ASN1_OBJECT *obj = OBJ_txt2obj(oid, 1);
    unsigned char *der = nullptr;
    const int len = i2d_ASN1_OBJECT(obj, &der);
    bytes out(der, der + std::max(len, 0));
    OPENSSL_free(der);
    ASN1_OBJECT_free(obj);
    return out;
}

const bytes NO_UNUSED_BITS{0x00};
bytes spki_der(const bytes &alg, const bytes &bitstring) {
    return tlv(0x30, cat({alg, tlv(0x03, bitstring)}));
}
bytes pki_der(const bytes &alg, const bytes &private_key_octets) {
    return tlv(0x30, cat({bytes{0x02, 0x01, 0x00}, alg, tlv(0x04, private_key_octets)}));
}

class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(libctx_.get(), nullptr)
            << "cannot load kelvaris from " KELVARIS_PROVIDER_MODULE_DIR ": " << openssl_errors();
    }
    void TearDown() override { ERR_clear_error(); }

    OSSL_LIB_CTX *ctx() const { return libctx_.get(); }

    loaded_context libctx_{load_as::module};
};

TEST_F(ProviderTest, RawKeysAreTheCApisBytes) {
    const raw_pair c = c_api_pair(1);
    const pkey_ptr full = from_raw(ctx(), nullptr, &c.sk);
    ASSERT_NE(full, nullptr) << openssl_errors();
    EXPECT_EQ(raw_of(full.get(), OSSL_PKEY_PARAM_PUB_KEY), c.pk);
    EXPECT_EQ(raw_of(full.get(), OSSL_PKEY_PARAM_PRIV_KEY), c.sk);

    const pkey_ptr both = from_raw(ctx(), &c.pk, &c.sk);
    ASSERT_NE(both, nullptr) << openssl_errors();
    EXPECT_EQ(raw_of(both.get(), OSSL_PKEY_PARAM_PRIV_KEY), c.sk);

    const pkey_ptr pub = from_raw(ctx(), &c.pk, nullptr);
    ASSERT_NE(pub, nullptr) << openssl_errors();
    EXPECT_EQ(raw_of(pub.get(), OSSL_PKEY_PARAM_PUB_KEY), c.pk);
    EXPECT_TRUE(raw_of(pub.get(), OSSL_PKEY_PARAM_PRIV_KEY).empty());

    // EVP_PKEY_get_raw_*_key go through the key export.
    bytes raw(CRYPTO_SECRETKEYBYTES);
    std::size_t len = raw.size();
    ASSERT_EQ(EVP_PKEY_get_raw_private_key(full.get(), raw.data(), &len), 1) << openssl_errors();
    EXPECT_EQ(bytes(raw.begin(), raw.begin() + static_cast<long>(len)), c.sk);

    EXPECT_EQ(EVP_PKEY_eq(full.get(), pub.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(full.get(), both.get()), 1);
    const raw_pair other = c_api_pair(2);
    const pkey_ptr other_pub = from_raw(ctx(), &other.pk, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(full.get(), other_pub.get()), 0);
}

TEST_F(ProviderTest, EvpSignaturesVerifyWithTheCApi) {
    const pkey_ptr key = generate(ctx());
    ASSERT_NE(key, nullptr) << openssl_errors();
    const bytes pk = raw_of(key.get(), OSSL_PKEY_PARAM_PUB_KEY);
    ASSERT_EQ(pk.size(), static_cast<std::size_t>(CRYPTO_PUBLICKEYBYTES));

    for (const std::size_t mlen : {std::size_t{0}, std::size_t{1}, std::size_t{33}, std::size_t{100000}}) {
        SCOPED_TRACE("message of " + std::to_string(mlen) + " bytes");
        const bytes m = message_bytes(mlen);
        const bytes one_shot = evp_sign(ctx(), key.get(), m);
        const bytes streamed = evp_sign(ctx(), key.get(), m, 4099);
        ASSERT_EQ(one_shot.size(), static_cast<std::size_t>(CRYPTO_BYTES)) << openssl_errors();
        ASSERT_EQ(streamed.size(), static_cast<std::size_t>(CRYPTO_BYTES)) << openssl_errors();
        EXPECT_TRUE(c_verify(one_shot, m, pk));
        EXPECT_TRUE(c_verify(streamed, m, pk));
        // Fresh randomness per signature.
        EXPECT_NE(one_shot, streamed);
        bytes other = m;
        other.push_back(0);
        EXPECT_FALSE(c_verify(one_shot, other, pk));
    }

    // EVP_PKEY_sign takes the message itself too (no digest first).
    const bytes m = message_bytes(64);
    pkey_ctx_ptr sctx(EVP_PKEY_CTX_new_from_pkey(ctx(), key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(sctx.get()), 1) << openssl_errors();
    std::size_t len = 0;
    ASSERT_EQ(EVP_PKEY_sign(sctx.get(), nullptr, &len, m.data(), m.size()), 1);
    ASSERT_EQ(len, static_cast<std::size_t>(CRYPTO_BYTES));
    bytes sig(len);
    ASSERT_EQ(EVP_PKEY_sign(sctx.get(), sig.data(), &len, m.data(), m.size()), 1);
    EXPECT_TRUE(c_verify(sig, m, pk));
    // A buffer one byte short is refused, not overrun.
    bytes small(CRYPTO_BYTES - 1);
    len = small.size();
    EXPECT_NE(EVP_PKEY_sign(sctx.get(), small.data(), &len, m.data(), m.size()), 1);
}

TEST_F(ProviderTest, CApiSignaturesVerifyThroughEvp) {
    const raw_pair c = c_api_pair(3);
    const pkey_ptr pub = from_raw(ctx(), &c.pk, nullptr);
    ASSERT_NE(pub, nullptr) << openssl_errors();
    const bytes m = message_bytes(5000);
    bytes sig(CRYPTO_BYTES);
    unsigned long long siglen = 0;
    const unsigned char random[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    kelvaris_sign_signature_with_randomness(sig.data(), &siglen, m.data(), m.size(), c.sk.data(),
                                            random);
    ASSERT_EQ(siglen, static_cast<unsigned long long>(CRYPTO_BYTES));

    EXPECT_EQ(evp_verify(ctx(), pub.get(), m, sig), 1) << openssl_errors();
    EXPECT_EQ(evp_verify(ctx(), pub.get(), m, sig, 777), 1) << openssl_errors();
    pkey_ctx_ptr vctx(EVP_PKEY_CTX_new_from_pkey(ctx(), pub.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), sig.size(), m.data(), m.size()), 1);

    bytes flipped = sig;
    flipped[9000] ^= 0x01;
    EXPECT_EQ(evp_verify(ctx(), pub.get(), m, flipped), 0);
    const bytes short_sig(sig.begin(), sig.end() - 1);
    EXPECT_EQ(evp_verify(ctx(), pub.get(), m, short_sig), 0);
    bytes long_sig = sig;
    long_sig.push_back(0);
    EXPECT_EQ(evp_verify(ctx(), pub.get(), m, long_sig), 0);
    bytes other = m;
    other[0] ^= 0x80;
    EXPECT_EQ(evp_verify(ctx(), pub.get(), other, sig, 100), 0);
}

// DigestVerify with the signature given first (the "signature" context
// parameter): streamed, with the answers of the collected message. `early`
// bytes are updated before the parameter is set.
int evp_verify_first(OSSL_LIB_CTX *libctx, EVP_PKEY *pkey, const bytes &m, const bytes &first,
                     const bytes &sig, std::size_t piece, std::size_t early, int *again) {
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    if (ctx == nullptr ||
        EVP_DigestVerifyInit_ex(ctx.get(), &pctx, nullptr, libctx, nullptr, pkey, nullptr) != 1) {
        return -1;
    }
    early = std::min(early, m.size());
    if (early > 0 && EVP_DigestVerifyUpdate(ctx.get(), m.data(), early) != 1) {
        return -1;
    }
    bytes copy = first;  // the parameter's bytes are the caller's only during the call
    const OSSL_PARAM params[] = {
        OSSL_PARAM_octet_string("signature", copy.data(), copy.size()), OSSL_PARAM_END};
    if (EVP_PKEY_CTX_set_params(pctx, params) != 1) {
        return -1;
    }
    std::fill(copy.begin(), copy.end(), 0);
    for (std::size_t at = early; at < m.size(); at += piece) {
        if (EVP_DigestVerifyUpdate(ctx.get(), m.data() + at, std::min(piece, m.size() - at)) !=
            1) {
            return -1;
        }
    }
    const int r = EVP_DigestVerifyFinal(ctx.get(), sig.data(), sig.size());
    // OpenSSL finishes a copy of the context: the context answers again.
    *again = EVP_DigestVerifyFinal(ctx.get(), sig.data(), sig.size());
    return r;
}

TEST_F(ProviderTest, StreamedVerificationWithTheSignatureFirst) {
    const raw_pair c = c_api_pair(4);
    const pkey_ptr pub = from_raw(ctx(), &c.pk, nullptr);
    ASSERT_NE(pub, nullptr) << openssl_errors();
    const bytes m = message_bytes(3001);
    bytes sig(CRYPTO_BYTES);
    unsigned long long siglen = 0;
    const unsigned char random[16] = {1, 2, 3};
    kelvaris_sign_signature_with_randomness(sig.data(), &siglen, m.data(), m.size(), c.sk.data(),
                                            random);
    bytes flipped = sig;
    flipped[12000] ^= 0x10;
    bytes other_r = sig;
    other_r[3] ^= 0x01;
    const bytes short_sig(sig.begin(), sig.end() - 1);
    bytes changed = m;
    changed[3000] ^= 1;
    struct row {
        const char *what;
        const bytes *msg, *first, *final_sig;
        int expected;
    } rows[] = {
        {"good", &m, &sig, &sig, 1},
        {"flipped byte", &m, &flipped, &flipped, 0},
        {"changed message", &changed, &sig, &sig, 0},
        {"another R at final", &m, &other_r, &sig, 0},
        {"short signature", &m, &short_sig, &short_sig, 0},
    };
    for (const row &r : rows) {
        for (std::size_t piece : {1u, 32u, 1000u, 5000u}) {
            for (std::size_t early : {0u, 31u, 100u}) {
                int again = -9;
                EXPECT_EQ(evp_verify_first(ctx(), pub.get(), *r.msg, *r.first, *r.final_sig,
                                           piece, early, &again),
                          r.expected)
                    << r.what << ", pieces of " << piece << ", " << early << " bytes early "
                    << openssl_errors();
                EXPECT_EQ(again, r.expected) << r.what << ", final again";
            }
        }
        if (r.first == r.final_sig) {
            EXPECT_EQ(evp_verify(ctx(), pub.get(), *r.msg, *r.final_sig, 100), r.expected)
                << r.what << ", collected";
        }
    }
}

TEST_F(ProviderTest, ImportRefusesBadKeys) {
    const raw_pair c = c_api_pair(4);
    const raw_pair other = c_api_pair(5);
    const auto changed = [](bytes b, std::size_t at) {
        b[at] ^= 0x01;
        return b;
    };
    const auto resized = [](bytes b, std::size_t n) {
        b.resize(n, 0xAA);
        return b;
    };
    struct bad_key {
        const char *what;
        std::optional<bytes> pub, priv;
    };
    // The check remakes the pair from the secret key's seed, so a change of
    // the secret seed, the public seed or the root is caught (the message PRF
    // key does not enter the public key: changing it makes another valid key).
    const std::vector<bad_key> cases = {
        {"public key of 31 bytes", resized(c.pk, 31), std::nullopt},
        {"public key of 33 bytes", resized(c.pk, 33), std::nullopt},
        {"empty public key", bytes{}, std::nullopt},
        {"secret key of 63 bytes", std::nullopt, resized(c.sk, 63)},
        {"secret key of 65 bytes", std::nullopt, resized(c.sk, 65)},
        {"secret key of 48 bytes (a seed)", std::nullopt, seed_bytes(4)},
        {"secret seed changed", std::nullopt, changed(c.sk, 3)},
        {"public seed changed", std::nullopt, changed(c.sk, 40)},
        {"root changed", std::nullopt, changed(c.sk, 63)},
        {"public key of another pair", other.pk, c.sk},
        {"public key of 31 bytes beside the secret key", resized(c.pk, 31), c.sk},
    };
    for (const bad_key &b : cases) {
        SCOPED_TRACE(b.what);
        const pkey_ptr k = from_raw(ctx(), b.pub ? &*b.pub : nullptr, b.priv ? &*b.priv : nullptr);
        EXPECT_EQ(k, nullptr);
        EXPECT_NE(ERR_peek_error(), 0UL) << "no error reported";
        ERR_clear_error();
    }
}

TEST_F(ProviderTest, EncodingsAreTheDocumentedBytes) {
    const raw_pair c = c_api_pair(6);
    const pkey_ptr key = from_raw(ctx(), nullptr, &c.sk);
    ASSERT_NE(key, nullptr) << openssl_errors();
    const bytes alg = tlv(0x30, oid_der());

    const bytes spki = encode(key.get(), EVP_PKEY_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo");
    EXPECT_EQ(spki, spki_der(alg, cat({NO_UNUSED_BITS, c.pk}))) << openssl_errors();
    const bytes pki = encode(key.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo");
    EXPECT_EQ(pki, pki_der(alg, tlv(0x04, c.sk))) << openssl_errors();

    // The AlgorithmIdentifier that X.509 code puts in certificates.
    md_ctx_ptr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    ASSERT_EQ(EVP_DigestSignInit_ex(md.get(), &pctx, nullptr, ctx(), nullptr, key.get(), nullptr), 1);
    unsigned char aid[128];
    OSSL_PARAM params[] = {
        OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, aid, sizeof aid),
        OSSL_PARAM_END,
    };
    ASSERT_EQ(EVP_PKEY_CTX_get_params(pctx, params), 1) << openssl_errors();
    EXPECT_EQ(bytes(aid, aid + params[0].return_size), alg);
}

TEST_F(ProviderTest, EncodeDecodeRoundTrips) {
    const pkey_ptr key = generate(ctx());
    ASSERT_NE(key, nullptr) << openssl_errors();
    const bytes sk = raw_of(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    struct form {
        const char *type;
        const char *structure;
        int selection;
        const char *pem_begin;
    };
    for (const form &f : {form{"DER", "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY, nullptr},
                          form{"PEM", "SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY,
                               "-----BEGIN PUBLIC KEY-----\n"},
                          form{"DER", "PrivateKeyInfo", EVP_PKEY_KEYPAIR, nullptr},
                          form{"PEM", "PrivateKeyInfo", EVP_PKEY_KEYPAIR,
                               "-----BEGIN PRIVATE KEY-----\n"}}) {
        SCOPED_TRACE(std::string(f.type) + " " + f.structure);
        const bytes encoded = encode(key.get(), f.selection, f.type, f.structure);
        ASSERT_FALSE(encoded.empty()) << openssl_errors();
        if (f.pem_begin != nullptr) {
            EXPECT_EQ(std::string(encoded.begin(), encoded.begin() + static_cast<long>(std::strlen(f.pem_begin))),
                      f.pem_begin);
        }
        // Decoded with the input type and structure named, and guessed.
        for (const bool named : {true, false}) {
            const pkey_ptr back = decode(ctx(), encoded, named ? f.type : nullptr,
                                         named ? f.structure : nullptr);
            ASSERT_NE(back, nullptr) << openssl_errors();
            EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
            const bool is_private = f.selection == EVP_PKEY_KEYPAIR;
            EXPECT_EQ(raw_of(back.get(), OSSL_PKEY_PARAM_PRIV_KEY), is_private ? sk : bytes{});
        }
    }

    // Encrypted PKCS#8 (EncryptedPrivateKeyInfo), through OpenSSL's own
    // decryption on the way back.
    for (const char *type : {"PEM", "DER"}) {
        SCOPED_TRACE(std::string("encrypted ") + type);
        const bytes encrypted = encode(key.get(), EVP_PKEY_KEYPAIR, type, "PrivateKeyInfo",
                                       "AES-256-CBC", "correct horse");
        ASSERT_FALSE(encrypted.empty()) << openssl_errors();
        if (std::string(type) == "PEM") {
            EXPECT_EQ(std::string(encrypted.begin(), encrypted.begin() + 37),
                      "-----BEGIN ENCRYPTED PRIVATE KEY-----");
        }
        const std::string as_text(encrypted.begin(), encrypted.end());
        const pkey_ptr back = decode(ctx(), encrypted, nullptr, nullptr, 0, "correct horse");
        ASSERT_NE(back, nullptr) << openssl_errors();
        EXPECT_EQ(raw_of(back.get(), OSSL_PKEY_PARAM_PRIV_KEY), sk);
        EXPECT_EQ(decode(ctx(), encrypted, nullptr, nullptr, 0, "wrong horse"), nullptr);
        ERR_clear_error();
    }
}

TEST_F(ProviderTest, DecodersRefuseMalformedInput) {
    const raw_pair c = c_api_pair(7);
    const bytes alg = tlv(0x30, oid_der());
    const bytes good_spki = spki_der(alg, cat({NO_UNUSED_BITS, c.pk}));
    const bytes good_pki = pki_der(alg, tlv(0x04, c.sk));
    // The hand-made encodings are accepted, so the refusals below are about
    // the one thing each case changes.
    ASSERT_NE(decode(ctx(), good_spki, "DER"), nullptr) << openssl_errors();
    ASSERT_NE(decode(ctx(), good_pki, "DER"), nullptr) << openssl_errors();

    bytes other_oid = oid_der();
    other_oid.back() ^= 0x01;
    const bytes alg_with_null = tlv(0x30, cat({oid_der(), bytes{0x05, 0x00}}));
    bytes bad_sk = c.sk;
    bad_sk[60] ^= 0x10;
    struct malformed {
        const char *what;
        bytes der;
    };
    const std::vector<malformed> cases = {
        {"empty input", {}},
        {"public key: another OID", spki_der(tlv(0x30, other_oid), cat({NO_UNUSED_BITS, c.pk}))},
        {"public key: NULL parameters", spki_der(alg_with_null, cat({NO_UNUSED_BITS, c.pk}))},
        {"public key: 31 bytes", spki_der(alg, cat({NO_UNUSED_BITS, bytes(c.pk.begin(), c.pk.end() - 1)}))},
        {"public key: 33 bytes", spki_der(alg, cat({NO_UNUSED_BITS, c.pk, bytes{0}}))},
        {"public key: unused bits", spki_der(alg, cat({bytes{0x01}, c.pk}))},
        {"public key: OCTET STRING for BIT STRING",
         tlv(0x30, cat({alg, tlv(0x04, cat({NO_UNUSED_BITS, c.pk}))}))},
        {"public key: no key", tlv(0x30, alg)},
        {"private key: another OID", pki_der(tlv(0x30, other_oid), tlv(0x04, c.sk))},
        {"private key: NULL parameters", pki_der(alg_with_null, tlv(0x04, c.sk))},
        {"private key: bytes not wrapped in an OCTET STRING", pki_der(alg, c.sk)},
        {"private key: 63 bytes", pki_der(alg, tlv(0x04, bytes(c.sk.begin(), c.sk.end() - 1)))},
        {"private key: 65 bytes", pki_der(alg, tlv(0x04, cat({c.sk, bytes{0}})))},
        {"private key: trailing byte after the inner OCTET STRING",
         pki_der(alg, cat({tlv(0x04, c.sk), bytes{0}}))},
        {"private key: inner length beyond the outer", pki_der(alg, bytes{0x04, 0x50, 1, 2, 3})},
        {"private key: inconsistent root", pki_der(alg, tlv(0x04, bad_sk))},
    };
    for (const malformed &m : cases) {
        SCOPED_TRACE(m.what);
        EXPECT_EQ(decode(ctx(), m.der, "DER"), nullptr);
        EXPECT_EQ(decode(ctx(), m.der), nullptr);
        ERR_clear_error();
    }
    // Every truncation of the good encodings.
    for (const bytes *good : {&good_spki, &good_pki}) {
        for (std::size_t n = 0; n < good->size(); ++n) {
            SCOPED_TRACE("truncated to " + std::to_string(n) + " bytes");
            EXPECT_EQ(decode(ctx(), bytes(good->begin(), good->begin() + static_cast<long>(n))),
                      nullptr);
            ERR_clear_error();
        }
    }
}

TEST_F(ProviderTest, KeyParametersForOpenSsl) {
    const pkey_ptr key = generate(ctx());
    ASSERT_NE(key, nullptr) << openssl_errors();
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
    EXPECT_EQ(EVP_PKEY_get_security_bits(key.get()), 128);
    EXPECT_EQ(EVP_PKEY_get_size(key.get()), CRYPTO_BYTES);
    // The X.509 code asks for the mandatory digest: none.
    char md[64] = "";
    EXPECT_EQ(EVP_PKEY_get_default_digest_name(key.get(), md, sizeof md), 2);
    EXPECT_STREQ(md, "UNDEF");
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "KELVARIS"));
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), KELVARIS_PROVIDER_OID));

    // Copies, checks, and distinct keys from the system's entropy.
    const pkey_ptr copy(EVP_PKEY_dup(key.get()));
    ASSERT_NE(copy, nullptr) << openssl_errors();
    EXPECT_EQ(raw_of(copy.get(), OSSL_PKEY_PARAM_PRIV_KEY),
              raw_of(key.get(), OSSL_PKEY_PARAM_PRIV_KEY));
    pkey_ctx_ptr check(EVP_PKEY_CTX_new_from_pkey(ctx(), key.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_check(check.get()), 1);
    EXPECT_EQ(EVP_PKEY_public_check(check.get()), 1);
    const pkey_ptr second = generate(ctx());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(raw_of(second.get(), OSSL_PKEY_PARAM_PRIV_KEY),
              raw_of(key.get(), OSSL_PKEY_PARAM_PRIV_KEY));
    EXPECT_EQ(EVP_PKEY_eq(second.get(), key.get()), 0);
}

TEST_F(ProviderTest, RefusesDigestsAndPublicKeysForSigning) {
    const pkey_ptr key = generate(ctx());
    ASSERT_NE(key, nullptr);
    md_ctx_ptr md(EVP_MD_CTX_new());
    EXPECT_NE(EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", ctx(), nullptr, key.get(), nullptr), 1);
    ERR_clear_error();

    const bytes pk = raw_of(key.get(), OSSL_PKEY_PARAM_PUB_KEY);
    const pkey_ptr pub = from_raw(ctx(), &pk, nullptr);
    ASSERT_NE(pub, nullptr);
    EXPECT_TRUE(evp_sign(ctx(), pub.get(), message_bytes(10)).empty());
    pkey_ctx_ptr sctx(EVP_PKEY_CTX_new_from_pkey(ctx(), pub.get(), nullptr));
    EXPECT_NE(EVP_PKEY_sign_init(sctx.get()), 1);
}

TEST(ProviderRegistration, BuiltinEntryPointAndRepeatedLoads) {
    // Load, use and unload a few times each way: the sanitizer and valgrind
    // runs see any leak across the cycle.
    for (const load_as how : {load_as::builtin, load_as::module, load_as::builtin}) {
        const loaded_context ctx(how);
        ASSERT_NE(ctx.get(), nullptr) << openssl_errors();
        const pkey_ptr key = generate(ctx.get());
        ASSERT_NE(key, nullptr) << openssl_errors();
        const bytes m = message_bytes(1000);
        const bytes sig = evp_sign(ctx.get(), key.get(), m, 300);
        ASSERT_EQ(sig.size(), static_cast<std::size_t>(CRYPTO_BYTES));
        EXPECT_EQ(evp_verify(ctx.get(), key.get(), m, sig), 1);
        const bytes pem = encode(key.get(), EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo");
        EXPECT_NE(decode(ctx.get(), pem), nullptr) << openssl_errors();
    }
}

// Sanitizers reserve shadow memory beyond any small address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVARIS_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELVARIS_UNDER_SANITIZER 1
#endif
#endif

TEST_F(ProviderTest, StreamedMessageFailsCleanlyWhenMemoryRunsOut) {
#ifdef KELVARIS_UNDER_SANITIZER
    GTEST_SKIP() << "an address-space limit does not work with a sanitizer's shadow memory";
#else
    const pkey_ptr key = generate(ctx());
    ASSERT_NE(key, nullptr);
    // In a child with a limited address space: the buffered message grows
    // until memory runs out; that update must fail with an error, and the
    // context must still be freed and usable for a (small) fresh signature.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{std::size_t{1} << 30, std::size_t{1} << 30};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(10);
        }
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        if (md == nullptr ||
            EVP_DigestSignInit_ex(md, nullptr, nullptr, ctx(), nullptr, key.get(), nullptr) != 1) {
            _exit(11);
        }
        const bytes chunk(std::size_t{16} << 20, 0x5A);
        int result = 12;  // never ran out
        for (int i = 0; i < 128; ++i) {
            if (EVP_DigestSignUpdate(md, chunk.data(), chunk.size()) != 1) {
                result = ERR_peek_error() != 0 ? 0 : 13;
                break;
            }
        }
        EVP_MD_CTX_free(md);
        if (result == 0 && evp_sign(ctx(), key.get(), message_bytes(10)).size() != CRYPTO_BYTES) {
            result = 14;
        }
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10-11 set-up, 12 never ran out, 13 no error, 14 unusable after";
#endif
}

// ---------------------------------------------------------------------------
// Digests and parameters. A signature is over the message itself: every way
// EVP offers to bring a digest into signing or verification, and every
// parameter, is refused with an error that names it. (Accepting a digest
// signed the 32 digest bytes as if they were the message.)

// A parameter list of one UTF-8 string.
struct one_param {
    std::string key, value;
    OSSL_PARAM params[2];
    one_param(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {
        params[0] = OSSL_PARAM_construct_utf8_string(key.c_str(), value.data(), 0);
        params[1] = OSSL_PARAM_construct_end();
    }
    one_param(const one_param &) = delete;
    one_param &operator=(const one_param &) = delete;
};

struct signing_fixture {
    pkey_ptr key;
    bytes message = message_bytes(300);
    bytes digest = bytes(32);     // SHA-256 of the message
    bytes digest_signature;       // the C API's signature of those 32 bytes
    bytes message_signature;      // and of the message
};

signing_fixture make_signing_fixture(OSSL_LIB_CTX *libctx) {
    signing_fixture f;
    const raw_pair c = c_api_pair(20);
    f.key = from_raw(libctx, nullptr, &c.sk);
    unsigned int len = 0;
    EVP_Digest(f.message.data(), f.message.size(), f.digest.data(), &len, EVP_sha256(), nullptr);
    f.digest_signature.resize(CRYPTO_BYTES);
    unsigned long long siglen = 0;
    const unsigned char random[16] = {1, 2, 3};
    kelvaris_sign_signature_with_randomness(f.digest_signature.data(), &siglen, f.digest.data(),
                                            f.digest.size(), c.sk.data(), random);
    f.message_signature.resize(CRYPTO_BYTES);
    kelvaris_sign_signature_with_randomness(f.message_signature.data(), &siglen,
                                            f.message.data(), f.message.size(), c.sk.data(),
                                            random);
    return f;
}

// 1 when every call of the path succeeded (the digest or parameter was
// taken), anything else when one was refused.
using evp_path_fn = int (*)(OSSL_LIB_CTX *, const signing_fixture &);

int pkey_sign(EVP_PKEY_CTX *ctx, const bytes &tbs) {
    bytes sig(CRYPTO_BYTES);
    std::size_t len = sig.size();
    return EVP_PKEY_sign(ctx, sig.data(), &len, tbs.data(), tbs.size());
}

int pkey_verify(EVP_PKEY_CTX *ctx, const signing_fixture &f) {
    return EVP_PKEY_verify(ctx, f.digest_signature.data(), f.digest_signature.size(),
                           f.digest.data(), f.digest.size());
}

pkey_ctx_ptr pkey_ctx(OSSL_LIB_CTX *libctx, const signing_fixture &f) {
    return pkey_ctx_ptr(EVP_PKEY_CTX_new_from_pkey(libctx, f.key.get(), nullptr));
}

int digest_sign_with(OSSL_LIB_CTX *libctx, const signing_fixture &f, const char *md,
                     const OSSL_PARAM *params) {
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, md, libctx, nullptr, f.key.get(), params) != 1) {
        return 0;
    }
    bytes sig(CRYPTO_BYTES);
    std::size_t len = sig.size();
    return EVP_DigestSign(ctx.get(), sig.data(), &len, f.message.data(), f.message.size());
}

int digest_verify_with(OSSL_LIB_CTX *libctx, const signing_fixture &f, const char *md,
                       const OSSL_PARAM *params) {
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, md, libctx, nullptr, f.key.get(), params) !=
        1) {
        return 0;
    }
    return EVP_DigestVerify(ctx.get(), f.message_signature.data(), f.message_signature.size(),
                            f.message.data(), f.message.size());
}

struct evp_path {
    const char *what;
    evp_path_fn run;
    const char *named;  // what the error must say
    // Who refuses: the provider, or OpenSSL for a text parameter that the
    // provider does not list as settable.
    const char *by = "kelvaris";
};

const evp_path evp_paths[] = {
    {"EVP_PKEY_sign_init_ex with a digest parameter",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         const one_param p(OSSL_SIGNATURE_PARAM_DIGEST, "SHA256");
         auto ctx = pkey_ctx(l, f);
         return EVP_PKEY_sign_init_ex(ctx.get(), p.params) == 1 ? pkey_sign(ctx.get(), f.digest)
                                                                : 0;
     },
     "digest SHA256 requested"},
    {"EVP_PKEY_sign_init_ex with an unknown parameter",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         const one_param p("frobnicate", "yes");
         auto ctx = pkey_ctx(l, f);
         return EVP_PKEY_sign_init_ex(ctx.get(), p.params) == 1 ? pkey_sign(ctx.get(), f.message)
                                                                : 0;
     },
     "\"frobnicate\""},
    {"EVP_PKEY_verify_init_ex with a digest parameter",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         const one_param p(OSSL_SIGNATURE_PARAM_DIGEST, "SHA256");
         auto ctx = pkey_ctx(l, f);
         return EVP_PKEY_verify_init_ex(ctx.get(), p.params) == 1 ? pkey_verify(ctx.get(), f) : 0;
     },
     "digest SHA256 requested"},
    {"EVP_PKEY_verify_init_ex with an unknown parameter",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         const one_param p("pad-mode", "pss");
         auto ctx = pkey_ctx(l, f);
         return EVP_PKEY_verify_init_ex(ctx.get(), p.params) == 1 ? pkey_verify(ctx.get(), f) : 0;
     },
     "\"pad-mode\""},
    {"EVP_PKEY_CTX_set_signature_md(SHA-256) before EVP_PKEY_sign",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         auto ctx = pkey_ctx(l, f);
         return EVP_PKEY_sign_init(ctx.get()) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1
                    ? pkey_sign(ctx.get(), f.digest)
                    : 0;
     },
     "takes no digest"},
    {"EVP_PKEY_CTX_set_signature_md(SHA-256) before EVP_PKEY_verify",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         auto ctx = pkey_ctx(l, f);
         return EVP_PKEY_verify_init(ctx.get()) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1
                    ? pkey_verify(ctx.get(), f)
                    : 0;
     },
     "takes no digest"},
    {"EVP_PKEY_CTX_ctrl_str digest:SHA512 (pkeyutl -pkeyopt)",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         auto ctx = pkey_ctx(l, f);
         return EVP_PKEY_sign_init(ctx.get()) == 1 &&
                        EVP_PKEY_CTX_ctrl_str(ctx.get(), "digest", "SHA512") == 1
                    ? pkey_sign(ctx.get(), f.message)
                    : 0;
     },
     "name=digest, value=SHA512", "command not supported"},
    {"EVP_PKEY_CTX_set_params with an unknown parameter after EVP_PKEY_sign_init",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         const one_param p("context-string", "abc");
         auto ctx = pkey_ctx(l, f);
         return EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_params(ctx.get(), p.params) == 1
                    ? pkey_sign(ctx.get(), f.message)
                    : 0;
     },
     "\"context-string\""},
    {"EVP_SignInit(SHA-256) and EVP_SignFinal_ex",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         md_ctx_ptr ctx(EVP_MD_CTX_new());
         bytes sig(CRYPTO_BYTES);
         unsigned int len = 0;
         return EVP_SignInit(ctx.get(), EVP_sha256()) == 1 &&
                        EVP_SignUpdate(ctx.get(), f.message.data(), f.message.size()) == 1
                    ? EVP_SignFinal_ex(ctx.get(), sig.data(), &len, f.key.get(), l, nullptr)
                    : 0;
     },
     "takes no digest"},
    {"EVP_VerifyInit(SHA-256) and EVP_VerifyFinal_ex of a signature of the digest",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         md_ctx_ptr ctx(EVP_MD_CTX_new());
         return EVP_VerifyInit(ctx.get(), EVP_sha256()) == 1 &&
                        EVP_VerifyUpdate(ctx.get(), f.message.data(), f.message.size()) == 1
                    ? EVP_VerifyFinal_ex(ctx.get(), f.digest_signature.data(),
                                         static_cast<unsigned int>(f.digest_signature.size()),
                                         f.key.get(), l, nullptr)
                    : 0;
     },
     "takes no digest"},
    {"EVP_DigestSignInit_ex with SHA256",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) { return digest_sign_with(l, f, "SHA256", nullptr); },
     "digest SHA256 requested"},
    {"EVP_DigestVerifyInit_ex with SHA256",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         return digest_verify_with(l, f, "SHA256", nullptr);
     },
     "digest SHA256 requested"},
    {"EVP_DigestSignInit with EVP_sha512()",
     [](OSSL_LIB_CTX *, const signing_fixture &f) {
         md_ctx_ptr ctx(EVP_MD_CTX_new());
         return EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, f.key.get());
     },
     "takes no digest"},
    {"EVP_DigestSignInit_ex with a digest parameter",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         const one_param p(OSSL_SIGNATURE_PARAM_DIGEST, "SHA256");
         return digest_sign_with(l, f, nullptr, p.params);
     },
     "digest SHA256 requested"},
    {"EVP_DigestVerifyInit_ex with an unknown parameter",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         const one_param p("frobnicate", "yes");
         return digest_verify_with(l, f, nullptr, p.params);
     },
     "\"frobnicate\""},
    {"EVP_PKEY_CTX_set_signature_md(SHA-256) after EVP_DigestSignInit_ex",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         md_ctx_ptr ctx(EVP_MD_CTX_new());
         EVP_PKEY_CTX *pctx = nullptr;
         if (EVP_DigestSignInit_ex(ctx.get(), &pctx, nullptr, l, nullptr, f.key.get(), nullptr) !=
                 1 ||
             EVP_PKEY_CTX_set_signature_md(pctx, EVP_sha256()) != 1) {
             return 0;
         }
         bytes sig(CRYPTO_BYTES);
         std::size_t len = sig.size();
         return EVP_DigestSign(ctx.get(), sig.data(), &len, f.message.data(), f.message.size());
     },
     "takes no digest"},
    {"EVP_PKEY_CTX_set_params with an unknown parameter after EVP_DigestVerifyInit_ex",
     [](OSSL_LIB_CTX *l, const signing_fixture &f) {
         const one_param p("properties", "provider=default");
         md_ctx_ptr ctx(EVP_MD_CTX_new());
         EVP_PKEY_CTX *pctx = nullptr;
         if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, nullptr, l, nullptr, f.key.get(),
                                     nullptr) != 1 ||
             EVP_PKEY_CTX_set_params(pctx, p.params) != 1) {
             return 0;
         }
         return EVP_DigestVerify(ctx.get(), f.message_signature.data(),
                                 f.message_signature.size(), f.message.data(), f.message.size());
     },
     "\"properties\""},
};

TEST_F(ProviderTest, EveryEvpPathRefusesDigestsAndParametersNamingThem) {
    const signing_fixture f = make_signing_fixture(ctx());
    ASSERT_NE(f.key, nullptr) << openssl_errors();
    ERR_clear_error();
    int accepted = 0;
    for (const evp_path &path : evp_paths) {
        SCOPED_TRACE(path.what);
        const int result = path.run(ctx(), f);
        const std::string errors = openssl_errors();
        accepted += result == 1;
        EXPECT_NE(result, 1) << "taken";
        EXPECT_NE(errors.find(path.by), std::string::npos) << errors;
        EXPECT_NE(errors.find(path.named), std::string::npos) << errors;
    }
    EXPECT_EQ(accepted, 0) << "digests or parameters taken on " << accepted << " of "
                           << std::size(evp_paths) << " EVP paths";
}

TEST_F(ProviderTest, NoDigestIsTheOneAcceptedValue) {
    // What OpenSSL sends for "no digest" (a null EVP_MD, an empty name) and an
    // empty parameter list change nothing: the message itself is signed.
    const signing_fixture f = make_signing_fixture(ctx());
    ASSERT_NE(f.key, nullptr) << openssl_errors();
    const bytes pk = raw_of(f.key.get(), OSSL_PKEY_PARAM_PUB_KEY);
    const one_param empty_digest(OSSL_SIGNATURE_PARAM_DIGEST, "");
    const OSSL_PARAM no_params[] = {OSSL_PARAM_END};
    auto sctx = pkey_ctx(ctx(), f);
    ASSERT_EQ(EVP_PKEY_sign_init_ex(sctx.get(), empty_digest.params), 1) << openssl_errors();
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(sctx.get(), nullptr), 1) << openssl_errors();
    EXPECT_EQ(EVP_PKEY_CTX_set_params(sctx.get(), no_params), 1) << openssl_errors();
    bytes sig(CRYPTO_BYTES);
    std::size_t len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(sctx.get(), sig.data(), &len, f.message.data(), f.message.size()), 1);
    EXPECT_TRUE(c_verify(sig, f.message, pk));

    auto vctx = pkey_ctx(ctx(), f);
    ASSERT_EQ(EVP_PKEY_verify_init_ex(vctx.get(), empty_digest.params), 1) << openssl_errors();
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), sig.size(), f.message.data(),
                              f.message.size()),
              1);
    EXPECT_EQ(digest_verify_with(ctx(), f, nullptr, empty_digest.params), 1) << openssl_errors();
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), f.digest_signature.data(), f.digest_signature.size(),
                              f.message.data(), f.message.size()),
              0)
        << "the signature of the digest verifies as one of the message";
}

// ---------------------------------------------------------------------------
// Key generation: one parameter, the 48-byte seed.

pkey_ptr generate_with(OSSL_LIB_CTX *libctx, const OSSL_PARAM *params,
                       const char *ctrl_name = nullptr, const char *ctrl_value = nullptr) {
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(libctx, "KELVARIS", nullptr));
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1) {
        return nullptr;
    }
    if (params != nullptr && EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) {
        return nullptr;
    }
    if (ctrl_name != nullptr && EVP_PKEY_CTX_ctrl_str(ctx.get(), ctrl_name, ctrl_value) != 1) {
        return nullptr;
    }
    EVP_PKEY *pkey = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &pkey) != 1) {
        return nullptr;
    }
    return pkey_ptr(pkey);
}

std::string hex(const bytes &b) {
    std::string out;
    for (const unsigned char c : b) {
        static const char digits[] = "0123456789abcdef";
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST_F(ProviderTest, SeedMakesTheCApisKeyPair) {
    bytes seed = seed_bytes(30);
    const raw_pair c = c_api_pair(30);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string("seed", seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    for (int round = 0; round < 2; ++round) {
        const pkey_ptr key = generate_with(ctx(), params);
        ASSERT_NE(key, nullptr) << openssl_errors();
        EXPECT_EQ(raw_of(key.get(), OSSL_PKEY_PARAM_PRIV_KEY), c.sk);
        EXPECT_EQ(raw_of(key.get(), OSSL_PKEY_PARAM_PUB_KEY), c.pk);
    }
    // The text form of openssl genpkey -pkeyopt hexseed:...
    const pkey_ptr from_text = generate_with(ctx(), nullptr, "hexseed", hex(seed).c_str());
    ASSERT_NE(from_text, nullptr) << openssl_errors();
    EXPECT_EQ(raw_of(from_text.get(), OSSL_PKEY_PARAM_PRIV_KEY), c.sk);

    pkey_ctx_ptr gctx(EVP_PKEY_CTX_new_from_name(ctx(), "KELVARIS", nullptr));
    ASSERT_EQ(EVP_PKEY_keygen_init(gctx.get()), 1);
    const OSSL_PARAM *settable = EVP_PKEY_CTX_settable_params(gctx.get());
    const OSSL_PARAM *p = OSSL_PARAM_locate_const(settable, "seed");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->data_type, static_cast<unsigned int>(OSSL_PARAM_OCTET_STRING));
}

TEST_F(ProviderTest, KeyGenerationRefusesOtherParametersNamingThem) {
    bytes long_seed(64, 0x11);
    int bits = 4096;
    char text_seed[] = "0123456789abcdef0123456789abcdef0123456789abcdef";
    struct bad_params {
        const char *what;
        std::vector<OSSL_PARAM> params;
        const char *named;
    };
    const std::vector<bad_params> cases = {
        {"empty seed", {OSSL_PARAM_construct_octet_string("seed", long_seed.data(), 0)}, "not 0"},
        {"seed of 47 bytes", {OSSL_PARAM_construct_octet_string("seed", long_seed.data(), 47)},
         "has 48 bytes, not 47"},
        {"seed of 49 bytes", {OSSL_PARAM_construct_octet_string("seed", long_seed.data(), 49)},
         "has 48 bytes, not 49"},
        {"seed of 64 bytes (a secret key)",
         {OSSL_PARAM_construct_octet_string("seed", long_seed.data(), 64)}, "not 64"},
        {"seed as a UTF-8 string", {OSSL_PARAM_construct_utf8_string("seed", text_seed, 0)},
         "not an octet string"},
        {"bits", {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_BITS, &bits)}, "\"bits\""},
        {"group", {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, text_seed, 0)},
         "\"group\""},
        {"a valid seed and an unknown parameter",
         {OSSL_PARAM_construct_octet_string("seed", long_seed.data(), 48),
          OSSL_PARAM_construct_utf8_string("made-up", text_seed, 0)},
         "\"made-up\""},
    };
    for (const bad_params &b : cases) {
        SCOPED_TRACE(b.what);
        std::vector<OSSL_PARAM> params = b.params;
        params.push_back(OSSL_PARAM_construct_end());
        EXPECT_EQ(generate_with(ctx(), params.data()), nullptr);
        const std::string errors = openssl_errors();
        EXPECT_NE(errors.find(b.named), std::string::npos) << errors;
    }
    // As text: a short hex seed reaches the provider and is refused.
    EXPECT_EQ(generate_with(ctx(), nullptr, "hexseed", "000102"), nullptr);
    const std::string errors = openssl_errors();
    EXPECT_NE(errors.find("has 48 bytes, not 3"), std::string::npos) << errors;
}

// ---------------------------------------------------------------------------
// Status, the self-test and error records.

int provider_status(OSSL_PROVIDER *prov) {
    int status = -1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_PROV_PARAM_STATUS, &status),
        OSSL_PARAM_construct_end(),
    };
    return OSSL_PROVIDER_get_params(prov, params) == 1 ? status : -2;
}

TEST(ProviderSelfTest, PassesAndReportsStatusOne) {
    for (const load_as how : {load_as::module, load_as::builtin}) {
        const loaded_context ctx(how);
        ASSERT_NE(ctx.get(), nullptr) << openssl_errors();
        EXPECT_EQ(provider_status(ctx.kelvaris()), 1);
        EXPECT_EQ(OSSL_PROVIDER_self_test(ctx.kelvaris()), 1) << openssl_errors();
        EXPECT_EQ(provider_status(ctx.kelvaris()), 1);
    }
}

// Sets an environment variable for the scope (the tests run one at a time).
class scoped_env {
public:
    scoped_env(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name); old != nullptr) {
            old_ = old;
        }
        setenv(name, value, 1);
    }
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;
    ~scoped_env() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

TEST(ProviderSelfTest, AFailedSelfTestMakesTheProviderUnusable) {
    // A test build of the module corrupts the output of one step of its
    // self-test on request, as a faulty backend would.
    const raw_pair c = c_api_pair(40);
    struct fault {
        const char *step;
        const char *failure;
    };
    for (const fault &f : {fault{"keygen", "key pair of the known seed"},
                           fault{"sign", "signature of the known message"},
                           fault{"verify", "known signature does not verify"}}) {
        SCOPED_TRACE(f.step);
        const scoped_env env("KELVARIS_PROVIDER_SELF_TEST_FAULT", f.step);
        const loaded_context faulty(load_as::module, KELVARIS_PROVIDER_FAULTY_MODULE_DIR);
        ASSERT_NE(faulty.get(), nullptr) << "the provider must load to say why it is unusable: "
                                         << openssl_errors();
        ERR_clear_error();
        EXPECT_EQ(provider_status(faulty.kelvaris()), 0);
        EXPECT_EQ(OSSL_PROVIDER_self_test(faulty.kelvaris()), 0);
        std::string errors = openssl_errors();
        EXPECT_NE(errors.find(f.failure), std::string::npos) << errors;

        // Every way to a key is refused, saying why.
        EXPECT_EQ(generate(faulty.get()), nullptr);
        errors = openssl_errors();
        EXPECT_NE(errors.find("key generation refused: the provider is unusable"),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find(f.failure), std::string::npos) << errors;
        EXPECT_EQ(from_raw(faulty.get(), nullptr, &c.sk), nullptr);
        errors = openssl_errors();
        EXPECT_NE(errors.find("unusable"), std::string::npos) << errors;
        const bytes alg = tlv(0x30, oid_der());
        EXPECT_EQ(decode(faulty.get(), pki_der(alg, tlv(0x04, c.sk)), "DER"), nullptr);
        errors = openssl_errors();
        EXPECT_NE(errors.find("reading keys refused"), std::string::npos) << errors;

        // The module given this setting is unaffected.
        const loaded_context normal(load_as::module);
        ASSERT_NE(normal.get(), nullptr) << openssl_errors();
        EXPECT_EQ(provider_status(normal.kelvaris()), 1);
        EXPECT_NE(generate(normal.get()), nullptr) << openssl_errors();
    }
    // Without the setting the test build works like the module.
    const loaded_context faulty(load_as::module, KELVARIS_PROVIDER_FAULTY_MODULE_DIR);
    ASSERT_NE(faulty.get(), nullptr) << openssl_errors();
    EXPECT_EQ(provider_status(faulty.kelvaris()), 1);
    const pkey_ptr key = generate(faulty.get());
    ASSERT_NE(key, nullptr) << openssl_errors();
    const bytes m = message_bytes(100);
    EXPECT_EQ(evp_verify(faulty.get(), key.get(), m, evp_sign(faulty.get(), key.get(), m)), 1);
}

TEST_F(ProviderTest, ErrorRecordsNameSourcesRelativeToTheProject) {
    const raw_pair c = c_api_pair(50);
    bytes long_pk = c.pk;
    long_pk.push_back(0);
    ERR_clear_error();
    EXPECT_EQ(from_raw(ctx(), &long_pk, nullptr), nullptr);
    const char *file = nullptr;
    const char *data = nullptr;
    int line = 0;
    ASSERT_NE(ERR_get_error_all(&file, &line, nullptr, &data, nullptr), 0UL);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file, "provider/keymgmt.cpp");
    EXPECT_GT(line, 0);
    EXPECT_STREQ(data, "a public key has 32 bytes, not 33");
}

}  // namespace
