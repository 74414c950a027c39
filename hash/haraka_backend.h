// The Haraka functions of every backend, on a caller's context, and the
// batched hashes the scheme's hot paths use. Internal to the library.
//
// Every backend computes the same bytes: the portable bitsliced core, AES-NI,
// VAES and 512-bit VAES on x86-64, and the ARMv8 AES instructions on arm64.
// A context (haraka_context.h) records the backend it was seeded for and
// that backend's entry of the backend table (haraka_table.h); every function
// here runs that entry's code with that context's constants. Nothing here
// writes state outside its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hash/haraka_context.h"
#include "hash/haraka_hw.h"
#include "hash/haraka_table.h"

namespace kelvaris::haraka {

// The portable (bitsliced) single hashes on a portable context's keys.
namespace portable {
void perm512(const portable_keys &k, std::uint8_t out[64], const std::uint8_t in[64]);
void hash512(const portable_keys &k, std::uint8_t out[32], const std::uint8_t in[64]);
void hash256(const portable_keys &k, std::uint8_t out[32], const std::uint8_t in[32]);
void hash256_sk(const portable_keys &k, std::uint8_t out[32], const std::uint8_t in[32]);
// The bitsliced tables of `k` from the bytes of `rc`.
void to_bitsliced_keys(portable_keys &k, const round_constants &rc, bool with_secret);
}  // namespace portable

// Single hashes.
inline void perm512(const context &c, std::uint8_t out[64], const std::uint8_t in[64]) {
    c.ops->perm512(c, out, in);
}
inline void hash512(const context &c, std::uint8_t out[32], const std::uint8_t in[64]) {
    c.ops->hash512(c, out, in);
}
inline void hash256(const context &c, std::uint8_t out[32], const std::uint8_t in[32]) {
    c.ops->hash256(c, out, in, false);
}
inline void hash256_sk(const context &c, std::uint8_t out[32], const std::uint8_t in[32]) {
    c.ops->hash256(c, out, in, true);
}

// Batches. Jobs are independent: a job's output may be its own input, but
// must not overlap another job's input or output.
// n in-place permutations of the contiguous 64-byte states at `states`.
inline void perm512_many(const context &c, std::uint8_t *states, std::size_t n) {
    c.ops->perm512_many(c, states, n);
}
// One-block tweakable hashes.
inline void thash1_many(const context &c, std::span<const thash1_job> jobs) {
    c.ops->thash1_many(c, jobs.data(), jobs.size());
}
// Secret values: the first 16 bytes of the secret-seed Haraka-256 of each
// address.
inline void prf_many(const context &c, std::span<const prf_job> jobs) {
    c.ops->prf_many(c, jobs.data(), jobs.size());
}
// WOTS+ chain walks (chain_job); with from_secret each value is first made
// as the secret value of its chain (the PRF of its address at hash field 0)
// and every job must start at position 0.
inline void chains_many(const context &c, std::span<const chain_job> jobs, bool from_secret) {
    c.ops->chains_many(c, jobs.data(), jobs.size(), from_secret);
}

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
