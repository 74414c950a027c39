// The scheme's keyed hashes on a caller's context. Internal to the library;
// the exported forms of hash_haraka.h and thash.h run these on the calling
// thread's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hash/haraka_context.h"
#include "hash/haraka_hw.h"

namespace kelvaris::hash {

// The secret value of the 32-byte address `addr`: the first 16 bytes of the
// secret-seed Haraka-256 of it.
void prf_addr(const haraka::context &ctx, std::uint8_t out[16], const std::uint8_t addr[32]);

// The randomizer R of a signature.
void gen_message_random(const haraka::context &ctx, std::uint8_t R[16],
                        const std::uint8_t sk_prf[16], const std::uint8_t optrand[16],
                        const std::uint8_t *m, unsigned long long mlen);

// The message digest split into the 25-byte FORS message, the tree number and
// the leaf number.
void hash_message(const haraka::context &ctx, std::uint8_t digest[25], std::uint64_t *tree,
                  std::uint32_t *leaf_idx, const std::uint8_t R[16], const std::uint8_t pk[32],
                  const std::uint8_t *m, unsigned long long mlen);

// The 34 digest bytes split as hash_message splits them: the 25-byte FORS
// message, the tree number and the leaf number.
void split_digest(const std::uint8_t *buf, std::uint8_t digest[25], std::uint64_t *tree,
                  std::uint32_t *leaf_idx);

// A tweakable-hash job: out = thash(in, blocks, addr).
using thash_job = haraka::thash1_job;

// The robust tweakable hash of `inblocks` 16-byte blocks under `addr`. Every
// input byte is read before the output is written.
void thash(const haraka::context &ctx, std::uint8_t out[16], const std::uint8_t *in,
           std::uint32_t inblocks, const std::uint8_t addr[32]);

// thash_many: the tweakable hash of every job, all with `inblocks` blocks, run
// side by side so the permutations of different jobs can share the AES
// units. Byte-identical to one thash call per job. A job's output may be its
// own input but must not overlap another job's input.
void thash_many(const haraka::context &ctx, std::span<const thash_job> jobs,
                std::uint32_t inblocks);

// A tweakable hash of several blocks whose address is known before its
// input: the sponge state after the address (which both of its sponges
// begin with) and the whole bitmask stream, made ahead, so that hashing the
// input later takes only the permutations that absorb it.
using thash_prepare_job = haraka::thash_prepare_job;
// Bytes of bitmask stream that a hash of `blocks` blocks takes.
constexpr std::size_t thash_mask_len(std::uint32_t blocks) {
    return (std::size_t{blocks} * 16 + 31) / 32 * 32;
}
// Prepares every job side by side. Jobs may have different block counts;
// those of equal (or similar) counts next to each other, longest first, are
// prepared together best.
void thash_prepare_many(const haraka::context &ctx, std::span<const thash_prepare_job> jobs);

// A prepared hash on its input: out = thash(in, blocks, addr), byte for
// byte, from the job's state and masks (left unchanged). Every input byte is
// read before the output is written.
using thash_finish_job = haraka::thash_finish_job;
// All jobs of `blocks` blocks; several jobs are permuted side by side, one
// alone on the shortest chain of permutations.
void thash_finish_many(const haraka::context &ctx, std::span<const thash_finish_job> jobs,
                       std::uint32_t blocks);
// One job through the sponge's absorb (absorb_blocks), on any backend.
void thash_finish_absorbed(const haraka::context &ctx, const thash_finish_job &job,
                           std::uint32_t blocks);

}  // namespace kelvaris::hash
