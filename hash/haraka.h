/*
 * Haraka v2 in constant time: the bitsliced AES round core, the Haraka-512
 * permutation and hash, Haraka-256, and the Haraka-S sponge.
 *
 * The functions take no key: they run on the calling thread's round-constant
 * tables, which initialize_hash_function (hash_haraka.h) seeds from a key's
 * seeds. Each thread has tables of its own, so threads using different keys
 * do not disturb one another; the tables are wiped when the thread ends.
 * Nothing here branches on, or indexes memory with, data or constants.
 */
#ifndef KELVARIS_HASH_HARAKA_H
#define KELVARIS_HASH_HARAKA_H

#include <stdint.h>

#ifndef KELVARIS_EXPORT
#define KELVARIS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Caller-held incremental sponge state: 64 bytes of sponge, then rate_count. */
typedef uint8_t haraka_S_inc_state[65];

/* AES S-box on all 32 bytes of a two-block 32-bit bitsliced state. */
KELVARIS_EXPORT void br_aes_ct_bitslice_Sbox(uint32_t q[8]);
/* Orthogonalisation of a 32-bit bitsliced state; its own inverse. */
KELVARIS_EXPORT void br_aes_ct_ortho(uint32_t q[8]);

/* interleave_constant: `out` = the 64-bit bitsliced round key of the four
 * 16-byte block constants at `in`. */
KELVARIS_EXPORT void interleave_constant(uint64_t out[8], const uint8_t in[64]);
/* interleave_constant32: `out` = the 32-bit bitsliced round key of the two
 * 16-byte block constants at `in`. */
KELVARIS_EXPORT void interleave_constant32(uint32_t out[8], const uint8_t in[32]);

/* haraka512_perm: the Haraka-512 permutation; `out` may equal `in`. */
KELVARIS_EXPORT void haraka512_perm(uint8_t out[64], const uint8_t in[64]);
/* haraka512: the Haraka-512 hash, 64 bytes to 32; `out` may overlap `in`. */
KELVARIS_EXPORT void haraka512(uint8_t out[32], const uint8_t in[64]);
/* haraka256: Haraka-256 on the public-seed constants.
 * WARNING: `out` must not overlap `in`. */
KELVARIS_EXPORT void haraka256(uint8_t out[32], const uint8_t in[32]);
/* haraka256_sk: Haraka-256 on the secret-seed constants.
 * WARNING: `out` must not overlap `in`. */
KELVARIS_EXPORT void haraka256_sk(uint8_t out[32], const uint8_t in[32]);

/* haraka_S writes `outlen` bytes of the Haraka-S stream of `in`. */
KELVARIS_EXPORT void haraka_S(uint8_t *out, unsigned long long outlen, const uint8_t *in,
                              unsigned long long inlen);
KELVARIS_EXPORT void haraka_S_inc_init(uint8_t *s_inc);
KELVARIS_EXPORT void haraka_S_inc_absorb(uint8_t *s_inc, const uint8_t *m,
                                         unsigned long long mlen);
KELVARIS_EXPORT void haraka_S_inc_finalize(uint8_t *s_inc);
KELVARIS_EXPORT void haraka_S_inc_squeeze(uint8_t *out, unsigned long long outlen,
                                          uint8_t *s_inc);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_HASH_HARAKA_H */
