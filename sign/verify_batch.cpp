// Many verifications at once.
//
// One verification waits at every step for the one before: the digest, the
// FORS roots, then per layer the WOTS+ chains, their compression and the
// three Merkle nodes, each needing the root below. Alone it cannot keep a
// core's AES units busy. Eight verifications side by side can: each step is
// taken for all of them in one batch of hashes, each hash on its own key's
// constants (hash/haraka_keyed.h), and the batch is wide enough to fill the
// units whatever their latency.
//
// Each group of eight keeps its whole working state on the stack (a thread
// needs about 160 KB of stack for it); nothing is allocated and nothing outside the call is
// written but the answers. The answers are crypto_sign_verify's, bit for
// bit: the same hashes on the same inputs in the same order per signature,
// and the same final comparison.
//
// A large batch is spread over cores: its groups are handed out one at a
// time to runners on the process's worker pool (parallel_pool.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/params.h"
#include "components/address.h"
#include "components/fors_internal.h"
#include "components/wots_internal.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_keyed.h"
#include "sign/api.h"
#include "sign/parallel_pool.h"
#include "sign/sign_internal.h"
#include "sign/verify_internal.h"

namespace {

using namespace kelvaris::params;
namespace haraka = kelvaris::haraka;
using haraka::backend;
using haraka::keyed_job;
using haraka::round_constants;
using kelvaris::batch::batch_item;
using kelvaris::batch::batch_items;
using kelvaris::sign::layer_offset;
using kelvaris::sign::position;

constexpr std::size_t GROUP = kelvaris::batch::BATCH_GROUP;
constexpr std::size_t FORS_NODES = GROUP * FORS_TREE_COUNT;
constexpr std::size_t TREE_SIG_LEN = (FORS_TREE_HEIGHT + 1) * HASH_LEN;
constexpr std::uint32_t NODE_BLOCKS = 2;
constexpr std::uint32_t CHAIN_END = WINTERNITZ_W - 1;

using hash_value = std::array<std::uint8_t, HASH_LEN>;

// Whether crypto_sign_verify could read the item at all: a signature of the
// right length, a key, and a message wherever it has bytes.
bool readable(const batch_item &it) {
    return it.siglen == SIGNATURE_LEN && it.sig != nullptr && it.pk != nullptr &&
           (it.m != nullptr || it.mlen == 0);
}

// One signature of a group.
struct member {
    std::size_t index;
    batch_item item;
    haraka::digest_keys keys;
    std::array<std::uint8_t, FORS_MSG_LEN> fors_msg;
    position pos;
    hash_value root;
};

// Trees climbed side by side from a leaf to the root along its path: per
// tree the node (the leaf, replaced by each level's node and at last the
// root), the path, the leaf's index and index offset, and its address.
struct climb {
    std::uint8_t *node;
    const std::uint8_t *path;
    std::uint32_t idx;
    std::uint32_t offset;
    hash_address *addr;
    const round_constants *k;
};

void climb_trees(backend b, std::span<climb> trees, std::uint32_t height) {
    std::array<std::array<std::uint8_t, NODE_BLOCKS * HASH_LEN>, FORS_NODES> pairs;
    std::array<keyed_job, FORS_NODES> jobs;
    for (std::uint32_t h = 1; h <= height; ++h) {
        for (std::size_t t = 0; t < trees.size(); ++t) {
            climb &c = trees[t];
            // The node and its sibling in tree order, by the index's lowest bit.
            const std::uint8_t *sibling = c.path + (h - 1) * HASH_LEN;
            const bool right = (c.idx & 1) != 0;
            std::memcpy(pairs[t].data(), right ? sibling : c.node, HASH_LEN);
            std::memcpy(pairs[t].data() + HASH_LEN, right ? c.node : sibling, HASH_LEN);
            c.idx >>= 1;
            c.offset >>= 1;
            set_tree_height(c.addr, h);
            set_tree_index(c.addr, c.idx + c.offset);
            jobs[t] = {c.node, pairs[t].data(), c.addr->bytes, c.k};
        }
        haraka::keyed_thash_many(b, std::span(jobs).first(trees.size()), NODE_BLOCKS);
    }
}

hash_address typed(std::uint32_t type) {
    hash_address a{};
    set_type(&a, type);
    return a;
}

// The FORS public key of every member, into its root.
void fors_keys(backend b, std::span<member> g) {
    std::array<std::array<std::uint8_t, FORS_TREE_COUNT * HASH_LEN>, GROUP> roots;
    std::array<hash_address, FORS_NODES> addrs;
    std::array<hash_address, GROUP> roots_addrs;
    std::array<keyed_job, FORS_NODES> leaves;
    std::array<climb, FORS_NODES> trees;
    std::array<keyed_job, GROUP> compress;
    std::size_t n = 0;
    for (std::size_t s = 0; s < g.size(); ++s) {
        member &mb = g[s];
        const hash_address fors_addr = kelvaris::sign::fors_address(mb.pos);
        hash_address tree{};
        copy_keypair_addr(&tree, &fors_addr);
        set_type(&tree, ADDRESS_FORS_TREE);
        roots_addrs[s] = hash_address{};
        copy_keypair_addr(&roots_addrs[s], &fors_addr);
        set_type(&roots_addrs[s], ADDRESS_FORS_ROOTS);
        kelvaris::fors::leaf_indices indices;
        kelvaris::fors::message_to_indices(indices, mb.fors_msg.data());
        const std::uint8_t *part = mb.item.sig + kelvaris::sign::FORS_OFFSET;
        for (std::uint32_t t = 0; t < FORS_TREE_COUNT; ++t, ++n) {
            const std::uint32_t offset = t * static_cast<std::uint32_t>(FORS_LEAVES);
            addrs[n] = tree;
            set_tree_height(&addrs[n], 0);
            set_tree_index(&addrs[n], indices[t] + offset);
            std::uint8_t *node = roots[s].data() + t * HASH_LEN;
            const std::uint8_t *tree_sig = part + t * TREE_SIG_LEN;
            leaves[n] = {node, tree_sig, addrs[n].bytes, &mb.keys.rc};
            trees[n] = {node, tree_sig + HASH_LEN, indices[t], offset, &addrs[n], &mb.keys.rc};
        }
        compress[s] = {mb.root.data(), roots[s].data(), roots_addrs[s].bytes, &mb.keys.rc};
    }
    haraka::keyed_thash1_many(b, std::span(leaves).first(n));
    climb_trees(b, std::span(trees).first(n), FORS_TREE_HEIGHT);
    haraka::keyed_thash_many(b, std::span(compress).first(g.size()), FORS_TREE_COUNT);
}

// Every hypertree layer of every member, from the FORS keys in their roots
// to the recomputed top roots.
void hypertree_roots(backend b, std::span<member> g) {
    std::array<std::array<std::uint8_t, WOTS_SIG_LEN>, GROUP> values;
    std::array<std::array<hash_address, WOTS_CHAINS>, GROUP> chain_addrs;
    std::array<std::array<haraka::chain_job, WOTS_CHAINS>, GROUP> walks;
    std::array<haraka::keyed_walks, GROUP> walk_sets;
    std::array<hash_address, GROUP> pk_addrs;
    std::array<hash_address, GROUP> tree_addrs;
    std::array<keyed_job, GROUP> compress;
    std::array<climb, GROUP> trees;
    for (std::uint32_t layer = 0; layer < HYPERTREE_LAYERS; ++layer) {
        for (std::size_t s = 0; s < g.size(); ++s) {
            member &mb = g[s];
            hash_address &tree_addr = tree_addrs[s];
            tree_addr = typed(ADDRESS_TREE);
            set_layer_addr(&tree_addr, layer);
            set_tree_addr(&tree_addr, mb.pos.tree);
            hash_address wots_addr = typed(ADDRESS_WOTS_HASH);
            copy_subtree_addr(&wots_addr, &tree_addr);
            set_keypair_addr(&wots_addr, mb.pos.leaf);
            pk_addrs[s] = typed(ADDRESS_WOTS_PK);
            copy_keypair_addr(&pk_addrs[s], &wots_addr);

            const std::uint8_t *layer_sig = mb.item.sig + layer_offset(layer);
            std::memcpy(values[s].data(), layer_sig, WOTS_SIG_LEN);
            // The chain positions come from the root below: public.
            kelvaris::wots::chain_positions lengths;
            kelvaris::wots::chain_lengths(lengths, mb.root.data());
            for (std::uint32_t i = 0; i < WOTS_CHAINS; ++i) {
                chain_addrs[s][i] = wots_addr;
                set_chain_addr(&chain_addrs[s][i], i);
                walks[s][i] = {values[s].data() + i * HASH_LEN, chain_addrs[s][i].bytes,
                               static_cast<std::uint8_t>(lengths[i]),
                               static_cast<std::uint8_t>(CHAIN_END), 0, nullptr};
            }
            walk_sets[s] = {&mb.keys.rc, walks[s].data(), WOTS_CHAINS};
            compress[s] = {mb.root.data(), values[s].data(), pk_addrs[s].bytes, &mb.keys.rc};
            trees[s] = {mb.root.data(), layer_sig + WOTS_SIG_LEN, mb.pos.leaf, 0, &tree_addr,
                        &mb.keys.rc};
        }
        haraka::keyed_walks_many(b, std::span(walk_sets).first(g.size()));
        haraka::keyed_thash_many(b, std::span(compress).first(g.size()), WOTS_CHAINS);
        climb_trees(b, std::span(trees).first(g.size()), SUBTREE_HEIGHT);
        for (member &mb : g) {
            mb.pos.go_up();
        }
    }
}

// Verifies the readable members of a group and puts their answers.
void verify_group(backend b, std::span<member> g, const batch_items &items) {
    std::array<round_constants *, GROUP> constants;
    std::array<const std::uint8_t *, GROUP> seeds;
    for (std::size_t s = 0; s < g.size(); ++s) {
        constants[s] = &g[s].keys.rc;
        seeds[s] = g[s].item.pk;
    }
    haraka::seed_public_constants(b, std::span(constants).first(g.size()),
                                  std::span(seeds).first(g.size()));
    for (member &mb : g) {
        haraka::digest_keys_from(mb.keys, b, mb.keys.rc);
        haraka::digest_sponge sponge;
        haraka::digest_start(sponge, mb.keys, mb.item.sig, mb.item.pk);
        haraka::digest_absorb(sponge, mb.keys, mb.item.m, mb.item.mlen);
        haraka::digest_finish(sponge, mb.keys, mb.fors_msg.data(), &mb.pos.tree, &mb.pos.leaf);
    }
    fors_keys(b, g);
    hypertree_roots(b, g);
    for (const member &mb : g) {
        items.put(mb.index, kelvaris::sign::root_status(mb.root.data(), mb.item.pk) == 0);
    }
}

// Items [begin, end) on the calling thread.
void verify_range(const batch_items &items, std::size_t begin, std::size_t end) {
    const backend b = haraka::active_backend();
    if (!haraka::keyed_supported(b)) {
        // The bitsliced core has no keyed batches: one verification after
        // the other.
        for (std::size_t i = begin; i < end; ++i) {
            const batch_item it = items.get(i);
            items.put(i, readable(it) && crypto_sign_verify(it.sig, it.siglen, it.m, it.mlen,
                                                            it.pk) == 0);
        }
        return;
    }
    std::array<member, GROUP> g;
    std::size_t n = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const batch_item it = items.get(i);
        if (!readable(it)) {
            items.put(i, false);
            continue;
        }
        g[n].index = i;
        g[n].item = it;
        if (++n == GROUP) {
            verify_group(b, g, items);
            n = 0;
        }
    }
    if (n > 0) {
        verify_group(b, std::span(g).first(n), items);
    }
}

