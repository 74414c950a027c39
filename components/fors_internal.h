// Steps of FORS shared with the tests. Internal to the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/params.h"
#include "components/address.h"
#include "components/merkle_internal.h"
#include "hash/haraka_context.h"
#include "hash/hash_internal.h"

namespace kelvaris::fors {

using leaf_indices = std::array<std::uint32_t, params::FORS_TREE_COUNT>;

// message_to_indices splits the 25-byte FORS message into one leaf number
// per tree: index t is bits 6t to 6t + 5 of the message read as a
// little-endian number.
void message_to_indices(leaf_indices &indices, const std::uint8_t *m);

// fors_gen_sk writes the secret value of the leaf named by `addr`.
void fors_gen_sk(const haraka::context &ctx, std::uint8_t *sk, const hash_address *addr);

// fors_sk_to_leaf writes the leaf value of the secret value `sk` under
// `addr`. `leaf` may be `sk`.
void fors_sk_to_leaf(const haraka::context &ctx, std::uint8_t *leaf, const std::uint8_t *sk,
                     const hash_address *addr);

// The part of the FORS signature that trees [first, first + count) make:
// their revealed secret values and authentication paths, at their places in
// the 3696-byte signature `sig`, and their roots at roots + 16 t.
void sign_trees(const haraka::context &ctx, std::uint8_t *sig, std::uint8_t *roots,
                const std::uint8_t *m, const hash_address *fors_addr, std::uint32_t first,
                std::uint32_t count);
// The FORS public key: the 33 roots compressed under the key pair's roots
// address.
void roots_to_pk(const haraka::context &ctx, std::uint8_t *pk, const std::uint8_t *roots,
                 const hash_address *fors_addr);

// fors_sign and fors_pk_from_sig of fors.h on a context.
void sign(const haraka::context &ctx, std::uint8_t *sig, std::uint8_t *pk, const std::uint8_t *m,
          const hash_address *fors_addr);
void pk_from_sig(const haraka::context &ctx, std::uint8_t *pk, const std::uint8_t *sig,
                 const std::uint8_t *m, const hash_address *fors_addr);

// The hashes of FORS verification whose addresses follow from the message
// alone, prepared ahead (hash::thash_prepare_job): every node on the way from
// each tree's revealed leaf to its root, and the compression of the roots.
struct prepared_verification {
    static constexpr std::size_t NODES = params::FORS_TREE_COUNT * params::FORS_TREE_HEIGHT;
    // Tree t's node at height h is nodes[t * FORS_TREE_HEIGHT + h - 1].
    std::array<merkle::prepared_node, NODES> nodes;
    alignas(64) std::array<std::uint8_t, 64> pk_state;
    std::array<std::uint8_t, hash::thash_mask_len(params::FORS_TREE_COUNT)> pk_masks;
    // The addresses the jobs point to.
    std::array<hash_address, NODES> node_addrs;
    hash_address roots_addr;
};
inline constexpr std::size_t PREPARE_JOBS = prepared_verification::NODES + 1;

// The preparation jobs of the FORS signature of `m` under `fors_addr`, into
// `jobs`; running them (hash::thash_prepare_many) fills `p`.
void prepare_jobs(prepared_verification &p, std::span<hash::thash_prepare_job, PREPARE_JOBS> jobs,
                  const std::uint8_t *m, const hash_address *fors_addr);

// pk_from_sig with the prepared hashes of prepare_jobs (same m and address).
void pk_from_sig_prepared(const haraka::context &ctx, std::uint8_t *pk, const std::uint8_t *sig,
                          const std::uint8_t *m, const hash_address *fors_addr,
                          const prepared_verification &p);

// fors_gen_leaf is the leaf generator of the FORS trees (a leaf_gen_fn): the
// leaf value of global leaf number `addr_idx` of the key pair named by
// `tree_addr`, on the calling thread's context.
void fors_gen_leaf(std::uint8_t *leaf, const std::uint8_t *sk_seed, const std::uint8_t *pub_seed,
                   std::uint32_t addr_idx, const hash_address *tree_addr);

}  // namespace kelvaris::fors
