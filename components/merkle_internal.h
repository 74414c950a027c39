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

// A node hash prepared before its children are known (hash::thash_prepare_job
// for the node's address): the sponge state after the address and the
// bitmask of its two blocks.
struct prepared_node {
    alignas(64) std::uint8_t state[64];
    std::uint8_t masks[32];
};

// Writes to `out` the address of the node at `height` (1 .. tree height) on
// the path from leaf `leaf_idx` to the root, as compute_root sets it in
// `tree_addr`.
void path_node_address(hash_address &out, const hash_address &tree_addr, std::uint32_t leaf_idx,
                       std::uint32_t idx_offset, std::uint32_t height);

// compute_root on prepared nodes: nodes[h - 1] prepared for
// path_node_address(*addr, leaf_idx, idx_offset, h). The root is the bytes
// compute_root writes; `addr` ends as compute_root leaves it.
void compute_root_prepared(const haraka::context &ctx, std::uint8_t *root,
                           const std::uint8_t *leaf, std::uint32_t leaf_idx,
                           std::uint32_t idx_offset, const std::uint8_t *auth_path,
                           std::uint32_t tree_height, hash_address *addr,
                           const prepared_node *nodes);

// compute_roots on prepared nodes: job t's node at height h is
// nodes[t * tree_height + h - 1].
void compute_roots_prepared(const haraka::context &ctx, std::span<const root_job> jobs,
                            std::uint32_t tree_height, const prepared_node *nodes);

// compute_root of utils.h on a context.
void compute_root(const haraka::context &ctx, std::uint8_t *root, const std::uint8_t *leaf,
                  std::uint32_t leaf_idx, std::uint32_t idx_offset, const std::uint8_t *auth_path,
                  std::uint32_t tree_height, hash_address *addr);

}  // namespace kelvaris::merkle
