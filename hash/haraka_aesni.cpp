// Haraka on AES-NI: 128-bit registers, one block per AES instruction. This
// file is compiled with the AES-NI instruction set enabled; callers check
// cpu_has_aesni first.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "hash/haraka_hw.h"

namespace kelvaris::haraka {
namespace {
#include "hash/haraka_simd.inc"

}  // namespace

const hw::isa_ops hw::aesni_ops = {
    perm512_one<xmm>,
    hash512_one<xmm>,
    hash256_one<xmm>,
    perm512_many_impl<xmm>,
    thash1_many_impl<xmm, 2, 4>,
    prf_many_impl<xmm, 4>,
    chains_many_impl<xmm, 2, 2>,
    absorb_impl<xmm>,
    thash_many_impl<xmm, 2>,
    thash_prepare_impl<xmm, 4>,
    thash_finish_many_impl<xmm, 4>,
    thash_finish1_impl<xmm>,
    walks_many_impl<xmm, 2>,
    perm512_keyed_impl<xmm>,
};

}  // namespace kelvaris::haraka
