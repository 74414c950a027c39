// Haraka on VAES with 512-bit registers (AVX-512F). The code here is
// compiled for AVX-512F, VAES, AVX2, AES-NI and SSE4.1; the registry hands
// it out only where the CPU (and the operating system) have them.
//
// Two layouts. The batches (one-block hashes, secret values, chain walks and
// the sponges of the tweakable hashes) hold block b of four independent
// hashes in register b, one per 128-bit lane, as the narrower backends do
// (haraka_simd_core.inc): MIX is then a few unpacks inside the lanes, which run
// beside the AES instructions, where a word permutation across the lanes
// would take their issue slots. Single hashes and the message sponge, whose
// speed is the latency of one permutation after another, hold a whole
// Haraka-512 state in one register instead, block b in lane b: one AES
// instruction per round for all four blocks and one word permutation per MIX.
//
// GCC 12's AVX-512 intrinsics start some results from an undefined
// register (_mm512_undefined_epi32) and then warn that it is used
// uninitialized once they are inlined; the warning is about the header's
// own placeholder, not about any value here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "hash/haraka_target.h"

#if KELVARIS_X86_BACKENDS
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

KELVARIS_TARGET_BEGIN("aes,sse4.1,avx2,vaes,avx512f")

#include "hash/haraka_context.h"
#include "hash/haraka_keyed.h"
#include "hash/haraka_table.h"

namespace kelvaris::haraka {
namespace {

#include "hash/haraka_xmm.inc"

// Four hashes side by side, one per 128-bit lane, for the batches.
struct zmm {
    using V = __m512i;
    static constexpr std::size_t lanes = 4;
    using one = xmm;

    static __m128i load16(const std::uint8_t *p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    }
    static V loadv(const std::uint8_t *p) { return _mm512_loadu_si512(p); }
    static void storev(std::uint8_t *p, V v) { _mm512_storeu_si512(p, v); }
    static V put_lane(V v, std::size_t lane, __m128i x) {
        return _mm512_mask_broadcast_i32x4(v, static_cast<__mmask16>(0xFu << (4 * lane)), x);
    }
    static V load_lane(V v, std::size_t lane, const std::uint8_t *p) {
        return put_lane(v, lane, load16(p));
    }
    static void store_lane(std::uint8_t *p, V v, std::size_t lane) {
        __m128i x;
        switch (lane) {
            case 0:
                x = _mm512_castsi512_si128(v);
                break;
            case 1:
                x = _mm512_extracti32x4_epi32(v, 1);
                break;
            case 2:
                x = _mm512_extracti32x4_epi32(v, 2);
                break;
            default:
                x = _mm512_extracti32x4_epi32(v, 3);
                break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), x);
    }
    static V splat(const std::uint8_t *p) { return _mm512_broadcast_i32x4(load16(p)); }
    static V key512(const round_constants &k, std::size_t i) {
        return _mm512_load_si512(k.rc512x4[i]);
    }
    static V key256(const round_constants &k, std::size_t i, bool sk) {
        return _mm512_load_si512(sk ? k.rc256_skx4[i] : k.rc256x4[i]);
    }
    static V aesenc(V x, V key) { return _mm512_aesenc_epi128(x, key); }
    static V xor_(V a, V b) { return _mm512_xor_si512(a, b); }
    static V and_(V a, V b) { return _mm512_and_si512(a, b); }
    static V add64(V a, V b) { return _mm512_add_epi64(a, b); }
    static V zero() { return _mm512_setzero_si512(); }
    static V unpacklo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
    static V unpackhi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
    static V unpacklo64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
    static V unpackhi64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }
};

#include "hash/haraka_simd_core.inc"
#include "hash/haraka_simd_kernels.inc"

// --- A whole state per register -------------------------------------------------

using V = __m512i;

#define KELVARIS_INLINE KELVARIS_SIMD_INLINE

