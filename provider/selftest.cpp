// The known-answer self-test, run when the provider is loaded: the library
// picks its Haraka backend for the CPU at run time, so before the provider
// says it is usable it checks that this backend, on this machine, computes
// the known bytes. It makes the key pair of a fixed seed, signs a fixed
// message with fixed randomness, and compares SHA-256 of both with the
// digests below; the signature must verify, and the same signature with one
// bit changed must not.
//
// The digests were computed once from this library and checked in, with
// this program (kat.c; `build` is a build folder) and sha256sum:
//
//   #include <stdio.h>
//   #include "sign/api.h"
//   int main(void) {
//       static const char m[] = "KELVARIS known-answer test";
//       unsigned char seed[48], rnd[16], pk[32], sk[64], sig[17088];
//       unsigned long long n = 0;
//       for (int i = 0; i < 48; i++) seed[i] = (unsigned char)i;
//       for (int i = 0; i < 16; i++) rnd[i] = (unsigned char)(0xf0 + i);
//       crypto_sign_seed_keypair(pk, sk, seed);
//       kelvaris_sign_signature_with_randomness(sig, &n, (const unsigned char *)m,
//                                               sizeof m - 1, sk, rnd);
//       FILE *f = fopen("key.bin", "wb");
//       fwrite(pk, 1, sizeof pk, f);
//       fwrite(sk, 1, sizeof sk, f);
//       fclose(f);
//       f = fopen("sig.bin", "wb");
//       fwrite(sig, 1, n, f);
//       fclose(f);
//       return 0;
//   }
//
//   cc -I. kat.c -Lbuild -lkelvaris -o kat && LD_LIBRARY_PATH=build ./kat
//   sha256sum key.bin sig.bin
//
// The bytes are the same on every backend (KELVARIS_HARAKA=portable ./kat
// gives the same digests), and the test stages run this self-test on each.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "provider/internal.h"

namespace kelvaris_provider {
namespace {

constexpr std::size_t DIGEST_BYTES = 32;
using digest = std::array<unsigned char, DIGEST_BYTES>;

constexpr char MESSAGE[] = "KELVARIS known-answer test";

// SHA-256 of the public key followed by the secret key.
constexpr digest KEY_DIGEST = {
    0x11, 0xdf, 0x90, 0x3c, 0xd6, 0xd1, 0x83, 0x9d, 0x91, 0x1f, 0x20, 0x08,
    0xdb, 0x0a, 0x66, 0x7c, 0xf4, 0xfc, 0x61, 0x52, 0xfc, 0x56, 0x18, 0xe5,
    0xb5, 0xca, 0x26, 0x79, 0x77, 0x08, 0xd8, 0x2b,
};
// SHA-256 of the signature.
constexpr digest SIGNATURE_DIGEST = {
    0x06, 0xb9, 0xa7, 0xc9, 0xe6, 0x10, 0xc0, 0xa0, 0x0e, 0x0c, 0xde, 0x5a,
    0xe1, 0xe3, 0xf9, 0x85, 0xd9, 0x3b, 0x4e, 0x43, 0x7b, 0x55, 0x3b, 0x59,
    0xf4, 0x15, 0x95, 0x53, 0x85, 0x9a, 0x5b, 0x54,
};

// The steps whose output a test build can corrupt.
enum class step { none, keygen, sign, verify };

#ifdef KELVARIS_PROVIDER_SELF_TEST_FAULTS
// Test builds of the provider only (never the installed module): the
// environment variable KELVARIS_PROVIDER_SELF_TEST_FAULT names a step
// (keygen, sign or verify) whose output is corrupted, as a faulty backend
// would, to show that the self-test catches it and what the provider then
// does.
step injected_fault() {
    const char *name = std::getenv("KELVARIS_PROVIDER_SELF_TEST_FAULT");
    if (name == nullptr) {
        return step::none;
    }
    if (std::strcmp(name, "keygen") == 0) {
        return step::keygen;
    }
    if (std::strcmp(name, "sign") == 0) {
        return step::sign;
    }
    if (std::strcmp(name, "verify") == 0) {
        return step::verify;
    }
    return step::none;
}
#else
step injected_fault() { return step::none; }
#endif

struct lib_ctx_free {
    void operator()(OSSL_LIB_CTX *c) const { OSSL_LIB_CTX_free(c); }
};
struct md_free {
    void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};

// SHA-256 from OpenSSL's default provider in a library context of its own:
// the context that loads this provider may not have loaded another yet (the
// order of -provider flags and configuration sections is the user's).
class sha256 {
public:
    sha256() : libctx_(OSSL_LIB_CTX_new()) {
        if (libctx_ != nullptr) {
            default_ = OSSL_PROVIDER_load(libctx_.get(), "default");
            md_.reset(EVP_MD_fetch(libctx_.get(), "SHA2-256", nullptr));
        }
    }
    sha256(const sha256 &) = delete;
    sha256 &operator=(const sha256 &) = delete;
    ~sha256() {
        md_.reset();
        OSSL_PROVIDER_unload(default_);
    }

