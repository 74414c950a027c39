// The portable batches' two builds. Internal to the library.
//
// The batches of the portable backend (perm512_many, thash1_many, prf_many)
// run row-sliced passes on 16-byte words, compiled for the baseline target.
// On x86-64 a second build of the same code on 32-byte words, compiled for
// AVX2, takes the whole passes of its width where the CPU has AVX2: the
// backend table has a portable entry for each (haraka_portable.cpp), and
// the registry picks one when the library is loaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash/haraka_context.h"
#include "hash/haraka_hw.h"

namespace kelvaris::haraka::portable {

// Whether the portable entry in use has the AVX2 batches.
bool batch_uses_avx2();
// Test hook: switches the portable entry to the AVX2 batches (true) or to
// the baseline ones (false) for contexts seeded from then on; returns false,
// changing nothing, when the AVX2 build is missing or the CPU lacks AVX2.
bool batch_use_avx2(bool on);

// The batches on 16-byte words, and (the _avx2 forms) whole passes on
// 32-byte words with the rest on 16-byte words; the latter only where the
// CPU has AVX2.
void perm512_many(const portable_keys &k, std::uint8_t *states, std::size_t n);
void thash1_many(const portable_keys &k, const thash1_job *jobs, std::size_t n);
void prf_many(const portable_keys &k, const prf_job *jobs, std::size_t n);
void perm512_many_avx2(const portable_keys &k, std::uint8_t *states, std::size_t n);
void thash1_many_avx2(const portable_keys &k, const thash1_job *jobs, std::size_t n);
void prf_many_avx2(const portable_keys &k, const prf_job *jobs, std::size_t n);
// The row-sliced keys of `k` from its bitsliced tables, on both word sizes
// where the CPU has AVX2.
void rowslice(portable_keys &k, bool with_secret);

// The AVX2 build (haraka_portable_batch_avx2.cpp), on the 32-byte row-sliced
// keys of a portable context. Nothing here may run on a CPU without AVX2.
namespace avx2 {
// States per pass of Haraka-512 and of Haraka-256: these take whole passes.
inline constexpr std::size_t PASS512 = 16;
inline constexpr std::size_t PASS256 = 32;

void perm512_many(const portable_keys &k, std::uint8_t *states, std::size_t n);
void thash1_many(const portable_keys &k, const thash1_job *jobs, std::size_t n);
void prf_many(const portable_keys &k, const prf_job *jobs, std::size_t n);
// Fills the 32-byte row-sliced keys of `k` from its bitsliced tables.
void rowslice(portable_keys &k, bool with_secret);
}  // namespace avx2

}  // namespace kelvaris::haraka::portable
