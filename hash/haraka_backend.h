// The Haraka functions of every backend, on a caller's context, and the
// batched hashes the scheme's hot paths use. Internal to the library.
//
// Three backends compute the same bytes: the portable bitsliced core, AES-NI
// and VAES. A context (haraka_context.h) records the backend it was seeded
// for, and every function here runs on that backend with that context's
// constants; nothing here writes state outside its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hash/haraka_context.h"
#include "hash/haraka_hw.h"

namespace kelvaris::haraka {

// The portable (bitsliced) single hashes on a portable context's keys.
namespace portable {
void perm512(const portable_keys &k, std::uint8_t out[64], const std::uint8_t in[64]);
void hash512(const portable_keys &k, std::uint8_t out[32], const std::uint8_t in[64]);
void hash256(const portable_keys &k, std::uint8_t out[32], const std::uint8_t in[32]);
void hash256_sk(const portable_keys &k, std::uint8_t out[32], const std::uint8_t in[32]);
// The batches below, many hashes per pass (haraka_portable_batch.cpp), and
// the conversion of the bitsliced tables of `k` into their row-sliced forms.
void perm512_many(const portable_keys &k, std::uint8_t *states, std::size_t n);
void thash1_many(const portable_keys &k, std::span<const thash1_job> jobs);
void prf_many(const portable_keys &k, std::span<const prf_job> jobs);
void rowslice(portable_keys &k, bool with_secret);
}  // namespace portable

// Single hashes.
void perm512(const context &c, std::uint8_t out[64], const std::uint8_t in[64]);
void hash512(const context &c, std::uint8_t out[32], const std::uint8_t in[64]);
void hash256(const context &c, std::uint8_t out[32], const std::uint8_t in[32]);
void hash256_sk(const context &c, std::uint8_t out[32], const std::uint8_t in[32]);

// Batches. Jobs are independent: a job's output may be its own input, but
// must not overlap another job's input or output.
// n in-place permutations of the contiguous 64-byte states at `states`.
void perm512_many(const context &c, std::uint8_t *states, std::size_t n);
// One-block tweakable hashes.
void thash1_many(const context &c, std::span<const thash1_job> jobs);
// Secret values: the first 16 bytes of the secret-seed Haraka-256 of each
// address.
void prf_many(const context &c, std::span<const prf_job> jobs);
// WOTS+ chain walks (chain_job); with from_secret each value is first made
// as the secret value of its chain (the PRF of its address at hash field 0)
// and every job must start at position 0.
void chains_many(const context &c, std::span<const chain_job> jobs, bool from_secret);

// The Haraka-S sponge (incremental state as haraka_S_inc_state); the
// incremental init and finalize touch no constants and are the exported ones.
void haraka_S(const context &c, std::uint8_t *out, unsigned long long outlen,
              const std::uint8_t *in, unsigned long long inlen);
// XORs `blocks` whole 32-byte blocks of `m` into the rate of the 64-byte
// sponge state `s`, permuting after each; on a hardware backend the state
// stays in registers from the first block to the last.
void absorb_blocks(const context &c, std::uint8_t *s, const std::uint8_t *m,
                   unsigned long long blocks);

// Two sponges of the same lengths at once, out_a from in_a and out_b from
// in_b, each byte for byte what haraka_S gives; the two permute side by side.
void haraka_S_two(const context &c, std::uint8_t *out_a, std::uint8_t *out_b,
                  unsigned long long outlen, const std::uint8_t *in_a, const std::uint8_t *in_b,
                  unsigned long long inlen);
void haraka_S_inc_absorb(const context &c, std::uint8_t *s_inc, const std::uint8_t *m,
                         unsigned long long mlen);
void haraka_S_inc_squeeze(const context &c, std::uint8_t *out, unsigned long long outlen,
                          std::uint8_t *s_inc);

}  // namespace kelvaris::haraka