// The groups of a batch handed out to the runners of a parallel call.
struct shared_batch {
    const batch_items *items;
    std::size_t size;
    std::atomic<std::size_t> next_group{0};
};

void run_groups(void *arg) {
    auto &sb = *static_cast<shared_batch *>(arg);
    for (;;) {
        const std::size_t grp = sb.next_group.fetch_add(1, std::memory_order_relaxed);
        const std::size_t begin = grp * GROUP;
        if (begin >= sb.size) {
            return;
        }
        verify_range(*sb.items, begin, std::min(sb.size, begin + GROUP));
    }
}

// The C arrays of kelvaris_verify_batch.
class array_items final : public batch_items {
public:
    array_items(std::size_t count, const unsigned char *const *sig,
                const unsigned long long *siglen, const unsigned char *const *m,
                const unsigned long long *mlen, const unsigned char *const *pk, int *result)
        : count_(count), sig_(sig), siglen_(siglen), m_(m), mlen_(mlen), pk_(pk),
          result_(result) {}
    std::size_t size() const override { return count_; }
    batch_item get(std::size_t i) const override {
        return {sig_[i], siglen_[i], m_[i], mlen_[i], pk_[i]};
    }
    void put(std::size_t i, bool valid) const override { result_[i] = valid ? 0 : -1; }

private:
    std::size_t count_;
    const unsigned char *const *sig_;
    const unsigned long long *siglen_;
    const unsigned char *const *m_;
    const unsigned long long *mlen_;
    const unsigned char *const *pk_;
    int *result_;
};

