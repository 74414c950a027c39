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
// Both signing and verification step through the signature in strides of TREE_SIG_LEN, so the
// parts must fill it exactly, with no gap or tail.
static_assert(TREE_SIG_LEN * FORS_TREE_COUNT == FORS_SIG_LEN);
// message_to_indices reads FORS_TREE_HEIGHT bits for each tree without a bounds check; this keeps
// its last bit inside the message.
static_assert(FORS_TREE_COUNT * FORS_TREE_HEIGHT <= 8 * FORS_MSG_LEN);

// The tree and roots addresses of a FORS key pair: fresh addresses that
// take the layer, tree and key pair of the caller's address.
struct fors_addresses {
    hash_address tree{};
    hash_address roots{};

    // Both addresses start zeroed because copy_keypair_addr leaves the type, height and index
    // bytes of its output alone. Whatever the caller's address holds in those fields therefore
    // never reaches a FORS hash.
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
    // Tree 2, for example, starts at 128, so its leaf 5 is global leaf 133. The offset keeps
    // leaves of different trees from sharing an address under one key pair.
    return t * static_cast<std::uint32_t>(FORS_LEAVES);
}

// Points the tree address at leaf (t, idx): tree height 0.
void select_leaf(hash_address *tree_addr, std::uint32_t t, std::uint32_t idx) {
    // Both fields are written, so an address that last named an inner node can be reused.
    set_tree_height(tree_addr, 0);
    set_tree_index(tree_addr, idx + tree_offset(t));
}

using roots_buffer = std::array<std::uint8_t, FORS_TREE_COUNT * HASH_LEN>;

// Trees signed side by side: a third of them, so that their stack buffers
// stay moderate and the top levels still give batches of several nodes.
constexpr std::uint32_t TREES_PER_PASS = 11;
// A full signature thus takes three full passes. Only a call to sign_trees with another count can
// end in a shorter one.
static_assert(FORS_TREE_COUNT % TREES_PER_PASS == 0);

}  // namespace

// Takes FORS_TREE_HEIGHT consecutive bits per tree, lowest bit of each byte first, and the first
// bit read becomes the lowest bit of the index. With six bits per tree, tree 1 uses bits 6 and 7
// of m[0], then bits 0 to 3 of m[1]: m[0] = 0xC0 and m[1] = 0x01 give 1 + 2 + 4 = 7. Signer and
// verifier must agree on this order.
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

// The secret depends on the address alone for a given context, so the address must already name
// the leaf by its global number.
void fors_gen_sk(const haraka::context &ctx, std::uint8_t *sk, const hash_address *addr) {
    hash::prf_addr(ctx, sk, addr->bytes);
}

void fors_sk_to_leaf(const haraka::context &ctx, std::uint8_t *leaf, const std::uint8_t *sk,
                     const hash_address *addr) {
    hash::thash(ctx, leaf, sk, 1, addr->bytes);
}

// Both seeds are ignored: the keys come from the calling thread's context. `addr_idx` is the
// global leaf number, tree offset included, and the height stays 0 from the zeroed address. The
// secret value is written to `leaf` and then hashed in place, so it does not remain there.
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

// Signs trees `first` to `first + count - 1`. `sig` and `roots` point to the start of the whole
// buffers, not of the range, since they are indexed by absolute tree number; calls for disjoint
// ranges therefore write disjoint parts.
void sign_trees(const haraka::context &ctx, std::uint8_t *sig, std::uint8_t *roots,
                const std::uint8_t *m, const hash_address *fors_addr, std::uint32_t first,
                std::uint32_t count) {
    const fors_addresses addrs(fors_addr);
    leaf_indices indices;
    message_to_indices(indices, m);

    // TREES_PER_PASS trees at a time: their leaves side by side (the secret
    // values, then the leaves), then every level of all of them at once.
    std::array<hash_address, TREES_PER_PASS * FORS_LEAVES> leaf_addrs;
    std::array<std::uint8_t, TREES_PER_PASS * FORS_LEAVES * HASH_LEN> leaves;
    std::array<haraka::prf_job, TREES_PER_PASS * FORS_LEAVES> secrets;
    std::array<haraka::thash1_job, TREES_PER_PASS * FORS_LEAVES> hashes;
    std::array<hash_address, TREES_PER_PASS> tree_addrs;
    std::array<merkle::tree_job, TREES_PER_PASS> trees;
    for (std::uint32_t t0 = first; t0 < first + count; t0 += TREES_PER_PASS) {
        // For a count of 16 the passes take 11 and then 5 trees; only the first `n` jobs are run,
        // as later slots may be left over from the previous pass.
        const std::uint32_t nt = std::min<std::uint32_t>(TREES_PER_PASS, first + count - t0);
        const std::size_t n = std::size_t{nt} * FORS_LEAVES;
        for (std::uint32_t k = 0; k < nt; ++k) {
            for (std::uint32_t i = 0; i < FORS_LEAVES; ++i) {
                const std::size_t j = std::size_t{k} * FORS_LEAVES + i;
                leaf_addrs[j] = addrs.tree;
                select_leaf(&leaf_addrs[j], t0 + k, i);
                std::uint8_t *leaf = leaves.data() + j * HASH_LEN;
                // One slot serves as PRF output, hash input and hash output, so the two batches
                // must run in this order.
                secrets[j] = {leaf, leaf_addrs[j].bytes};
                hashes[j] = {leaf, leaf, leaf_addrs[j].bytes};
            }
        }
        haraka::prf_many(ctx, std::span(secrets).first(n));
        for (std::uint32_t k = 0; k < nt; ++k) {
            const std::uint32_t t = t0 + k;
            // The revealed secret value is the one of the selected leaf.
            std::uint8_t *part = sig + t * TREE_SIG_LEN;
            const std::size_t selected = std::size_t{k} * FORS_LEAVES + indices[t];
            // This copy has to happen between the two batches: before prf_many the slot holds no
            // secret, and after thash1_many the leaf has replaced it.
            std::copy_n(leaves.begin() + selected * HASH_LEN, HASH_LEN, part);
            tree_addrs[k] = leaf_addrs[selected];
            // The leaf index is local to the tree, while the offset carries the global numbering
            // used in node addresses. The path goes right behind the revealed secret.
            trees[k] = {roots + t * HASH_LEN, part + HASH_LEN,
                        leaves.data() + std::size_t{k} * FORS_LEAVES * HASH_LEN, indices[t],
                        tree_offset(t), &tree_addrs[k]};
        }
        haraka::thash1_many(ctx, std::span(hashes).first(n));
        merkle::trees_from_leaves(ctx, std::span(trees).first(nt), FORS_TREE_HEIGHT);
    }
}