// MIX of Haraka-512: word i of the new state is word kMix512[i] of the old,
// (3, 11, 7, 15, 8, 0, 12, 4, 9, 1, 13, 5, 2, 10, 6, 14) (words numbered 4b + c
// for column c of block b).
KELVARIS_INLINE V mix512_index() {
    return _mm512_set_epi32(14, 6, 10, 2, 5, 13, 1, 9, 4, 12, 0, 8, 15, 7, 11, 3);
}

// MIX of Haraka-256 in each half: (0, 4, 1, 5, 2, 6, 3, 7).
KELVARIS_INLINE V mix256_index() {
    return _mm512_set_epi32(15, 11, 14, 10, 13, 9, 12, 8, 7, 3, 6, 2, 5, 1, 4, 0);
}

template <std::size_t N>
KELVARIS_INLINE void zrounds512(V (&s)[N], const round_constants &k) {
    const V mix = mix512_index();
    for (std::size_t r = 0; r < 5; ++r) {
        for (std::size_t j = 0; j < 2; ++j) {
            const V key = _mm512_load_si512(k.rc512[4 * (2 * r + j)]);
            for (std::size_t g = 0; g < N; ++g) {
                s[g] = _mm512_aesenc_epi128(s[g], key);
            }
        }
        for (std::size_t g = 0; g < N; ++g) {
            s[g] = _mm512_permutexvar_epi32(mix, s[g]);
        }
    }
}

// Haraka-256 rounds on pairs of states; `keys` is rc256x2 or rc256_skx2.
template <std::size_t P>
KELVARIS_INLINE void zrounds256(V (&s)[P], const std::uint8_t (*keys)[64]) {
    const V mix = mix256_index();
    for (std::size_t r = 0; r < 5; ++r) {
        for (std::size_t j = 0; j < 2; ++j) {
            const V key = _mm512_load_si512(keys[2 * r + j]);
            for (std::size_t p = 0; p < P; ++p) {
                s[p] = _mm512_aesenc_epi128(s[p], key);
            }
        }
        for (std::size_t p = 0; p < P; ++p) {
            s[p] = _mm512_permutexvar_epi32(mix, s[p]);
        }
    }
}

// The 32-byte address (or any 32 bytes) in lanes 0-1, zeros in lanes 2-3.
KELVARIS_INLINE V load_low_half(const std::uint8_t *p) {
    return _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// Runs f(std::integral_constant<std::size_t, G>) for the group size G = n
// (1 <= n <= Max), so each size is its own straight-line code.
template <std::size_t Max, class F>
KELVARIS_INLINE void with_group_size(std::size_t n, F &&f) {
    if constexpr (Max == 1) {
        f(std::integral_constant<std::size_t, 1>{});
    } else {
        if (n == Max) {
            f(std::integral_constant<std::size_t, Max>{});
        } else {
            with_group_size<Max - 1>(n, f);
        }
    }
}

// --- Permutations ------------------------------------------------------------

constexpr std::size_t BATCH = 16;  // Haraka-512 states in flight

template <std::size_t N>
void perm512_group(std::uint8_t *states, const round_constants &k) {
    V s[N];
    for (std::size_t g = 0; g < N; ++g) {
        s[g] = _mm512_loadu_si512(states + 64 * g);
    }
    zrounds512<N>(s, k);
    for (std::size_t g = 0; g < N; ++g) {
        _mm512_storeu_si512(states + 64 * g, s[g]);
    }
}

void vaes512_perm512_many(std::uint8_t *states, std::size_t n, const round_constants &k) {
    while (n > 0) {
        const std::size_t m = n < BATCH ? n : BATCH;
        with_group_size<BATCH>(m, [&](auto size) { perm512_group<size()>(states, k); });
        states += 64 * m;
        n -= m;
    }
}

// --- Single hashes and the sponge -----------------------------------------------
//
// Their speed is the latency of one permutation after another; a 512-bit
// state, four blocks per AES instruction and one permute per MIX, has the
// shortest here.

void perm512_single(std::uint8_t *out, const std::uint8_t *in, const round_constants &k) {
    V s[1] = {_mm512_loadu_si512(in)};
    zrounds512<1>(s, k);
    _mm512_storeu_si512(out, s[0]);
}

void hash512_single(std::uint8_t *out, const std::uint8_t *in, const round_constants &k) {
    const V x = _mm512_loadu_si512(in);
    V s[1] = {x};
    zrounds512<1>(s, k);
    // Bytes 8-15, 24-31, 32-39 and 48-55 of permutation ^ input.
    const V t = _mm512_xor_si512(s[0], x);
    const V picked = _mm512_permutexvar_epi64(_mm512_set_epi64(0, 0, 0, 0, 6, 4, 3, 1), t);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm512_castsi512_si256(picked));
}

