/* A C client of the installed library: a key pair from a fixed seed, a
 * signature, its verification, and the rejection of a damaged signature. */
#include <kelvaris/api.h>
#include <kelvaris/rng.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    static const unsigned char msg[] = "a message from a C client";
    static unsigned char sig[CRYPTO_BYTES];
    unsigned char pk[CRYPTO_PUBLICKEYBYTES], sk[CRYPTO_SECRETKEYBYTES];
    unsigned char entropy[48];
    unsigned long long siglen = 0;

    for (unsigned i = 0; i < sizeof entropy; ++i) entropy[i] = (unsigned char)i;
    randombytes_init(entropy, NULL, 256);
    if (crypto_sign_bytes() != CRYPTO_BYTES || crypto_sign_keypair(pk, sk) != 0 ||
        crypto_sign_signature(sig, &siglen, msg, sizeof msg, sk) != 0 || siglen != CRYPTO_BYTES) {
        fputs("C client: key generation or signing failed\n", stderr);
        return 1;
    }
    if (crypto_sign_verify(sig, siglen, msg, sizeof msg, pk) != 0) {
        fputs("C client: a good signature was rejected\n", stderr);
        return 1;
    }
    sig[100] ^= 1;
    if (crypto_sign_verify(sig, siglen, msg, sizeof msg, pk) != -1) {
        fputs("C client: a damaged signature was accepted\n", stderr);
        return 1;
    }
    puts("C client: signed and verified");
    return 0;
}