// Needs the roots of all trees, back to back in tree order, so every sign_trees range must be
// finished first.
void roots_to_pk(const haraka::context &ctx, std::uint8_t *pk, const std::uint8_t *roots,
                 const hash_address *fors_addr) {
    const fors_addresses addrs(fors_addr);
    hash::thash(ctx, pk, roots, FORS_TREE_COUNT, addrs.roots.bytes);
}

void sign(const haraka::context &ctx, std::uint8_t *sig, std::uint8_t *pk, const std::uint8_t *m,
          const hash_address *fors_addr) {
    roots_buffer roots;
    sign_trees(ctx, sig, roots.data(), m, fors_addr, 0, FORS_TREE_COUNT);
    roots_to_pk(ctx, pk, roots.data(), fors_addr);
}

// Collects the hash preparations that depend only on addresses, which the message and key pair fix
// without the signature. The jobs point into `p`, so it must stay in place until they have run.
void prepare_jobs(prepared_verification &p, std::span<hash::thash_prepare_job, PREPARE_JOBS> jobs,
                  const std::uint8_t *m, const hash_address *fors_addr) {
    const fors_addresses addrs(fors_addr);
    leaf_indices indices;
    message_to_indices(indices, m);
    p.roots_addr = addrs.roots;
    jobs[0] = {p.roots_addr.bytes, FORS_TREE_COUNT, p.pk_state.data(), p.pk_masks.data()};
    for (std::uint32_t t = 0; t < FORS_TREE_COUNT; ++t) {
        for (std::uint32_t h = 1; h <= FORS_TREE_HEIGHT; ++h) {
            // Job 0 is the root compression, so nodes sit one further on: with six levels, tree 2
            // at height 3 gives j = 14 and job 15.
            const std::size_t j = std::size_t{t} * FORS_TREE_HEIGHT + h - 1;
            merkle::path_node_address(p.node_addrs[j], addrs.tree, indices[t], tree_offset(t), h);
            jobs[1 + j] = {p.node_addrs[j].bytes, 2, p.nodes[j].state, p.nodes[j].masks};
        }
    }
}

// `p` must come from prepare_jobs with the same `m` and `fors_addr`, with its jobs already run.
// Nothing is compared here: a wrong signature simply yields a different key, which the caller has
// to detect.
void pk_from_sig_prepared(const haraka::context &ctx, std::uint8_t *pk, const std::uint8_t *sig,
                          const std::uint8_t *m, const hash_address *fors_addr,
                          const prepared_verification &p) {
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
    // The leaves must exist before the climb, because each root job reads the slot its hash job
    // fills.
    haraka::thash1_many(ctx, hashes);
    merkle::compute_roots_prepared(ctx, roots_jobs, FORS_TREE_HEIGHT, p.nodes.data());
    const hash::thash_finish_job pk_job{pk, roots.data(), p.pk_state.data(), p.pk_masks.data()};
    hash::thash_finish_many(ctx, {&pk_job, 1}, FORS_TREE_COUNT);
}

void pk_from_sig(const haraka::context &ctx, std::uint8_t *pk, const std::uint8_t *sig,
                 const std::uint8_t *m, const hash_address *fors_addr) {
    prepared_verification p;
    std::array<hash::thash_prepare_job, PREPARE_JOBS> jobs;
    prepare_jobs(p, jobs, m, fors_addr);
    hash::thash_prepare_many(ctx, jobs);
    pk_from_sig_prepared(ctx, pk, sig, m, fors_addr, p);
}

}  // namespace kelvaris::fors

// The exported forms run on the calling thread's context.
extern "C" {

// The seed arguments are not read, so the thread's context must already hold the matching keys.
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
