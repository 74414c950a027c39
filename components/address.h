/*
 * Hash addresses: the 32-byte record that every tweakable hash and PRF call
 * absorbs, naming where in the hypertree or in the FORS structure the value
 * being computed lies. The byte layout is part of the signature format.
 *
 *   bytes  0- 2  zero
 *   byte      3  layer
 *   bytes  4- 7  zero
 *   bytes  8-15  tree, 64-bit big-endian
 *   bytes 16-18  zero
 *   byte     19  type (one of the ADDRESS_* codes)
 *   bytes 20-22  zero
 *   byte     23  key pair
 *   bytes 24-26  zero
 *   byte     27  chain (WOTS+ types) or tree height (tree types)
 *   bytes 28-31  tree index, 32-bit big-endian (tree types);
 *                byte 31 alone is the hash step (WOTS+ types)
 *
 * An address starts as 32 zero bytes (`hash_address a = {0};` in C,
 * `hash_address a{};` in C++). One-byte fields keep the low 8 bits of the
 * value handed to their setter; nothing is checked.
 */
#ifndef KELVARIS_COMPONENTS_ADDRESS_H
#define KELVARIS_COMPONENTS_ADDRESS_H

#include <stdint.h>

#ifndef KELVARIS_EXPORT
#define KELVARIS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t bytes[32];
} hash_address;

/* Address types: the value of byte 19. */
enum {
    ADDRESS_WOTS_HASH = 0,  /* WOTS+ secret values and chain steps */
    ADDRESS_WOTS_PK = 1,    /* compression of a WOTS+ public key into a leaf */
    ADDRESS_TREE = 2,       /* inner nodes of a hypertree layer's tree */
    ADDRESS_FORS_TREE = 3,  /* FORS secret values, leaves and inner nodes */
    ADDRESS_FORS_ROOTS = 4  /* compression of the FORS roots into the FORS key */
};

/* set_layer_addr: byte 3 := layer mod 256. */
KELVARIS_EXPORT void set_layer_addr(hash_address *addr, uint32_t layer);
/* set_tree_addr: bytes 8-15 := tree, big-endian. */
KELVARIS_EXPORT void set_tree_addr(hash_address *addr, uint64_t tree);
/* set_type: byte 19 := type mod 256. */
KELVARIS_EXPORT void set_type(hash_address *addr, uint32_t type);
/* copy_subtree_addr: out bytes 0-15 := in bytes 0-15 (layer and tree).
 * The type and every later byte of `out` are left alone. */
KELVARIS_EXPORT void copy_subtree_addr(hash_address *out, const hash_address *in);
/* set_keypair_addr: byte 23 := keypair mod 256. */
KELVARIS_EXPORT void set_keypair_addr(hash_address *addr, uint32_t keypair);
/* copy_keypair_addr: out bytes 0-15 and 23 := those of `in` (layer, tree,
 * key pair). The type and the chain/hash/tree fields of `out` are left alone. */
KELVARIS_EXPORT void copy_keypair_addr(hash_address *out, const hash_address *in);
/* set_chain_addr: byte 27 := chain mod 256. */
KELVARIS_EXPORT void set_chain_addr(hash_address *addr, uint32_t chain);
/* set_hash_addr: byte 31 := hash mod 256. */
KELVARIS_EXPORT void set_hash_addr(hash_address *addr, uint32_t hash);
/* set_tree_height: byte 27 := tree_height mod 256. */
KELVARIS_EXPORT void set_tree_height(hash_address *addr, uint32_t tree_height);
/* set_tree_index: bytes 28-31 := tree_index, big-endian. */
KELVARIS_EXPORT void set_tree_index(hash_address *addr, uint32_t tree_index);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_COMPONENTS_ADDRESS_H */