int verify_arrays(std::size_t count, const unsigned char *const sig[],
                  const unsigned long long siglen[], const unsigned char *const m[],
                  const unsigned long long mlen[], const unsigned char *const pk[], int result[],
                  unsigned threads) {
    if (count == 0) {
        return 0;
    }
    if (sig == nullptr || siglen == nullptr || m == nullptr || mlen == nullptr || pk == nullptr ||
        result == nullptr) {
        return -1;
    }
    kelvaris::batch::verify_batch(array_items(count, sig, siglen, m, mlen, pk, result), threads);
    return 0;
}

}  // namespace

namespace kelvaris::batch {

void verify_batch(const batch_items &items, unsigned threads) {
    const std::size_t size = items.size();
    const std::size_t groups = (size + GROUP - 1) / GROUP;
    const unsigned usable = kelvaris::sign::pool::usable_threads();
    unsigned want = threads == 0 || threads > usable ? usable : threads;
    want = static_cast<unsigned>(std::min<std::size_t>(want, groups));
    if (want <= 1) {
        verify_range(items, 0, size);
        return;
    }
    shared_batch sb{&items, size};
    try {
        kelvaris::sign::pool::run(want, run_groups, &sb);
    } catch (...) {
        // The pool could not take the work, and no runner is left running:
        // the groups not yet taken are verified here. A group taken by a
        // runner has been finished by it.
        run_groups(&sb);
    }
}

}  // namespace kelvaris::batch

extern "C" {

int kelvaris_verify_batch(size_t count, const unsigned char *const sig[],
                          const unsigned long long siglen[], const unsigned char *const m[],
                          const unsigned long long mlen[], const unsigned char *const pk[],
                          int result[]) {
    return verify_arrays(count, sig, siglen, m, mlen, pk, result, 1);
}

int kelvaris_verify_batch_parallel(size_t count, const unsigned char *const sig[],
                                   const unsigned long long siglen[],
                                   const unsigned char *const m[], const unsigned long long mlen[],
                                   const unsigned char *const pk[], int result[],
                                   unsigned threads) {
    return verify_arrays(count, sig, siglen, m, mlen, pk, result, threads);
}

}  // extern "C"
