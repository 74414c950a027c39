// Big-endian encodings and Merkle tree computation.
#include "components/utils.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "components/address_layout.h"
#include "components/fault_injection.h"
#include "components/merkle_internal.h"
#include "common/params.h"
#include "hash/hash_internal.h"
#include "hash/thash.h"

namespace {

using kelvaris::params::FORS_TREE_HEIGHT;
using kelvaris::params::HASH_LEN;
using kelvaris::params::SUBTREE_HEIGHT;

// The tallest tree built here; the node stack of treehash holds one node more.
constexpr std::size_t MAX_TREE_HEIGHT = std::max(FORS_TREE_HEIGHT, SUBTREE_HEIGHT);

// A Merkle node is the hash of its two children lying side by side.
constexpr std::uint32_t NODE_BLOCKS = 2;

// Copies exactly one 16-byte node. The copy runs forward, so `out` must not start inside the node
// at `in`.
void copy_node(std::uint8_t *out, const std::uint8_t *in) { std::copy_n(in, HASH_LEN, out); }

// Node stack of treehash. The nodes lie contiguously, so the two top nodes
// are already the 32-byte input of their parent's hash.
struct node_stack {
    std::array<std::uint8_t, (MAX_TREE_HEIGHT + 1) * HASH_LEN> nodes;
    // Entry p is the height of the node at position p. Heights fall strictly from bottom to top
    // between leaves, which bounds the stack: before leaf 63 of a height-6 tree it holds heights
    // 5, 4, 3, 2, 1, 0, and that leaf makes the seventh node.
    std::array<std::uint32_t, MAX_TREE_HEIGHT + 1> heights;

    // `position` may equal the current node count: treehash has the next leaf written straight
    // into that free slot.
    std::uint8_t *place(std::size_t position) { return nodes.data() + position * HASH_LEN; }
};

}  // namespace

extern "C" {

// A value too large for `outlen` loses its high bytes: 0x12345 with length 2 gives 23 45. The test
// `i-- > 0` lets the unsigned counter visit outlen - 1 down to 0 without wrapping, and skips the
// loop for length 0.
void ull_to_bytes(std::uint8_t *out, std::uint32_t outlen, std::uint64_t in) {
    // Filled from the last position to the first; a length above 8 leaves
    // the value exhausted, so the leading bytes become zero.
    for (std::uint32_t i = outlen; i-- > 0;) {
        out[i] = static_cast<std::uint8_t>(in & 0xFF);
        in >>= 8;
    }
}

// Shifts rather than a memory copy make the result independent of the machine's byte order:
// 0x01020304 gives 01 02 03 04.
void u32_to_bytes(std::uint8_t out[4], std::uint32_t in) {
    out[0] = static_cast<std::uint8_t>(in >> 24);
    out[1] = static_cast<std::uint8_t>(in >> 16);
    out[2] = static_cast<std::uint8_t>(in >> 8);
    out[3] = static_cast<std::uint8_t>(in);
}

std::uint64_t bytes_to_ull(const std::uint8_t *in, std::uint32_t inlen) {
    // Shifting the running value instead of each byte keeps every shift
    // below 64 bits; for the supported lengths (up to 8) it is the same
    // number.
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < inlen; ++i) {
        // The bytes 01 02 give 0x01, then 0x0102 = 258. Beyond 8 bytes the earliest ones are
        // shifted out, leaving the number formed by the last eight.
        value = (value << 8) | in[i];
    }
    return value;
}

