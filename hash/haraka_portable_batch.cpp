// Batched Haraka on the portable core: perm512_many, thash1_many and
// prf_many of the portable backend.
//
// The jobs of a batch run side by side in row-sliced passes
// (haraka_rowslice.h): one pass on 16-byte words permutes 8 Haraka-512 or 16
// Haraka-256 states (haraka_portable_batch.inc). Where the CPU has AVX2, the
// build of the same code on 32-byte words (haraka_portable_batch_avx2.cpp)
// runs instead.
//
// The passes take their round keys row-sliced, converted from the seeded
// bitsliced tables by refresh_round_keys(), which sync_round_keys() calls.
#include "hash/haraka_portable_batch.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string.h>  // explicit_bzero

#include "hash/aes_bitslice.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_internal.h"
#include "hash/haraka_rowslice.h"

#ifndef KELVARIS_HAVE_AVX2_BATCH
#define KELVARIS_HAVE_AVX2_BATCH 0
#endif

namespace kelvaris::haraka::portable {
namespace {

#include "hash/haraka_portable_batch.inc"

using narrow = batch<u16x8, 4, 5>;
narrow::round_keys g_keys;

bool cpu_has_avx2() {
#if KELVARIS_HAVE_AVX2_BATCH
  __builtin_cpu_init();  // may run before the constructors that would do it
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

const bool g_avx2_available = cpu_has_avx2();
bool g_avx2 = g_avx2_available;

}  // namespace

void refresh_round_keys() {
  narrow::refresh(g_keys);
#if KELVARIS_HAVE_AVX2_BATCH
  if (g_avx2_available) {
    avx2::refresh_round_keys();
  }
#endif
}

namespace {
// The tables are all zero when the library is loaded; their keys are not.
[[maybe_unused]] const bool g_keys_loaded = (refresh_round_keys(), true);
}  // namespace

bool batch_uses_avx2() { return g_avx2; }

bool batch_use_avx2(bool on) {
  if (on && !g_avx2_available) {
    return false;
  }
  g_avx2 = on;
  return true;
}

// With AVX2 in use, the AVX2 build takes whole passes of its width and the
// baseline build the jobs left over.
void perm512_many(std::uint8_t *states, std::size_t n) {
#if KELVARIS_HAVE_AVX2_BATCH
  if (g_avx2) {
    const std::size_t wide = n - n % avx2::PASS512;
    avx2::perm512_many(states, wide);
    states += 64 * wide;
    n -= wide;
  }
#endif
  narrow::perm512_many(g_keys, states, n);
}

void thash1_many(std::span<const thash1_job> jobs) {
#if KELVARIS_HAVE_AVX2_BATCH
  if (g_avx2) {
    const std::size_t wide = jobs.size() - jobs.size() % avx2::PASS512;
    avx2::thash1_many(jobs.data(), wide);
    jobs = jobs.subspan(wide);
  }
#endif
  narrow::thash1_many(g_keys, jobs.data(), jobs.size());
}

void prf_many(std::span<const prf_job> jobs) {
#if KELVARIS_HAVE_AVX2_BATCH
  if (g_avx2) {
    const std::size_t wide = jobs.size() - jobs.size() % avx2::PASS256;
    avx2::prf_many(jobs.data(), wide);
    jobs = jobs.subspan(wide);
  }
#endif
  narrow::prf_many(g_keys, jobs.data(), jobs.size());
}

}  // namespace kelvaris::haraka::portable
