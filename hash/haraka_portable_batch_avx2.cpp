// The portable batches on 32-byte words: one pass permutes 16 Haraka-512 or
// 32 Haraka-256 states. Everything here is compiled for AVX2 (x86-64 only),
// so that the compilers lower the generic vectors to 256-bit registers; it
// holds no constructor, and only the portable entry for CPUs with AVX2 calls
// into it. The code is the portable one (haraka_portable_batch.inc), and as
// constant time.
#include "hash/haraka_target.h"

#if KELVARIS_X86_BACKENDS
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string.h>  // explicit_bzero
#include <type_traits>
#include <utility>

// The library's own headers too: their inline code is compiled for AVX2
// here, as the batches that use it.
KELVARIS_TARGET_BEGIN("avx2")

#include "hash/aes_bitslice.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_context.h"
#include "hash/haraka_internal.h"
#include "hash/haraka_portable_batch.h"
#include "hash/haraka_rowslice.h"

namespace kelvaris::haraka::portable::avx2 {
namespace {

#include "hash/haraka_portable_batch.inc"

using wide = batch<u16x16, 6, 7>;
static_assert(wide::PASS512 == PASS512 && wide::PASS256 == PASS256);

wide::round_keys keys_of(const portable_keys &k) {
  return {k.wide512, k.wide256, k.wide256_sk, k};
}

}  // namespace

void rowslice(portable_keys &k, bool with_secret) {
  wide::rowslice(k, k.wide512, k.wide256, k.wide256_sk, with_secret);
}

void perm512_many(const portable_keys &k, std::uint8_t *states, std::size_t n) {
  wide::perm512_many(keys_of(k), states, n);
}

void thash1_many(const portable_keys &k, const thash1_job *jobs, std::size_t n) {
  wide::thash1_many(keys_of(k), jobs, n);
}

void prf_many(const portable_keys &k, const prf_job *jobs, std::size_t n) {
  wide::prf_many(keys_of(k), jobs, n);
}

}  // namespace kelvaris::haraka::portable::avx2

KELVARIS_TARGET_END
#endif
