/*
 * The scheme's keyed hash functions over Haraka: seeding of the round
 * constants, the PRF, the message randomizer and the message digest.
 *
 * initialize_hash_function must have run for the key in use before any other
 * function here, or thash, is called, on the same thread: the seeded tables
 * belong to the calling thread. (The signature interface of api.h seeds
 * tables of its own for every operation and leaves these alone.)
 */
#ifndef KELVARIS_HASH_HASH_HARAKA_H
#define KELVARIS_HASH_HASH_HARAKA_H

#include <stdint.h>

#ifndef KELVARIS_EXPORT
#define KELVARIS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* initialize_hash_function seeds the calling thread's round-constant tables
 * from the 16-byte `pub_seed` and, unless it is NULL, the 16-byte `sk_seed`;
 * without `sk_seed` the secret-seed table keeps what it held. */
KELVARIS_EXPORT void initialize_hash_function(const uint8_t *pub_seed, const uint8_t *sk_seed);
/* tweak_constants: the same for seeds of `seed_length` bytes. */
KELVARIS_EXPORT void tweak_constants(const uint8_t *pk_seed, const uint8_t *sk_seed,
                                     unsigned long long seed_length);

/* prf_addr writes the 16-byte secret value of the 32-byte address `addr`.
 * `key` is not read: the secret seed acts through its seeded constants. */
KELVARIS_EXPORT void prf_addr(uint8_t out[16], const uint8_t *key, const uint8_t addr[32]);

/* gen_message_random writes the 16-byte randomizer R of the message. */
KELVARIS_EXPORT void gen_message_random(uint8_t R[16], const uint8_t sk_prf[16],
                                        const uint8_t optrand[16], const uint8_t *m,
                                        unsigned long long mlen);

/* hash_message writes the 25-byte FORS message, the 63-bit tree number and the
 * 3-bit leaf number of the digest of (R, root of `pk`, message). */
KELVARIS_EXPORT void hash_message(uint8_t digest[25], uint64_t *tree, uint32_t *leaf_idx,
                                  const uint8_t R[16], const uint8_t pk[32], const uint8_t *m,
                                  unsigned long long mlen);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_HASH_HASH_HARAKA_H */
