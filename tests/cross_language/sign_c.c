/* The C door of the cross-language check (cross_language.py):
 *   sign_c sign DIR     a new key pair; DIR/pk (32 bytes) and DIR/sig, the
 *                       signature of the 13 bytes "release 1.2.3"
 *   sign_c verify DIR   exit 0 when DIR/sig is a valid signature of them
 *                       under DIR/pk, 1 when it is not, 2 on other errors */
#include <kelvaris/api.h>
#include <stdio.h>
#include <string.h>

static const unsigned char msg[] = "release 1.2.3";
#define MLEN (sizeof msg - 1)

static int put(const char *dir, const char *name, const unsigned char *p, size_t n) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE *f = fopen(path, "wb");
    if (f == NULL) return -1;
    size_t w = fwrite(p, 1, n, f);
    return fclose(f) == 0 && w == n ? 0 : -1;
}

static long get(const char *dir, const char *name, unsigned char *p, size_t cap) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE *f = fopen(path, "rb");
    if (f == NULL) return -1;
    size_t n = fread(p, 1, cap, f);
    int more = fgetc(f) != EOF;
    fclose(f);
    return more ? -1 : (long)n;
}

int main(int argc, char **argv) {
    static unsigned char sig[CRYPTO_BYTES + 1];
    unsigned char pk[CRYPTO_PUBLICKEYBYTES + 1], sk[CRYPTO_SECRETKEYBYTES];
    unsigned long long siglen;
    if (argc != 3) return 2;
    if (strcmp(argv[1], "sign") == 0) {
        crypto_sign_keypair(pk, sk);
        if (crypto_sign_signature(sig, &siglen, msg, MLEN, sk) != 0) return 2;
        memset(sk, 0, sizeof sk);
        return put(argv[2], "pk", pk, CRYPTO_PUBLICKEYBYTES) == 0 &&
                       put(argv[2], "sig", sig, siglen) == 0
                   ? 0
                   : 2;
    }
    if (strcmp(argv[1], "verify") == 0) {
        long n = get(argv[2], "sig", sig, sizeof sig);
        if (get(argv[2], "pk", pk, sizeof pk) != CRYPTO_PUBLICKEYBYTES || n < 0) return 2;
        return crypto_sign_verify(sig, (unsigned long long)n, msg, MLEN, pk) == 0 ? 0 : 1;
    }
    return 2;
}
