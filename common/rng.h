/*
 * Deterministic random byte generator and seed expander.
 *
 * randombytes is the CTR_DRBG of SP 800-90A over AES-256, without derivation
 * function, reseeding or additional input. Its one state, DRBG_ctx, is
 * process-wide. randombytes_init and randombytes may be called from any
 * number of threads at once: each call runs whole under one lock, so every
 * request draws one contiguous piece of the stream. The output is
 * reproducible only while one thread draws: with several, which thread gets
 * which piece depends on the order their calls happen to take.
 * AES256_CTR_DRBG_Update works on the key and counter it is handed; called
 * on DRBG_ctx's own fields directly it bypasses the lock.
 *
 * The seed expander stretches a 32-byte seed into at most `maxlen - 1` bytes
 * by AES-256 in counter mode; its state belongs to the caller.
 *
 * An OpenSSL failure is fatal: handleErrors prints OpenSSL's error queue on
 * standard error and aborts.
 */
#ifndef KELVARIS_COMMON_RNG_H
#define KELVARIS_COMMON_RNG_H

#include <stdint.h>

#ifndef KELVARIS_EXPORT
#define KELVARIS_EXPORT __attribute__((visibility("default")))
#endif

#define SEEDEXPANDER_OK 0
#define SEEDEXPANDER_LIMIT_TOO_LARGE -1
#define SEEDEXPANDER_NULL_OUTPUT -2
#define SEEDEXPANDER_REQUEST_TOO_LONG -3

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    unsigned char key[32];
    unsigned char v[16]; /* counter block, big-endian */
    int reseed_counter; /* 1 after instantiation, +1 per request; 0 = never instantiated */
} drbg_state;

typedef struct {
    unsigned char out_block[16];
    int out_used;                 /* bytes of out_block handed out; 16 = none left */
    unsigned long long bytes_left; /* a request must be smaller than this */
    unsigned char cipher_key[32];
    unsigned char counter_block[16]; /* diversifier | maxlen (BE32) | counter (BE32) */
} seedexpander_state;

/* The generator's state; all zero until the first randombytes_init.
 * WARNING: reading or writing it directly bypasses the generator's lock. */
KELVARIS_EXPORT extern drbg_state DRBG_ctx;

/* randombytes_init instantiates DRBG_ctx from the 48-byte `entropy_input`,
 * XORed with the 48-byte `personalization_string` when it is not NULL.
 * `security_strength` is accepted and ignored. */
KELVARIS_EXPORT void randombytes_init(const unsigned char *entropy_input,
                                      const unsigned char *personalization_string,
                                      int security_strength);

/* randombytes writes `xlen` bytes into `x` and returns 0. If the generator was
 * never instantiated, it is first instantiated from the operating system's
 * entropy, so a forgotten randombytes_init never yields predictable bytes.
 * Such a self-seeded generator belongs to the process that seeded it: in a
 * child after fork() it is instantiated from the operating system again
 * before its first bytes, so parent and child never draw the same keys. A
 * generator seeded by randombytes_init keeps its stream in a child. */
KELVARIS_EXPORT int randombytes(unsigned char *x, unsigned long long xlen);

/* AES256_CTR_DRBG_Update runs the update step on `key` (32 bytes) and `v`
 * (16 bytes), XORing in the 48 bytes of `provided_data` unless it is NULL. */
KELVARIS_EXPORT void AES256_CTR_DRBG_Update(const unsigned char *provided_data,
                                            unsigned char *key, unsigned char *v);

/* AES256_ECB encrypts the 16-byte block `ctr` under the 32-byte `key`. */
KELVARIS_EXPORT void AES256_ECB(const unsigned char *key, const unsigned char *ctr,
                                unsigned char *buffer);

/* handleErrors prints OpenSSL's error queue on standard error and aborts. */
KELVARIS_EXPORT __attribute__((noreturn)) void handleErrors(void);

/* seedexpander_init sets `ctx` up from a 32-byte `seed`, an 8-byte
 * `diversifier` and the maximum length `maxlen`. Returns SEEDEXPANDER_OK, or
 * SEEDEXPANDER_LIMIT_TOO_LARGE (state untouched) when maxlen >= 2^32. */
KELVARIS_EXPORT int seedexpander_init(seedexpander_state *ctx, const unsigned char *seed,
                                      const unsigned char *diversifier,
                                      unsigned long long maxlen);

/* seedexpander writes the next `xlen` bytes of the stream into `x`. Returns
 * SEEDEXPANDER_OK, SEEDEXPANDER_NULL_OUTPUT for a NULL `x`, or
 * SEEDEXPANDER_REQUEST_TOO_LONG when xlen is not below the remaining
 * allowance; on failure the state is unchanged. */
KELVARIS_EXPORT int seedexpander(seedexpander_state *ctx, unsigned char *x,
                                 unsigned long long xlen);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_COMMON_RNG_H */
