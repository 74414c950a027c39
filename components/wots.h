/*
 * WOTS+ one-time signatures with Winternitz parameter 16: a 16-byte message
 * is signed as 32 base-16 digits plus a 3-digit checksum, one hash chain of
 * 16 positions per digit (35 chains, 560-byte keys and signatures).
 *
 * `addr` is a hash address of type ADDRESS_WOTS_HASH whose layer, tree and
 * key-pair fields name the key pair; the functions write its chain and hash
 * fields only. The seeds are passed through to the hash functions, which act
 * on the constants loaded by initialize_hash_function.
 */
#ifndef KELVARIS_COMPONENTS_WOTS_H
#define KELVARIS_COMPONENTS_WOTS_H

#include <stdint.h>

#include "address.h"

#ifndef KELVARIS_EXPORT
#define KELVARIS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* wots_gen_pk writes the 560-byte public key: the 35 chain ends. */
KELVARIS_EXPORT void wots_gen_pk(uint8_t *pk, const uint8_t *sk_seed, const uint8_t *pub_seed,
                                 hash_address *addr);

/* wots_sign writes the 560-byte signature of the 16-byte `msg`. */
KELVARIS_EXPORT void wots_sign(uint8_t *sig, const uint8_t *msg, const uint8_t *sk_seed,
                               const uint8_t *pub_seed, hash_address *addr);

/* wots_pk_from_sig writes the 560-byte public key recomputed from the
 * signature `sig` of the 16-byte `msg`. `pk` may be `sig`. */
KELVARIS_EXPORT void wots_pk_from_sig(uint8_t *pk, const uint8_t *sig, const uint8_t *msg,
                                      const uint8_t *pub_seed, hash_address *addr);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_COMPONENTS_WOTS_H */
