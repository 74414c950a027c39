// Haraka on VAES: 256-bit registers holding the same block of two independent
// hashes, one per 128-bit lane. The code here is compiled for VAES, AVX2,
// AES-NI and SSE4.1; the registry hands it out only where the CPU (and the
// operating system) have them. Single hashes use the 128-bit AES
// instructions, which every VAES CPU has.
#include "hash/haraka_target.h"

#if KELVARIS_X86_BACKENDS
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

// Two equal-length hashes advance in step through one instruction stream: ymm supplies the vector
// operations, the shared templates included below turn them into batch functions, and kernels
// collects these for the table entry at the end. Work that handles one state at a time takes xmm
// instead. The project headers and .inc files come after this line so that functions defined in
// them get the same instruction set, and the .inc files sit inside the unnamed namespace, which
// keeps this file's instances private to it.
KELVARIS_TARGET_BEGIN("aes,sse4.1,avx2,vaes")

#include "hash/haraka_context.h"
#include "hash/haraka_keyed.h"
#include "hash/haraka_table.h"

namespace kelvaris::haraka {
namespace {

#include "hash/haraka_xmm.inc"

struct ymm {
    using V = __m256i;
    static constexpr std::size_t lanes = 2;
    using one = xmm;

    static V loadv(const std::uint8_t *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    static void storev(std::uint8_t *p, V v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }
    // Replaces one lane and keeps the other. The cast leaves the upper 128 bits undefined, but
    // blend mask 0x0F takes only 32-bit words 0-3 from it and words 4-7 from v. Any lane other
    // than 0 is treated as lane 1.
    static V put_lane(V v, std::size_t lane, __m128i x) {
        return lane == 0 ? _mm256_blend_epi32(v, _mm256_castsi128_si256(x), 0x0F)
                         : _mm256_inserti128_si256(v, x, 1);
    }
    static V load_lane(V v, std::size_t lane, const std::uint8_t *p) {
        return put_lane(v, lane, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    static void store_lane(std::uint8_t *p, V v, std::size_t lane) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), lane == 0 ? _mm256_castsi256_si128(v)
                                                                   : _mm256_extracti128_si256(v, 1));
    }
    static V splat(const std::uint8_t *p) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    // Both lanes get the same 16-byte constant, so two hashes can share a register only if they
    // use the same constants.
    static V key512(const round_constants &k, std::size_t i) { return splat(k.rc512[i]); }
    static V key256(const round_constants &k, std::size_t i, bool sk) {
        return splat(sk ? k.rc256_sk[i] : k.rc256[i]);
    }
    static V aesenc(V x, V key) { return _mm256_aesenc_epi128(x, key); }
    static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
    static V and_(V a, V b) { return _mm256_and_si256(a, b); }
    static V add64(V a, V b) { return _mm256_add_epi64(a, b); }
    static V zero() { return _mm256_setzero_si256(); }
    // The unpacks work inside each 128-bit lane: words a0 b0 a1 b1 land in lane 0 and a4 b4 a5 b5
    // in lane 1, so the two hashes never mix.
    static V unpacklo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
};

#include "hash/haraka_simd_core.inc"
#include "hash/haraka_simd_kernels.inc"

struct kernels {
    static constexpr auto perm512 = perm512_one<xmm>;
    static constexpr auto hash512 = hash512_one<xmm>;
    static constexpr auto hash256 = hash256_one<xmm>;
    static constexpr auto perm512_many = perm512_many_impl<ymm>;
    static constexpr auto thash1_many = thash1_many_impl<ymm, 4, 8>;
    static constexpr auto prf_many = prf_many_impl<ymm, 8>;
    static constexpr auto chains_many = chains_many_impl<ymm, 3, 2>;
    static constexpr auto absorb = absorb_impl<xmm>;
    static constexpr auto thash_many = thash_many_impl<ymm, 2>;
    static constexpr auto thash_prepare = thash_prepare_impl<ymm, 6>;
    static constexpr auto thash_finish_many = thash_finish_many_impl<ymm, 4>;
    static constexpr auto thash_finish1 = thash_finish1_impl<xmm>;
    static constexpr auto walks_many = walks_many_impl<ymm, 2>;
    // Each state here brings its own constants, which ymm::key512 could not supply per lane, hence
    // the 128-bit form.
    static constexpr auto perm512_keyed = perm512_keyed_impl<xmm>;
    static constexpr auto keyed_thash1_many = keyed_thash1_by_runs;
    static constexpr auto keyed_thash_many = keyed_thash_lockstep;
};

}  // namespace

// constinit makes the table a compile-time constant, so no start-up code compiled for VAES runs
// before the CPU check. The last argument is false because ymm broadcasts its keys from the
// 16-byte constants and does not read the four-lane copies.
constinit const backend_ops vaes_backend = hardware_backend<kernels>(
    backend::vaes, "vaes", cpu::AES | cpu::SSE41 | cpu::AVX2 | cpu::VAES, false);

}  // namespace kelvaris::haraka

KELVARIS_TARGET_END
#endif
