// FORS few-time signatures.
#include "components/fors.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "components/fors_internal.h"
#include "components/merkle_internal.h"
#include "components/utils.h"
#include "common/params.h"
#include "hash/haraka_backend.h"
#include "hash/hash_internal.h"

namespace kelvaris::fors {

using params::FORS_LEAVES;
using params::FORS_MSG_LEN;
using params::FORS_SIG_LEN;
using params::FORS_TREE_COUNT;
using params::FORS_TREE_HEIGHT;
using params::HASH_LEN;

namespace {

constexpr std::size_t AUTH_PATH_LEN = FORS_TREE_HEIGHT * HASH_LEN;
// One tree's part of the signature: the revealed secret value, then its path.
constexpr std::size_t TREE_SIG_LEN = HASH_LEN + AUTH_PATH_LEN;
static_assert(TREE_SIG_LEN * FORS_TREE_COUNT == FORS_SIG_LEN);
static_assert(FORS_TREE_COUNT * FORS_TREE_HEIGHT <= 8 * FORS_MSG_LEN);

// The tree and roots addresses of a FORS key pair: fresh addresses that
// take the layer, tree and key pair of the caller's address.
struct fors_addresses {
    hash_address tree{};
    hash_address roots{};

    explicit fors_addresses(const hash_address *fors_addr) {
        copy_keypair_addr(&tree, fors_addr);
        set_type(&tree, ADDRESS_FORS_TREE);
        copy_keypair_addr(&roots, fors_addr);
        set_type(&roots, ADDRESS_FORS_ROOTS);
    }
};

// Index offset of tree t: its leaves carry the global leaf numbers
// t * 64 to t * 64 + 63.
constexpr std::uint32_t tree_offset(std::uint32_t t) {
    return t * static_cast<std::uint32_t>(FORS_LEAVES);
}

// Points the tree address at leaf (t, idx): tree height 0.
void select_leaf(hash_address *tree_addr, std::uint32_t t, std::uint32_t idx) {
    set_tree_height(tree_addr, 0);
    set_tree_index(tree_addr, idx + tree_offset(t));
}

using roots_buffer = std::array<std::uint8_t, FORS_TREE_COUNT * HASH_LEN>;

}  // namespace

void message_to_indices(leaf_indices &indices, const std::uint8_t *m) {
    for (std::size_t t = 0; t < FORS_TREE_COUNT; ++t) {
        std::uint32_t index = 0;
        for (std::size_t j = 0; j < FORS_TREE_HEIGHT; ++j) {
            const std::size_t bit = t * FORS_TREE_HEIGHT + j;
            index |= static_cast<std::uint32_t>((m[bit / 8] >> (bit % 8)) & 1) << j;
        }
        indices[t] = index;
    }
}

void fors_gen_sk(const haraka::context &ctx, std::uint8_t *sk, const hash_address *addr) {
    hash::prf_addr(ctx, sk, addr->bytes);
}

void fors_sk_to_leaf(const haraka::context &ctx, std::uint8_t *leaf, const std::uint8_t *sk,
                     const hash_address *addr) {
    hash::thash(ctx, leaf, sk, 1, addr->bytes);
}

void fors_gen_leaf(std::uint8_t *leaf, const std::uint8_t * /*sk_seed*/,
                   const std::uint8_t * /*pub_seed*/, std::uint32_t addr_idx,
                   const hash_address *tree_addr) {
    const haraka::context &ctx = haraka::thread_context();
    hash_address leaf_addr{};
    copy_keypair_addr(&leaf_addr, tree_addr);
    set_type(&leaf_addr, ADDRESS_FORS_TREE);
    set_tree_index(&leaf_addr, addr_idx);

    fors_gen_sk(ctx, leaf, &leaf_addr);
    fors_sk_to_leaf(ctx, leaf, leaf, &leaf_addr);
}

void sign(const haraka::context &ctx, std::uint8_t *sig, std::uint8_t *pk, const std::uint8_t *m,
          const hash_address *fors_addr) {
    fors_addresses addrs(fors_addr);
    leaf_indices indices;
    message_to_indices(indices, m);
    roots_buffer roots;
    const std::span<std::uint8_t, FORS_SIG_LEN> out(sig, FORS_SIG_LEN);

    // One tree at a time, its 64 leaves side by side: the secret values,
    // then the leaves, then the tree a level at a time.
    std::array<hash_address, FORS_LEAVES> leaf_addrs;
    std::array<std::uint8_t, FORS_LEAVES * HASH_LEN> leaves;
    std::array<haraka::prf_job, FORS_LEAVES> secrets;
    std::array<haraka::thash1_job, FORS_LEAVES> hashes;
    for (std::uint32_t t = 0; t < FORS_TREE_COUNT; ++t) {
        const auto part = out.subspan(t * TREE_SIG_LEN, TREE_SIG_LEN);
        for (std::uint32_t i = 0; i < FORS_LEAVES; ++i) {
            leaf_addrs[i] = addrs.tree;
            select_leaf(&leaf_addrs[i], t, i);
            std::uint8_t *leaf = leaves.data() + i * HASH_LEN;
            secrets[i] = {leaf, leaf_addrs[i].bytes};
            hashes[i] = {leaf, leaf, leaf_addrs[i].bytes};
        }
        haraka::prf_many(ctx, secrets);
        // The revealed secret value is the one of the selected leaf.
        std::copy_n(leaves.begin() + indices[t] * HASH_LEN, HASH_LEN, part.begin());
        haraka::thash1_many(ctx, hashes);
        addrs.tree = leaf_addrs[indices[t]];
        merkle::tree_from_leaves(ctx, roots.data() + t * HASH_LEN, part.subspan(HASH_LEN).data(),
                                 leaves, indices[t], tree_offset(t), FORS_TREE_HEIGHT,
                                 &addrs.tree);
    }
    hash::thash(ctx, pk, roots.data(), FORS_TREE_COUNT, addrs.roots.bytes);
}

void pk_from_sig(const haraka::context &ctx, std::uint8_t *pk, const std::uint8_t *sig,
                 const std::uint8_t *m, const hash_address *fors_addr) {
    fors_addresses addrs(fors_addr);
    leaf_indices indices;
    message_to_indices(indices, m);
    roots_buffer roots;
    const std::span<const std::uint8_t, FORS_SIG_LEN> in(sig, FORS_SIG_LEN);

    // Every tree's leaf, then every tree's root, side by side.
    std::array<hash_address, FORS_TREE_COUNT> tree_addrs;
    std::array<std::uint8_t, FORS_TREE_COUNT * HASH_LEN> leaves;
    std::array<haraka::thash1_job, FORS_TREE_COUNT> hashes;
    std::array<merkle::root_job, FORS_TREE_COUNT> roots_jobs;
    for (std::uint32_t t = 0; t < FORS_TREE_COUNT; ++t) {
        const auto part = in.subspan(t * TREE_SIG_LEN, TREE_SIG_LEN);
        tree_addrs[t] = addrs.tree;
        select_leaf(&tree_addrs[t], t, indices[t]);
        std::uint8_t *leaf = leaves.data() + t * HASH_LEN;
        hashes[t] = {leaf, part.data(), tree_addrs[t].bytes};
        roots_jobs[t] = {roots.data() + t * HASH_LEN, leaf, indices[t], tree_offset(t),
                         part.subspan(HASH_LEN).data(), &tree_addrs[t]};
    }
    haraka::thash1_many(ctx, hashes);
    merkle::compute_roots(ctx, roots_jobs, FORS_TREE_HEIGHT);
    hash::thash(ctx, pk, roots.data(), FORS_TREE_COUNT, addrs.roots.bytes);
}

}  // namespace kelvaris::fors

// The exported forms run on the calling thread's context.
extern "C" {

void fors_sign(std::uint8_t *sig, std::uint8_t *pk, const std::uint8_t *m,
               const std::uint8_t * /*sk_seed*/, const std::uint8_t * /*pub_seed*/,
               const hash_address *fors_addr) {
    kelvaris::fors::sign(kelvaris::haraka::thread_context(), sig, pk, m, fors_addr);
}

void fors_pk_from_sig(std::uint8_t *pk, const std::uint8_t *sig, const std::uint8_t *m,
                      const std::uint8_t * /*pub_seed*/, const hash_address *fors_addr) {
    kelvaris::fors::pk_from_sig(kelvaris::haraka::thread_context(), pk, sig, m, fors_addr);
}

}  // extern "C"
