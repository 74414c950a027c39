// The hypertree's leaf generator, shared with the tests. Internal to the
// library.
#pragma once

#include <cstdint>

#include "components/address.h"

namespace kelvaris::sign {

// wots_gen_leaf is the leaf generator of the hypertree trees (a leaf_gen_fn):
// leaf `addr_idx` of the tree named by `tree_addr`, the compressed public key
// of that WOTS+ key pair. Signing makes the eight leaves of a tree at once;
// this one-leaf form is their definition.
void wots_gen_leaf(std::uint8_t *leaf, const std::uint8_t *sk_seed, const std::uint8_t *pub_seed,
                   std::uint32_t addr_idx, const hash_address *tree_addr);

}  // namespace kelvaris::sign
