/* A program that defines its own randombytes, linked with the shared
 * library: the library's key generation and signing must draw from it, as
 * the exported names are ordinary global names that a program's own
 * definition replaces. The replacement hands out a fixed pattern and counts
 * its calls. */
#include <stdio.h>
#include <string.h>

#include "sign/api.h"
#include "common/rng.h"

static unsigned long long calls;

int randombytes(unsigned char *x, unsigned long long xlen) {
    for (unsigned long long i = 0; i < xlen; ++i) x[i] = (unsigned char)(0xA5 ^ i);
    ++calls;
    return 0;
}

int main(void) {
    static unsigned char sig1[CRYPTO_BYTES], sig2[CRYPTO_BYTES];
    unsigned char pk1[CRYPTO_PUBLICKEYBYTES], sk1[CRYPTO_SECRETKEYBYTES];
    unsigned char pk2[CRYPTO_PUBLICKEYBYTES], sk2[CRYPTO_SECRETKEYBYTES];
    unsigned char seed[CRYPTO_SEEDBYTES], optrand[16];
    static const unsigned char msg[] = "interposed";
    unsigned long long len1 = 0, len2 = 0;

    /* Key generation draws its 48-byte seed from randombytes. */
    crypto_sign_keypair(pk1, sk1);
    randombytes(seed, sizeof seed);
    crypto_sign_seed_keypair(pk2, sk2, seed);
    if (calls != 2 || memcmp(pk1, pk2, sizeof pk1) != 0 || memcmp(sk1, sk2, sizeof sk1) != 0) {
        fprintf(stderr, "key generation did not use the program's randombytes (%llu calls)\n", calls);
        return 1;
    }
    /* Signing draws its 16 per-signature bytes from it. */
    crypto_sign_signature(sig1, &len1, msg, sizeof msg, sk1);
    randombytes(optrand, sizeof optrand);
    kelvaris_sign_signature_with_randomness(sig2, &len2, msg, sizeof msg, sk1, optrand);
    if (calls != 4 || len1 != len2 || memcmp(sig1, sig2, sizeof sig1) != 0) {
        fprintf(stderr, "signing did not use the program's randombytes (%llu calls)\n", calls);
        return 1;
    }
    if (crypto_sign_verify(sig1, len1, msg, sizeof msg, pk1) != 0) {
        fputs("the signature does not verify\n", stderr);
        return 1;
    }
    puts("the program's randombytes replaced the library's");
    return 0;
}
