// Choice of the Haraka implementation, and the batched hashes the scheme's hot
// paths use. Internal to the library.
//
// Three backends compute the same bytes: the portable bitsliced core, AES-NI
// and VAES. The best one the CPU supports is chosen once, when the library is
// loaded; the environment variable KELVARIS_HARAKA=portable (or aesni) asks
// for a slower one, and tests switch with use_backend.
//
// The hardware backends, and the portable batches, keep their own copy of the
// seeded round constants in the form they compute with. Whoever writes the
// bitsliced tables calls sync_round_keys() afterwards; seeding does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hash/haraka_hw.h"

namespace kelvaris::haraka {

enum class backend { portable, aesni, vaes };

// The backend in use.
backend active_backend();
// The fastest backend this CPU runs.
backend best_backend();
// Switches to `b`; returns false, changing nothing, when the CPU lacks it.
bool use_backend(backend b);
// Name of a backend: "portable", "aesni", "vaes".
const char *backend_name(backend b);

// Refreshes the hardware backends' and the portable batches' round keys from
// the bitsliced tables.
void sync_round_keys();

// The portable (bitsliced) single hashes, available whatever the backend.
namespace portable {
void perm512(std::uint8_t out[64], const std::uint8_t in[64]);
void hash512(std::uint8_t out[32], const std::uint8_t in[64]);
void hash256(std::uint8_t out[32], const std::uint8_t in[32]);
void hash256_sk(std::uint8_t out[32], const std::uint8_t in[32]);
// The batches below, many hashes per pass (haraka_portable_batch.cpp), and
// the refresh of their round keys from the bitsliced tables, which
// sync_round_keys() does.
void perm512_many(std::uint8_t *states, std::size_t n);
void thash1_many(std::span<const thash1_job> jobs);
void prf_many(std::span<const prf_job> jobs);
void refresh_round_keys();
}  // namespace portable

// Single hashes on the active backend.
void perm512(std::uint8_t out[64], const std::uint8_t in[64]);
void hash512(std::uint8_t out[32], const std::uint8_t in[64]);
void hash256(std::uint8_t out[32], const std::uint8_t in[32]);
void hash256_sk(std::uint8_t out[32], const std::uint8_t in[32]);

// Batches on the active backend. Jobs are independent: a job's output may be
// its own input, but must not overlap another job's input or output.
// n in-place permutations of the contiguous 64-byte states at `states`.
void perm512_many(std::uint8_t *states, std::size_t n);
// One-block tweakable hashes.
void thash1_many(std::span<const thash1_job> jobs);
// Secret values: the first 16 bytes of the secret-seed Haraka-256 of each
// address.
void prf_many(std::span<const prf_job> jobs);

}  // namespace kelvaris::haraka
