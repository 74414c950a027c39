/*
 * FORS few-time signatures: 33 Merkle trees of height 6. The 25-byte FORS
 * message picks one leaf per tree (33 six-bit numbers, the top 2 bits of the
 * last byte unused); the 3696-byte signature holds, per tree, the secret
 * value of that leaf (16 bytes) and its authentication path (96 bytes), and
 * the 16-byte FORS public key compresses the 33 roots.
 *
 * `fors_addr` names the FORS key pair by its layer, tree and key-pair fields;
 * nothing else of it is read, and it is not changed.
 */
#ifndef KELVARIS_COMPONENTS_FORS_H
#define KELVARIS_COMPONENTS_FORS_H

#include <stdint.h>

#include "address.h"

#ifndef KELVARIS_EXPORT
#define KELVARIS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* fors_sign writes the 3696-byte signature of the 25-byte FORS message `m`
 * into `sig` and the 16-byte FORS public key into `pk`. */
KELVARIS_EXPORT void fors_sign(uint8_t *sig, uint8_t *pk, const uint8_t *m,
                               const uint8_t *sk_seed, const uint8_t *pub_seed,
                               const hash_address *fors_addr);

/* fors_pk_from_sig writes the 16-byte FORS public key recomputed from the
 * signature `sig` of the 25-byte FORS message `m`. It does not judge the
 * signature: a damaged one gives a different key. */
KELVARIS_EXPORT void fors_pk_from_sig(uint8_t *pk, const uint8_t *sig, const uint8_t *m,
                                      const uint8_t *pub_seed, const hash_address *fors_addr);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_COMPONENTS_FORS_H */
