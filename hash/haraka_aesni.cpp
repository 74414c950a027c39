// Haraka on AES-NI: 128-bit registers, one block per AES instruction. This
// file is compiled with the AES-NI instruction set enabled; callers check
// cpu_has_aesni first.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "hash/haraka_hw.h"

namespace kelvaris::haraka {
namespace {
#include "hash/haraka_simd.inc"

}  // namespace

const hw::isa_ops hw::aesni_ops = {
    perm512_one<xmm>,         hash512_one<xmm>,       hash256_one<xmm>,
    perm512_many_impl<xmm>,   thash1_many_impl<xmm>,  prf_many_impl<xmm>,       nullptr,
    absorb_impl<xmm>,         nullptr,
};

}  // namespace kelvaris::haraka
