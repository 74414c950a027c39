// Merkle trees computed a level at a time, every node of a level hashed side
// by side. Byte-identical to treehash and compute_root. Internal to the
// library.
#pragma once

#include <cstdint>
#include <span>

#include "components/address.h"
#include "hash/haraka_context.h"

namespace kelvaris::merkle {

// tree_from_leaves writes the root and the authentication path of leaf
// `leaf_idx` of the tree over the 2^tree_height leaves at `leaves` (used as
// scratch and overwritten), whose leaf numbers start at `idx_offset`, under
// `tree_addr`; it leaves the tree-height and tree-index fields of
// `tree_addr` as treehash does.
void tree_from_leaves(const haraka::context &ctx, std::uint8_t *root, std::uint8_t *auth_path,
                      std::span<std::uint8_t> leaves, std::uint32_t leaf_idx,
                      std::uint32_t idx_offset, std::uint32_t tree_height,
                      hash_address *tree_addr);

// One tree of a batch for trees_from_leaves: its leaves (2^height of them,
// used as scratch and overwritten), the leaf whose path is wanted, the leaf
// number offset, and its address (type, layer, tree and key-pair fields set;
// the tree-height and tree-index fields are left as tree_from_leaves leaves
// them).
struct tree_job {
    std::uint8_t *root;
    std::uint8_t *auth_path;
    std::uint8_t *leaves;
    std::uint32_t leaf_idx;
    std::uint32_t idx_offset;
    hash_address *addr;
};

// trees_from_leaves does what tree_from_leaves does for several trees of the
// same height at once: each level of every tree is hashed in one batch.
void trees_from_leaves(const haraka::context &ctx, std::span<const tree_job> trees,
                       std::uint32_t tree_height);

// One root to recompute from a leaf and its authentication path, as
// compute_root does.
struct root_job {
    std::uint8_t *root;
    const std::uint8_t *leaf;
    std::uint32_t leaf_idx;
    std::uint32_t idx_offset;
    const std::uint8_t *auth_path;
    hash_address *addr;
};

// compute_roots recomputes the roots of several trees of the same height at
// once. Each job's address ends as compute_root leaves it.
void compute_roots(const haraka::context &ctx, std::span<const root_job> jobs,
                   std::uint32_t tree_height);

// compute_root of utils.h on a context.
void compute_root(const haraka::context &ctx, std::uint8_t *root, const std::uint8_t *leaf,
                  std::uint32_t leaf_idx, std::uint32_t idx_offset, const std::uint8_t *auth_path,
                  std::uint32_t tree_height, hash_address *addr);

}  // namespace kelvaris::merkle
