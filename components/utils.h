/*
 * Big-endian byte encodings, and the Merkle tree computations shared by the
 * hypertree layers and the FORS trees.
 */
#ifndef KELVARIS_COMPONENTS_UTILS_H
#define KELVARIS_COMPONENTS_UTILS_H

#include <stdint.h>

#include "address.h"

#ifndef KELVARIS_EXPORT
#define KELVARIS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ull_to_bytes writes the low `outlen` bytes of `in` to `out`, big-endian.
 * Lengths above 8 give leading zero bytes; length 0 writes nothing. */
KELVARIS_EXPORT void ull_to_bytes(uint8_t *out, uint32_t outlen, uint64_t in);
/* u32_to_bytes writes `in` to the 4 bytes at `out`, big-endian. */
KELVARIS_EXPORT void u32_to_bytes(uint8_t out[4], uint32_t in);
/* bytes_to_ull reads the `inlen` bytes at `in` (at most 8) as a big-endian
 * number. Length 0 gives 0. */
KELVARIS_EXPORT uint64_t bytes_to_ull(const uint8_t *in, uint32_t inlen);

/* A leaf generator writes the 16-byte leaf whose tree index is `addr_idx`
 * (leaf number plus index offset) of the tree named by `tree_addr`. It takes
 * what it needs of `tree_addr` into addresses of its own and reads neither
 * its tree-height nor its tree-index field. */
typedef void (*leaf_gen_fn)(uint8_t *leaf, const uint8_t *sk_seed, const uint8_t *pub_seed,
                            uint32_t addr_idx, const hash_address *tree_addr);

/* treehash builds the tree of height `tree_height` (1 to 6) over the leaves
 * that `gen_leaf` makes for tree indices idx_offset to
 * idx_offset + 2^tree_height - 1, and writes its 16-byte root and the
 * authentication path of leaf `leaf_idx` (tree_height * 16 bytes, the sibling
 * at height 0 first). The caller sets the type, layer, tree (and for FORS the
 * key-pair) fields of `tree_addr`; treehash writes its tree-height and
 * tree-index fields only. */
KELVARIS_EXPORT void treehash(uint8_t *root, uint8_t *auth_path, const uint8_t *sk_seed,
                              const uint8_t *pub_seed, uint32_t leaf_idx, uint32_t idx_offset,
                              uint32_t tree_height, leaf_gen_fn gen_leaf,
                              hash_address *tree_addr);

/* compute_root writes the 16-byte root of the tree of height `tree_height`
 * recomputed from `leaf`, its index `leaf_idx` (below 2^tree_height) and its
 * authentication path. Writes the tree-height and tree-index fields of
 * `addr` only. */
KELVARIS_EXPORT void compute_root(uint8_t *root, const uint8_t *leaf, uint32_t leaf_idx,
                                  uint32_t idx_offset, const uint8_t *auth_path,
                                  uint32_t tree_height, const uint8_t *pub_seed,
                                  hash_address *addr);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_COMPONENTS_UTILS_H */
