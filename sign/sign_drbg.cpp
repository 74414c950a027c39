// The entry points that draw their random bytes from the library's random
// byte generator (common/rng.h): key generation from a drawn seed, and the
// signatures whose 16 per-signature bytes are drawn. Everything else of
// signing and verification is in sign.cpp, which needs no generator: a build
// that brings its own randomness (a seed, the 16 bytes) links without this
// file and without the generator's OpenSSL.
#include <string.h>  // explicit_bzero

#include <array>
#include <cstdint>
#include <cstring>

#include "common/params.h"
#include "common/rng.h"
#include "hash/haraka_context.h"
#include "sign/api.h"
#include "sign/sign_internal.h"

using namespace kelvaris::params;

extern "C" {

int crypto_sign_keypair(unsigned char *pk, unsigned char *sk) {
    std::array<std::uint8_t, KEY_SEED_LEN> seed;
    randombytes(seed.data(), seed.size());
    crypto_sign_seed_keypair(pk, sk, seed.data());
    explicit_bzero(seed.data(), seed.size());  // never optimised out
    return 0;
}

int crypto_sign_signature(unsigned char *sig, unsigned long long *siglen, const unsigned char *m,
                          unsigned long long mlen, const unsigned char *sk) {
    std::array<std::uint8_t, HASH_LEN> optrand;
    randombytes(optrand.data(), optrand.size());
    const int status =
        kelvaris_sign_signature_with_randomness(sig, siglen, m, mlen, sk, optrand.data());
    explicit_bzero(optrand.data(), optrand.size());
    return status;
}

int crypto_sign(unsigned char *sm, unsigned long long *smlen, const unsigned char *m,
                unsigned long long mlen, const unsigned char *sk) {
    using kelvaris::sign::SK_PUB_SEED_OFFSET;
    using kelvaris::sign::SK_SEED_OFFSET;
    std::array<std::uint8_t, HASH_LEN> optrand;
    randombytes(optrand.data(), optrand.size());
    const kelvaris::haraka::operation_context ctx(sk + SK_PUB_SEED_OFFSET, sk + SK_SEED_OFFSET);
    const kelvaris::sign::message_digest d =
        kelvaris::sign::digest_message(ctx, m, mlen, sk, optrand.data());
    explicit_bzero(optrand.data(), optrand.size());
    // The message moves to its place before the signature is written, so it
    // may lie anywhere in `sm`, overlapping the signature's bytes or not.
    if (mlen != 0) {  // an empty message may come as a null pointer
        std::memmove(sm + SIGNATURE_LEN, m, mlen);
    }
    using kelvaris::sign::SK_ROOT_OFFSET;
    kelvaris::sign::root_values roots;
    kelvaris::sign::write_signature(ctx, sm, d, roots);
    // The check holds the signed message against the digest a verifier takes
    // of it: of the R and the message `sm` now holds.
    const kelvaris::sign::message_digest v = kelvaris::sign::verifier_digest(
        ctx, sm, sk + SK_PUB_SEED_OFFSET, sm + SIGNATURE_LEN, mlen);
    const int status = kelvaris::sign::release_checked(ctx, sm, v, kelvaris::sign::signed_by(roots),
                                                       sk + SK_ROOT_OFFSET);
    if (status != 0 && mlen != 0) {
        // Nothing of a refused signed message is handed out.
        std::memset(sm + SIGNATURE_LEN, 0, mlen);
    }
    *smlen = kelvaris::sign::released_length(status, SIGNATURE_LEN + mlen);
    return status;
}

}  // extern "C"
