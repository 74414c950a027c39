// Fuzz target: the provider's key decoders over arbitrary input, reached the
// way programs reach them, through OpenSSL's decoder chain (PEM to DER, the
// encrypted-key decoder, then SubjectPublicKeyInfo and PrivateKeyInfo), in
// a library context with the default provider and kelvaris registered
// in-process.
//
// Besides running clean under the sanitizers (no crash, no leak, also when
// the input is refused), a key that comes out must be whole: a public key of
// 32 bytes; for a private key, 64 bytes whose public half is the one its
// seed makes; and encoded again as DER it must decode to the same bytes.
// Encrypted keys are asked for a passphrase that is never given, so they
// are refused before any key derivation (whose cost the input could set).
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "provider/provider.h"
#include "sign/api.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kelvaris_fuzz;

// One context for the whole run, as a program would keep it.
OSSL_LIB_CTX *context() {
    static OSSL_LIB_CTX *ctx = [] {
        OSSL_LIB_CTX *c = OSSL_LIB_CTX_new();
        require(c != nullptr, "OSSL_LIB_CTX_new failed");
        require(OSSL_PROVIDER_add_builtin(c, "kelvaris", kelvaris_provider_init) == 1,
                "OSSL_PROVIDER_add_builtin failed");
        require(OSSL_PROVIDER_load(c, "kelvaris") != nullptr, "kelvaris does not load");
        require(OSSL_PROVIDER_load(c, "default") != nullptr, "default does not load");
        return c;
    }();
    return ctx;
}

int no_passphrase(char *, std::size_t, std::size_t *, const OSSL_PARAM[], void *) { return 0; }

EVP_PKEY *decode(const std::uint8_t *data, std::size_t size, const char *type,
                 const char *structure) {
    EVP_PKEY *pkey = nullptr;
    OSSL_DECODER_CTX *dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, type, structure, "KELVARIS", 0,
                                                           context(), nullptr);
    require(dctx != nullptr, "OSSL_DECODER_CTX_new_for_pkey failed");
    require(OSSL_DECODER_CTX_set_passphrase_cb(dctx, no_passphrase, nullptr) == 1,
            "OSSL_DECODER_CTX_set_passphrase_cb failed");
    const unsigned char *p = data;
    std::size_t len = size;
    if (OSSL_DECODER_from_data(dctx, &p, &len) != 1) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    OSSL_DECODER_CTX_free(dctx);
    return pkey;
}

bytes raw_of(const EVP_PKEY *pkey, const char *name) {
    bytes out(128);
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, name, out.data(), out.size(), &len) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

bytes encode_der(EVP_PKEY *pkey, int selection, const char *structure) {
    OSSL_ENCODER_CTX *ectx =
        OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", structure, nullptr);
    require(ectx != nullptr, "OSSL_ENCODER_CTX_new_for_pkey failed");
    unsigned char *der = nullptr;
    std::size_t len = 0;
    require(OSSL_ENCODER_to_data(ectx, &der, &len) == 1, "a decoded key does not encode");
    bytes out(der, der + len);
    OPENSSL_clear_free(der, len);
    OSSL_ENCODER_CTX_free(ectx);
    return out;
}

void check_key(EVP_PKEY *pkey) {
    require(EVP_PKEY_is_a(pkey, "KELVARIS") == 1, "decoded a key of another type");
    const bytes pk = raw_of(pkey, OSSL_PKEY_PARAM_PUB_KEY);
    require(pk.size() == CRYPTO_PUBLICKEYBYTES, "decoded key without a 32-byte public key");
    const bytes sk = raw_of(pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    const bool is_private = !sk.empty();
    if (is_private) {
        require(sk.size() == CRYPTO_SECRETKEYBYTES, "decoded private key not of 64 bytes");
        std::array<unsigned char, CRYPTO_PUBLICKEYBYTES> pk2{};
        std::array<unsigned char, CRYPTO_SECRETKEYBYTES> sk2{};
        crypto_sign_seed_keypair(pk2.data(), sk2.data(), sk.data());
        require(equal(sk2, sk), "decoded private key is not the pair of its seed");
        require(equal(pk2, pk), "decoded public key is not the private key's");
    }
    const char *structure = is_private ? "PrivateKeyInfo" : "SubjectPublicKeyInfo";
    const bytes der =
        encode_der(pkey, is_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, structure);
    EVP_PKEY *again = decode(der.data(), der.size(), "DER", structure);
    require(again != nullptr, "the re-encoded key does not decode");
    require(raw_of(again, OSSL_PKEY_PARAM_PUB_KEY) == pk, "round trip changed the public key");
    require(raw_of(again, OSSL_PKEY_PARAM_PRIV_KEY) == sk, "round trip changed the private key");
    EVP_PKEY_free(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    EVP_PKEY *pkey = decode(data, size, nullptr, nullptr);
    if (pkey != nullptr) {
        check_key(pkey);
        EVP_PKEY_free(pkey);
    }
    ERR_clear_error();
    return 0;
}
