// Haraka on AES-NI: 128-bit registers, one block per AES instruction. The
// code here is compiled for AES-NI and SSE4.1; the backend table's registry
// hands it out only where the CPU has both.
#include "hash/haraka_target.h"

#if KELVARIS_X86_BACKENDS
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

KELVARIS_TARGET_BEGIN("aes,sse4.1")

#include "hash/haraka_context.h"
#include "hash/haraka_keyed.h"
#include "hash/haraka_table.h"

namespace kelvaris::haraka {
namespace {
#include "hash/haraka_xmm.inc"
#include "hash/haraka_simd_core.inc"
#include "hash/haraka_simd_kernels.inc"

struct kernels {
    static constexpr auto perm512 = perm512_one<xmm>;
    static constexpr auto hash512 = hash512_one<xmm>;
    static constexpr auto hash256 = hash256_one<xmm>;
    static constexpr auto perm512_many = perm512_many_impl<xmm>;
    static constexpr auto thash1_many = thash1_many_impl<xmm, 2, 4>;
    static constexpr auto prf_many = prf_many_impl<xmm, 4>;
    static constexpr auto chains_many = chains_many_impl<xmm, 2, 2>;
    static constexpr auto absorb = absorb_impl<xmm>;
    static constexpr auto thash_many = thash_many_impl<xmm, 2>;
    static constexpr auto thash_prepare = thash_prepare_impl<xmm, 4>;
    static constexpr auto thash_finish_many = thash_finish_many_impl<xmm, 4>;
    static constexpr auto thash_finish1 = thash_finish1_impl<xmm>;
    static constexpr auto walks_many = walks_many_impl<xmm, 2>;
    static constexpr auto perm512_keyed = perm512_keyed_impl<xmm>;
    static constexpr auto keyed_thash1_many = keyed_thash1_by_runs;
    static constexpr auto keyed_thash_many = keyed_thash_lockstep;
};

}  // namespace

constinit const backend_ops aesni_backend =
    hardware_backend<kernels>(backend::aesni, "aesni", cpu::AES | cpu::SSE41, false);

}  // namespace kelvaris::haraka

KELVARIS_TARGET_END
#endif
