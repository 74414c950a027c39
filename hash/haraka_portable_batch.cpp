// Batched Haraka on the portable core: perm512_many, thash1_many and
// prf_many of the portable backend.
//
// The jobs of a batch run side by side in row-sliced passes
// (haraka_rowslice.h): one pass on 16-byte words permutes 8 Haraka-512 or 16
// Haraka-256 states (haraka_portable_batch.inc). Where the CPU has AVX2, the
// build of the same code on 32-byte words (haraka_portable_batch_avx2.cpp)
// takes the whole passes of its width (the _avx2 forms).
//
// The passes take their round keys row-sliced, from the portable context
// they run on (rowslice() converts a context's bitsliced tables).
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
#include "hash/haraka_table.h"

namespace kelvaris::haraka::portable {
namespace {

#include "hash/haraka_portable_batch.inc"

using narrow = batch<u16x8, 4, 5>;

narrow::round_keys keys_of(const portable_keys &k) {
  return {k.row512, k.row256, k.row256_sk, k};
}

}  // namespace

void rowslice(portable_keys &k, bool with_secret) {
  narrow::rowslice(k, k.row512, k.row256, k.row256_sk, with_secret);
#if KELVARIS_X86_BACKENDS
  if ((cpu_features() & cpu::AVX2) != 0) {
    avx2::rowslice(k, with_secret);
  }
#endif
}

void perm512_many(const portable_keys &k, std::uint8_t *states, std::size_t n) {
  narrow::perm512_many(keys_of(k), states, n);
}

void thash1_many(const portable_keys &k, const thash1_job *jobs, std::size_t n) {
  narrow::thash1_many(keys_of(k), jobs, n);
}

void prf_many(const portable_keys &k, const prf_job *jobs, std::size_t n) {
  narrow::prf_many(keys_of(k), jobs, n);
}

#if KELVARIS_X86_BACKENDS
void perm512_many_avx2(const portable_keys &k, std::uint8_t *states, std::size_t n) {
  const std::size_t wide = n - n % avx2::PASS512;
  avx2::perm512_many(k, states, wide);
  narrow::perm512_many(keys_of(k), states + 64 * wide, n - wide);
}

void thash1_many_avx2(const portable_keys &k, const thash1_job *jobs, std::size_t n) {
  const std::size_t wide = n - n % avx2::PASS512;
  avx2::thash1_many(k, jobs, wide);
  narrow::thash1_many(keys_of(k), jobs + wide, n - wide);
}

void prf_many_avx2(const portable_keys &k, const prf_job *jobs, std::size_t n) {
  const std::size_t wide = n - n % avx2::PASS256;
  avx2::prf_many(k, jobs, wide);
  narrow::prf_many(keys_of(k), jobs + wide, n - wide);
}
#endif

}  // namespace kelvaris::haraka::portable
