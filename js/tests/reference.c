/*
 * The C library's answers for the JavaScript tests, computed by the shared
 * library itself. Reads requests from standard input, one per line, and
 * writes one line of hex per request:
 *   keypair SEED                 -> PUBLIC_KEY SECRET_KEY
 *   sign SECRET_KEY RANDOM MSG   -> SIGNATURE
 *   verify PUBLIC_KEY MSG SIG    -> 0 (valid) or -1
 * Every argument is hex; "-" is the empty byte string. Exits 1 on a request
 * it cannot read.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sign/api.h"

static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Decodes the hex word `text` into new memory; *length gets its bytes. */
static unsigned char *from_hex(const char *text, size_t *length) {
    if (strcmp(text, "-") == 0) {
        *length = 0;
        return malloc(1);
    }
    const size_t n = strlen(text);
    if (n % 2 != 0) {
        return NULL;
    }
    unsigned char *out = malloc(n / 2 + 1);
    for (size_t i = 0; out != NULL && i < n / 2; ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            free(out);
            return NULL;
        }
        out[i] = (unsigned char)(high << 4 | low);
    }
    *length = n / 2;
    return out;
}

static void print_hex(const unsigned char *data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        printf("%02x", data[i]);
    }
}

static int fail(const char *what) {
    fprintf(stderr, "reference: cannot read %s\n", what);
    return 1;
}

int main(void) {
    static char line[1 << 24];
    while (fgets(line, sizeof line, stdin) != NULL) {
        char *words[4] = {0};
        size_t count = 0;
        for (char *w = strtok(line, " \n"); w != NULL && count < 4; w = strtok(NULL, " \n")) {
            words[count++] = w;
        }
        if (count == 0) {
            continue;
        }
        size_t a_len = 0, b_len = 0, c_len = 0;
        unsigned char *a = count > 1 ? from_hex(words[1], &a_len) : NULL;
        unsigned char *b = count > 2 ? from_hex(words[2], &b_len) : NULL;
        unsigned char *c = count > 3 ? from_hex(words[3], &c_len) : NULL;
        if (strcmp(words[0], "keypair") == 0 && a != NULL && a_len == CRYPTO_SEEDBYTES) {
            unsigned char pk[CRYPTO_PUBLICKEYBYTES], sk[CRYPTO_SECRETKEYBYTES];
            crypto_sign_seed_keypair(pk, sk, a);
            print_hex(pk, sizeof pk);
            putchar(' ');
            print_hex(sk, sizeof sk);
        } else if (strcmp(words[0], "sign") == 0 && a != NULL && a_len == CRYPTO_SECRETKEYBYTES &&
                   b != NULL && b_len == 16 && c != NULL) {
            static unsigned char sig[CRYPTO_BYTES];
            unsigned long long siglen = 0;
            kelvaris_sign_signature_with_randomness(sig, &siglen, c, c_len, a, b);
            print_hex(sig, siglen);
        } else if (strcmp(words[0], "verify") == 0 && a != NULL &&
                   a_len == CRYPTO_PUBLICKEYBYTES && b != NULL && c != NULL) {
            printf("%d", crypto_sign_verify(c, c_len, b, b_len, a));
        } else {
            return fail(words[0]);
        }
        putchar('\n');
        free(a);
        free(b);
        free(c);
    }
    return 0;
}