// Makes the leaves one at a time and merges finished pairs at once, so it stores at most
// tree_height + 1 nodes instead of a whole level. With four leaves, leaf 1 merges with leaf 0 to
// height 1, leaf 2 waits, and leaf 3 merges twice and leaves the root.
void treehash(std::uint8_t *root, std::uint8_t *auth_path, const std::uint8_t *sk_seed,
              const std::uint8_t *pub_seed, std::uint32_t leaf_idx, std::uint32_t idx_offset,
              std::uint32_t tree_height, leaf_gen_fn gen_leaf, hash_address *tree_addr) {
    // The bound protects the fixed-size node stack. An assert disappears when NDEBUG is defined,
    // so callers have to keep the range themselves.
    assert(tree_height >= 1 && tree_height <= MAX_TREE_HEIGHT);
    node_stack stack;
    std::size_t count = 0;

    const std::uint32_t leaves = std::uint32_t{1} << tree_height;
    for (std::uint32_t i = 0; i < leaves; ++i) {
        gen_leaf(stack.place(count), sk_seed, pub_seed, i + idx_offset, tree_addr);
        stack.heights[count] = 0;
        ++count;
        // Flipping the lowest bit gives the sibling: 4 for leaf 5, 5 for leaf 4. It is saved
        // before the merge loop, because merging or the next leaf reuses its slot.
        if ((leaf_idx ^ 1) == i) {
            copy_node(auth_path, stack.place(count - 1));
        }

        // Merge equal-height nodes on top of the stack: the heights strictly
        // decrease from bottom to top afterwards.
        while (count >= 2 && stack.heights[count - 1] == stack.heights[count - 2]) {
            const std::uint32_t parent_height = stack.heights[count - 1] + 1;
            // Leaf i is the last leaf below the node being made, so shifting it gives that node's
            // number in its level: i = 3 makes node 1 at height 1, then node 0 at height 2.
            const std::uint32_t parent_idx = i >> parent_height;

            set_tree_height(tree_addr, parent_height);
            // Adding the two shifted parts equals shifting their sum as long as `idx_offset` is a
            // multiple of 2^parent_height. With offset 64, the root of a height-6 tree gets index
            // 1.
            set_tree_index(tree_addr, parent_idx + (idx_offset >> parent_height));
            std::uint8_t *pair = stack.place(count - 2);
            // The parent overwrites its left child, so this call depends on thash accepting an
            // output that overlaps its input. The address fields must be set before it, since they
            // enter the hash.
            thash(pair, pair, NODE_BLOCKS, pub_seed, tree_addr->bytes);
            stack.heights[count - 2] = parent_height;
            --count;

            // For a leaf index below 2^tree_height this cannot match at the root, where the left
            // side is 1 and `parent_idx` is 0. The path therefore gets tree_height entries and the
            // root is not written behind them.
            if (((leaf_idx >> parent_height) ^ 1) == parent_idx) {
                copy_node(auth_path + parent_height * HASH_LEN, pair);
            }
        }
    }
    // The leaf count is a power of two, so the last leaf's merges reduce the stack to a single
    // node at position 0.
    copy_node(root, stack.place(0));
}

void compute_root(std::uint8_t *root, const std::uint8_t *leaf, std::uint32_t leaf_idx,
                  std::uint32_t idx_offset, const std::uint8_t *auth_path,
                  std::uint32_t tree_height, const std::uint8_t * /*pub_seed*/,
                  hash_address *addr) {
    // `pub_seed` is not used here; the hashing takes its state from the calling thread's context.
    kelvaris::merkle::compute_root(kelvaris::haraka::thread_context(), root, leaf, leaf_idx,
                                   idx_offset, auth_path, tree_height, addr);
}

}  // extern "C"

