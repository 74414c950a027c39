// Batched Haraka on the portable core: perm512_many, thash1_many and
// prf_many of the portable backend.
//
// The jobs of a batch run side by side in row-sliced passes
// (haraka_rowslice.h): one pass on 16-byte words permutes 8 Haraka-512 or 16
// Haraka-256 states (haraka_portable_batch.inc). Where the CPU has AVX2, the
// build of the same code on 32-byte words (haraka_portable_batch_avx2.cpp)
// runs instead.
//
// The passes take their round keys row-sliced, from the portable context
// they run on (rowslice() converts a context's bitsliced tables).
#include "hash/haraka_portable_batch.h"

#include <array>
#include <atomic>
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

narrow::round_keys keys_of(const portable_keys &k) {
  return {k.row512, k.row256, k.row256_sk, k};
}

bool cpu_has_avx2() {
#if KELVARIS_HAVE_AVX2_BATCH
  __builtin_cpu_init();  // may run before the constructors that would do it
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

const bool g_avx2_available = cpu_has_avx2();
// Chosen once at load; only the test hook batch_use_avx2 changes it.
std::atomic<bool> g_avx2{g_avx2_available};

bool avx2_in_use() { return g_avx2.load(std::memory_order_relaxed); }

}  // namespace

void rowslice(portable_keys &k, bool with_secret) {
  narrow::rowslice(k, k.row512, k.row256, k.row256_sk, with_secret);
#if KELVARIS_HAVE_AVX2_BATCH
  if (g_avx2_available) {
    avx2::rowslice(k, with_secret);
  }
#endif
}

bool batch_uses_avx2() { return avx2_in_use(); }

bool batch_use_avx2(bool on) {
  if (on && !g_avx2_available) {
    return false;
  }
  g_avx2.store(on, std::memory_order_relaxed);
  return true;
}

// With AVX2 in use, the AVX2 build takes whole passes of its width and the
// baseline build the jobs left over.
void perm512_many(const portable_keys &k, std::uint8_t *states, std::size_t n) {
#if KELVARIS_HAVE_AVX2_BATCH
  if (avx2_in_use()) {
    const std::size_t wide = n - n % avx2::PASS512;
    avx2::perm512_many(k, states, wide);
    states += 64 * wide;
    n -= wide;
  }
#endif
  narrow::perm512_many(keys_of(k), states, n);
}

void thash1_many(const portable_keys &k, std::span<const thash1_job> jobs) {
#if KELVARIS_HAVE_AVX2_BATCH
  if (avx2_in_use()) {
    const std::size_t wide = jobs.size() - jobs.size() % avx2::PASS512;
    avx2::thash1_many(k, jobs.data(), wide);
    jobs = jobs.subspan(wide);
  }
#endif
  narrow::thash1_many(keys_of(k), jobs.data(), jobs.size());
}

void prf_many(const portable_keys &k, std::span<const prf_job> jobs) {
#if KELVARIS_HAVE_AVX2_BATCH
  if (avx2_in_use()) {
    const std::size_t wide = jobs.size() - jobs.size() % avx2::PASS256;
    avx2::prf_many(k, jobs.data(), wide);
    jobs = jobs.subspan(wide);
  }
#endif
  narrow::prf_many(keys_of(k), jobs.data(), jobs.size());
}

}  // namespace kelvaris::haraka::portable