void hash256_single(std::uint8_t *out, const std::uint8_t *in, const round_constants &k,
                    bool sk) {
    const V x = load_low_half(in);
    V s[1] = {x};
    zrounds256<1>(s, sk ? k.rc256_skx2 : k.rc256x2);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                        _mm512_castsi512_si256(_mm512_xor_si512(s[0], x)));
}

// The next block is XORed into the state without a step of its own on the
// chain of permutations: a permutation ends with AES round key k9 and then
// MIX, and MIX(y ^ k9) ^ m = MIX(y ^ (k9 ^ MIX^-1(m))), so the block is
// folded into the last round key of the permutation before.
void vaes512_absorb(std::uint8_t *state, const std::uint8_t *m, std::size_t blocks,
                    const round_constants &k) {
    if (blocks == 0) {
        return;
    }
    // MIX^-1 as a word permutation: the inverse of mix512_index().
    const V unmix = _mm512_set_epi32(3, 15, 10, 6, 1, 13, 8, 4, 2, 14, 11, 7, 0, 12, 9, 5);
    const V mix = mix512_index();
    V keys[10];
    for (std::size_t e = 0; e < 10; ++e) {
        keys[e] = _mm512_load_si512(k.rc512[4 * e]);
    }
    V s = _mm512_xor_si512(_mm512_loadu_si512(state), load_low_half(m));
    for (; blocks > 0; --blocks) {
        m += 32;
        const V last = blocks > 1
                           ? _mm512_xor_si512(keys[9],
                                              _mm512_permutexvar_epi32(unmix, load_low_half(m)))
                           : keys[9];
        for (std::size_t e = 0; e < 10; ++e) {
            s = _mm512_aesenc_epi128(s, e == 9 ? last : keys[e]);
            if (e % 2 == 1) {
                s = _mm512_permutexvar_epi32(mix, s);
            }
        }
    }
    _mm512_storeu_si512(state, s);
}

struct kernels {
    static constexpr auto perm512 = perm512_single;
    static constexpr auto hash512 = hash512_single;
    static constexpr auto hash256 = hash256_single;
    static constexpr auto perm512_many = vaes512_perm512_many;
    static constexpr auto thash1_many = thash1_many_impl<zmm, 4, 8>;
    static constexpr auto prf_many = prf_many_impl<zmm, 8>;
    static constexpr auto chains_many = chains_many_impl<zmm, 4, 4>;
    static constexpr auto absorb = vaes512_absorb;
    static constexpr auto thash_many = thash_many_impl<zmm, 2>;
    static constexpr auto thash_prepare = thash_prepare_impl<zmm, 6>;
    static constexpr auto thash_finish_many = thash_finish_many_impl<zmm, 3>;
    static constexpr auto thash_finish1 = thash_finish1_impl<xmm>;
    static constexpr auto walks_many = walks_many_impl<zmm, 4>;
    static constexpr auto perm512_keyed = perm512_keyed_impl<xmm>;
    // Its own keyed batches (haraka_vaes512_keyed.cpp).
    static constexpr auto keyed_thash1_many = vaes512_keyed_thash1_many;
    static constexpr auto keyed_thash_many = vaes512_keyed_thash_many;
};

}  // namespace

constinit const backend_ops vaes512_backend = hardware_backend<kernels>(
    backend::vaes512, "vaes512", cpu::AES | cpu::SSE41 | cpu::AVX2 | cpu::VAES | cpu::AVX512F,
    true);

}  // namespace kelvaris::haraka

KELVARIS_TARGET_END
#endif