namespace kelvaris::merkle {

namespace {
// The widest level hashed is the first one above the leaves, half as wide as the leaf level: 32
// nodes for a tree of height 6.
constexpr std::size_t MAX_LEVEL_NODES = std::size_t{1} << (MAX_TREE_HEIGHT - 1);
// trees_from_leaves hashes the first levels of this many of the tallest
// trees in one batch.
constexpr std::size_t MAX_BATCH_TREES = 11;
// With height-6 trees this is 11 * 32 = 352 hashes, and the 33 FORS trees of a signature take
// three full batches.
constexpr std::size_t MAX_BATCH_NODES = MAX_BATCH_TREES * MAX_LEVEL_NODES;
// compute_roots handles the FORS trees of one signature in one batch.
constexpr std::size_t MAX_ROOT_JOBS = params::FORS_TREE_COUNT;
}  // namespace

// Climbs from the leaf, at each level pairing the node with its path entry. For leaf 5 of a
// height-3 tree, the leaf is a right child, its parent (node 2) a left child, and the next node
// (1) a right child; the last hash is the root.
void compute_root(const haraka::context &ctx, std::uint8_t *root, const std::uint8_t *leaf,
                  std::uint32_t leaf_idx, std::uint32_t idx_offset, const std::uint8_t *auth_path,
                  std::uint32_t tree_height, hash_address *addr) {
    // Two node places: the node on the way up and its sibling from the path,
    // in tree order (left, right).
    std::array<std::uint8_t, NODE_BLOCKS * HASH_LEN> pair;
    std::uint8_t *const left = pair.data();
    std::uint8_t *const right = pair.data() + HASH_LEN;

    if ((leaf_idx & 1) != 0) {
        copy_node(left, auth_path);
        copy_node(right, leaf);
    } else {
        copy_node(left, leaf);
        copy_node(right, auth_path);
    }

    for (std::uint32_t height = 1; height < tree_height; ++height) {
        // Index and offset are shifted separately because the side is chosen by the index within
        // the tree, while the sum goes into the address.
        leaf_idx >>= 1;
        idx_offset >>= 1;
        set_tree_height(addr, height);
        set_tree_index(addr, leaf_idx + idx_offset);

        const std::uint8_t *sibling = auth_path + height * HASH_LEN;
        // The new node is hashed straight into the half it takes in the next pair. The sibling is
        // copied after the hash, because until then both halves are the hash's input.
        if ((leaf_idx & 1) != 0) {
            hash::thash(ctx, right, pair.data(), NODE_BLOCKS, addr->bytes);
            copy_node(left, sibling);
        } else {
            hash::thash(ctx, left, pair.data(), NODE_BLOCKS, addr->bytes);
            copy_node(right, sibling);
        }
    }

    // The top hash stands outside the loop: its result goes to `root` and has no sibling to be
    // paired with. For height 1 it is the sole hash.
    leaf_idx >>= 1;
    idx_offset >>= 1;
    set_tree_height(addr, tree_height);
    set_tree_index(addr, leaf_idx + idx_offset);
    hash::thash(ctx, root, pair.data(), NODE_BLOCKS, addr->bytes);
}

void tree_from_leaves(const haraka::context &ctx, std::uint8_t *root, std::uint8_t *auth_path,
                      std::span<std::uint8_t> leaves, std::uint32_t leaf_idx,
                      std::uint32_t idx_offset, std::uint32_t tree_height,
                      hash_address *tree_addr) {
    // Just the start of `leaves` is passed on, so `tree_height` alone decides how many bytes are
    // read; the span must hold 2^tree_height * 16 bytes.
    const tree_job job{root, auth_path, leaves.data(), leaf_idx, idx_offset, tree_addr};
    trees_from_leaves(ctx, {&job, 1}, tree_height);
}

void trees_from_leaves(const haraka::context &ctx, std::span<const tree_job> trees,
                       std::uint32_t tree_height) {
    assert(tree_height >= 1 && tree_height <= MAX_TREE_HEIGHT);
    // Half the size of the leaf level is enough: the first result written here has at most that
    // many nodes, and later levels are smaller.
    std::array<std::array<std::uint8_t, MAX_LEVEL_NODES * HASH_LEN>, MAX_BATCH_TREES> scratch;
    // The jobs of a level are hashed together and hold pointers to their addresses, so each node
    // needs an address of its own that lives until thash_many returns.
    std::array<hash_address, MAX_BATCH_NODES> addrs;
    std::array<hash::thash_job, MAX_BATCH_NODES> jobs;
    std::array<std::uint8_t *, MAX_BATCH_TREES> below;
    std::array<std::uint8_t *, MAX_BATCH_TREES> above;
    while (!trees.empty()) {
        const auto batch = trees.first(std::min(trees.size(), MAX_BATCH_TREES));
        trees = trees.subspan(batch.size());

        // Each level is hashed from one buffer into the other, so no node is
        // overwritten before every node of its level has been read.
        for (std::size_t t = 0; t < batch.size(); ++t) {
            below[t] = batch[t].leaves;
            above[t] = scratch[t].data();
            KELVARIS_FAULT_POINT(signing_path_node(*batch[t].addr,
                                                   batch[t].idx_offset >> tree_height, 0,
                                                   below[t] + batch[t].leaf_idx * HASH_LEN));
        }
        for (std::uint32_t height = 1; height <= tree_height; ++height) {
            const std::size_t nodes = std::size_t{1} << (tree_height - height);
            std::size_t n = 0;
            for (std::size_t t = 0; t < batch.size(); ++t) {
                const tree_job &tree = batch[t];
                // The sibling on the level below is taken before the buffers change roles. For
                // leaf 5 of a height-3 tree, the path becomes leaf 4, node 3 at height 1 and node
                // 0 at height 2.
                copy_node(tree.auth_path + (height - 1) * HASH_LEN,
                          below[t] + (((tree.leaf_idx >> (height - 1)) ^ 1) * HASH_LEN));
                for (std::size_t i = 0; i < nodes; ++i, ++n) {
                    addrs[n] = *tree.addr;
                    set_tree_height(&addrs[n], height);
                    set_tree_index(&addrs[n],
                                   static_cast<std::uint32_t>(i) + (tree.idx_offset >> height));
                    // Node i has children 2i and 2i + 1, which already lie side by side in
                    // `below`, so they serve as the 32-byte input without a copy.
                    jobs[n] = {above[t] + i * HASH_LEN, below[t] + 2 * i * HASH_LEN,
                               addrs[n].bytes};
                }
            }
            hash::thash_many(ctx, std::span(jobs).first(n), NODE_BLOCKS);
            // Swaps pointers, not nodes. Afterwards `below` holds the level just made, and after
            // the last level its first node is the root.
            std::swap(below, above);
            for (std::size_t t = 0; t < batch.size(); ++t) {
                KELVARIS_FAULT_POINT(signing_path_node(
                    *batch[t].addr, batch[t].idx_offset >> tree_height, height,
                    below[t] + (batch[t].leaf_idx >> height) * HASH_LEN));
            }
        }
        for (std::size_t t = 0; t < batch.size(); ++t) {
            copy_node(batch[t].root, below[t]);
            // Hashing used copies of the address, so the caller's one is brought to its final
            // state here, as if the root had been hashed with it.
            set_tree_height(batch[t].addr, tree_height);
            set_tree_index(batch[t].addr, batch[t].idx_offset >> tree_height);
        }
    }
}

void path_node_address(hash_address &out, const hash_address &tree_addr, std::uint32_t leaf_idx,
                       std::uint32_t idx_offset, std::uint32_t height) {
    // Written in place: the fields go into `out` after the copy, never read
    // back through a copy of a half-written address.
    out = tree_addr;
    // Leaf 5 with offset 64 at height 2 gives index 1 + 16 = 17.
    address_layout::put_tree_node(out, height, (leaf_idx >> height) + (idx_offset >> height));
}

// The addresses are already absorbed in the prepared states, so just the child nodes are supplied
// here. `nodes` must have been prepared for the same leaf indices, offsets and addresses as the
// jobs; a mismatch is not detected and gives another root.
void compute_roots_prepared(const haraka::context &ctx, std::span<const root_job> all,
                            std::uint32_t tree_height, const prepared_node *nodes) {
    while (!all.empty()) {
        const auto jobs = all.first(std::min(all.size(), MAX_ROOT_JOBS));
        all = all.subspan(jobs.size());
        std::array<std::array<std::uint8_t, NODE_BLOCKS * HASH_LEN>, MAX_ROOT_JOBS> pairs;
        std::array<std::array<std::uint8_t, HASH_LEN>, MAX_ROOT_JOBS> made;
        std::array<hash::thash_finish_job, MAX_ROOT_JOBS> hashes;
        for (std::uint32_t height = 1; height <= tree_height; ++height) {
            const bool top = height == tree_height;
            for (std::size_t t = 0; t < jobs.size(); ++t) {
                const std::uint8_t *node = height == 1 ? jobs[t].leaf : made[t].data();
                const std::uint8_t *sibling = jobs[t].auth_path + (height - 1) * HASH_LEN;
                // Bit height - 1 of the leaf index tells whether the node on the path is a right
                // child at the level below.
                const bool right = ((jobs[t].leaf_idx >> (height - 1)) & 1) != 0;
                copy_node(pairs[t].data(), right ? sibling : node);
                copy_node(pairs[t].data() + HASH_LEN, right ? node : sibling);
                // Job 2 at height 3 of a height-6 tree uses entry 2 * 6 + 3 - 1 = 14.
                const prepared_node &p = nodes[t * tree_height + height - 1];
                hashes[t] = {top ? jobs[t].root : made[t].data(), pairs[t].data(), p.state,
                             p.masks};
            }
            hash::thash_finish_many(ctx, std::span(hashes).first(jobs.size()), NODE_BLOCKS);
        }
        // These fields play no part in the hashes above; they are set so that the address ends as
        // compute_root leaves it.
        for (const root_job &job : jobs) {
            set_tree_height(job.addr, tree_height);
            set_tree_index(job.addr, (job.leaf_idx >> tree_height) + (job.idx_offset >> tree_height));
        }
        // `t` restarts at 0 in the next batch, so the base moves past the nodes this batch used.
        nodes += jobs.size() * tree_height;
    }
}

void compute_root_prepared(const haraka::context &ctx, std::uint8_t *root,
                           const std::uint8_t *leaf, std::uint32_t leaf_idx,
                           std::uint32_t idx_offset, const std::uint8_t *auth_path,
                           std::uint32_t tree_height, hash_address *addr,
                           const prepared_node *nodes) {
    const root_job job{root, leaf, leaf_idx, idx_offset, auth_path, addr};
    compute_roots_prepared(ctx, {&job, 1}, tree_height, nodes);
}

void compute_roots(const haraka::context &ctx, std::span<const root_job> all,
                   std::uint32_t tree_height) {
    while (!all.empty()) {
        const auto jobs = all.first(std::min(all.size(), MAX_ROOT_JOBS));
        all = all.subspan(jobs.size());

        // Per tree: the pair (left, right) hashed next, and the node made.
        std::array<std::array<std::uint8_t, NODE_BLOCKS * HASH_LEN>, MAX_ROOT_JOBS> pairs;
        std::array<std::array<std::uint8_t, HASH_LEN>, MAX_ROOT_JOBS> nodes;
        std::array<std::uint32_t, MAX_ROOT_JOBS> idx;
        std::array<std::uint32_t, MAX_ROOT_JOBS> offset;
        std::array<hash::thash_job, MAX_ROOT_JOBS> hashes;

        // Puts `node` and the path entry at `height` side by side, in the
        // order the index's lowest bit gives.
        const auto place = [&](std::size_t t, const std::uint8_t *node, std::uint32_t height) {
            const std::uint8_t *sibling = jobs[t].auth_path + height * HASH_LEN;
            // `idx[t]` must already be shifted to the level of `node`, which is why the main loop
            // calls this after the shift and the hash.
            const bool right = (idx[t] & 1) != 0;
            copy_node(pairs[t].data(), right ? sibling : node);
            copy_node(pairs[t].data() + HASH_LEN, right ? node : sibling);
        };

        for (std::size_t t = 0; t < jobs.size(); ++t) {
            idx[t] = jobs[t].leaf_idx;
            offset[t] = jobs[t].idx_offset;
            place(t, jobs[t].leaf, 0);
        }
        for (std::uint32_t height = 1; height <= tree_height; ++height) {
            const bool top = height == tree_height;
            for (std::size_t t = 0; t < jobs.size(); ++t) {
                idx[t] >>= 1;
                offset[t] >>= 1;
                // Written into the job's own address, to which the hash job then points. Jobs in
                // one batch therefore need distinct address objects, or the last index written
                // would apply to each job sharing it.
                set_tree_height(jobs[t].addr, height);
                set_tree_index(jobs[t].addr, idx[t] + offset[t]);
                hashes[t] = {top ? jobs[t].root : nodes[t].data(), pairs[t].data(),
                             jobs[t].addr->bytes};
            }
            hash::thash_many(ctx, std::span(hashes).first(jobs.size()), NODE_BLOCKS);
            // At the top the result went to `root`, and the path has no entry for that height, so
            // placing another pair would read past its end.
            if (!top) {
                for (std::size_t t = 0; t < jobs.size(); ++t) {
                    place(t, nodes[t].data(), height);
                }
            }
        }
    }
}

}  // namespace kelvaris::merkle
