/*
 * The robust tweakable hash: 16 bytes out of `inblocks` 16-byte blocks under a
 * 32-byte address, the input masked by a bitmask derived from the address.
 */
#ifndef KELVARIS_HASH_THASH_H
#define KELVARIS_HASH_THASH_H

#include <stdint.h>

#ifndef KELVARIS_EXPORT
#define KELVARIS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* thash reads all of `in` before it writes `out`, so `out` may overlap `in`.
 * `pub_seed` is not read: the public seed acts through its seeded constants. */
KELVARIS_EXPORT void thash(uint8_t out[16], const uint8_t *in, uint32_t inblocks,
                           const uint8_t *pub_seed, const uint8_t addr[32]);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_HASH_THASH_H */