    [[nodiscard]] bool ready() const { return md_ != nullptr; }

    // Whether SHA-256 of the concatenated `parts` is `expected`.
    bool matches(std::initializer_list<std::span<const unsigned char>> parts,
                 const digest &expected) const {
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        bool ok = c != nullptr && EVP_DigestInit_ex2(c, md_.get(), nullptr) == 1;
        for (const auto part : parts) {
            ok = ok && EVP_DigestUpdate(c, part.data(), part.size()) == 1;
        }
        digest got{};
        unsigned int len = 0;
        ok = ok && EVP_DigestFinal_ex(c, got.data(), &len) == 1 && len == DIGEST_BYTES;
        EVP_MD_CTX_free(c);
        return ok && got == expected;
    }

private:
    std::unique_ptr<OSSL_LIB_CTX, lib_ctx_free> libctx_;
    OSSL_PROVIDER *default_ = nullptr;
    std::unique_ptr<EVP_MD, md_free> md_;
};

}  // namespace

const char *run_self_test() {
    const step fault = injected_fault();
    const sha256 hash;
    if (!hash.ready()) {
        return "self-test: SHA-256 is not available from OpenSSL's default provider";
    }
    std::array<unsigned char, SEED_BYTES> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<unsigned char>(i);
    }
    std::array<unsigned char, SIGNING_RANDOM_BYTES> randomness{};
    for (std::size_t i = 0; i < randomness.size(); ++i) {
        randomness[i] = static_cast<unsigned char>(0xf0 + i);
    }
    const std::span<const unsigned char> message(
        reinterpret_cast<const unsigned char *>(MESSAGE), sizeof MESSAGE - 1);

    std::array<unsigned char, PUBLIC_KEY_BYTES> pk{};
    std::array<unsigned char, SECRET_KEY_BYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    if (fault == step::keygen) {
        pk[0] ^= 0x01;
    }
    if (!hash.matches({pk, sk}, KEY_DIGEST)) {
        return "self-test: the key pair of the known seed is not the known answer";
    }

    std::unique_ptr<unsigned char[]> sig(new (std::nothrow) unsigned char[SIGNATURE_BYTES]);
    if (sig == nullptr) {
        return "self-test: out of memory";
    }
    unsigned long long siglen = 0;
    kelvaris_sign_signature_with_randomness(sig.get(), &siglen, message.data(), message.size(),
                                            sk.data(), randomness.data());
    if (fault == step::sign) {
        sig[SIGNATURE_BYTES / 2] ^= 0x01;
    }
    if (siglen != SIGNATURE_BYTES || !hash.matches({{sig.get(), SIGNATURE_BYTES}}, SIGNATURE_DIGEST)) {
        return "self-test: the signature of the known message is not the known answer";
    }

    // The verifier is given the signature it must accept (of the message
    // changed by one bit, under a fault) and then one it must refuse.
    std::array<unsigned char, sizeof MESSAGE - 1> checked{};
    std::copy(message.begin(), message.end(), checked.begin());
    if (fault == step::verify) {
        checked[0] ^= 0x01;
    }
    if (crypto_sign_verify(sig.get(), siglen, checked.data(), checked.size(), pk.data()) != 0) {
        return "self-test: the known signature does not verify";
    }
    sig[SIGNATURE_BYTES - 1] ^= 0x80;
    if (crypto_sign_verify(sig.get(), siglen, message.data(), message.size(), pk.data()) == 0) {
        return "self-test: a signature with one bit changed verifies";
    }
    return nullptr;
}

}  // namespace kelvaris_provider
