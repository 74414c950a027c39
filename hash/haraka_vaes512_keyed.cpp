// Keyed batches on VAES with 512-bit registers: hashes whose jobs each carry
// their own round constants, so that the hashes of many verifications, each
// under its own public key, share one core's AES units. Compiled like
// haraka_vaes512.cpp, for the same instructions; the 512-bit backend's entry
// (vaes512_backend) is the only caller.
//
// Layouts as there: a Haraka-512 state is one register, block b in lane b;
// two Haraka-256 states share a register (lanes 0-1 and 2-3). Each state
// loads its own key in every AES round, straight from its job's constants;
// a Haraka-256 pair takes the low half of its key from one job and the high
// half from the other.
//
// The one-block hash runs in two passes over a chunk of jobs, so that each
// pass has sixteen independent registers in flight: first the bitmasks
// (Haraka-256 of every address) with the masked inputs written aside, then
// the Haraka-512 of every address and masked input.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics start some results from an undefined register
// and warn about it once inlined (see haraka_vaes512.cpp).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "hash/haraka_target.h"

#if KELVARIS_X86_BACKENDS
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

KELVARIS_TARGET_BEGIN("aes,sse4.1,avx2,vaes,avx512f")

#include "hash/haraka_keyed.h"
#include "hash/haraka_table.h"

namespace kelvaris::haraka {
namespace {

using V = __m512i;

#define KELVARIS_KEYED_INLINE inline __attribute__((always_inline))

// Word permutations of MIX: Haraka-512's on the whole register, and
// Haraka-256's inside each half.
KELVARIS_KEYED_INLINE V mix_wide() {
    return _mm512_set_epi32(14, 6, 10, 2, 5, 13, 1, 9, 4, 12, 0, 8, 15, 7, 11, 3);
}
KELVARIS_KEYED_INLINE V mix_pairs() {
    return _mm512_set_epi32(15, 11, 14, 10, 13, 9, 12, 8, 7, 3, 6, 2, 5, 1, 4, 0);
}

KELVARIS_KEYED_INLINE V low_half(const std::uint8_t *p) {
    return _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}
KELVARIS_KEYED_INLINE V two_halves(const std::uint8_t *a, const std::uint8_t *b) {
    return _mm512_inserti64x4(low_half(a), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b)),
                              1);
}
KELVARIS_KEYED_INLINE __m128i get16(const std::uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
KELVARIS_KEYED_INLINE void put16(std::uint8_t *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// The Haraka-512 rounds on N states, state i on constants k[i].
template <std::size_t N>
KELVARIS_KEYED_INLINE void rounds512(V (&s)[N], const round_constants *const (&k)[N]) {
    const V mix = mix_wide();
    for (std::size_t r = 0; r < 5; ++r) {
        for (std::size_t j = 0; j < 2; ++j) {
            const std::size_t e = 2 * r + j;
            for (std::size_t i = 0; i < N; ++i) {
                s[i] = _mm512_aesenc_epi128(s[i], _mm512_load_si512(k[i]->rc512[4 * e]));
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            s[i] = _mm512_permutexvar_epi32(mix, s[i]);
        }
    }
}

// The Haraka-256 rounds on P pairs, the low half of pair p on lo[p]'s
// public-seed constants and the high half on hi[p]'s.
template <std::size_t P>
KELVARIS_KEYED_INLINE void rounds256(V (&s)[P], const round_constants *const (&lo)[P],
                                     const round_constants *const (&hi)[P]) {
    const V mix = mix_pairs();
    for (std::size_t r = 0; r < 5; ++r) {
        for (std::size_t j = 0; j < 2; ++j) {
            const std::size_t e = 2 * r + j;
            for (std::size_t p = 0; p < P; ++p) {
                const V key = _mm512_mask_loadu_epi64(_mm512_load_si512(lo[p]->rc256x2[e]), 0xF0,
                                                      hi[p]->rc256x2[e]);
                s[p] = _mm512_aesenc_epi128(s[p], key);
            }
        }
        for (std::size_t p = 0; p < P; ++p) {
            s[p] = _mm512_permutexvar_epi32(mix, s[p]);
        }
    }
}

// f(std::integral_constant<std::size_t, G>) for G = n, 1 <= n <= Max.
template <std::size_t Max, class F>
KELVARIS_KEYED_INLINE void for_size(std::size_t n, F &&f) {
    if constexpr (Max == 1) {
        f(std::integral_constant<std::size_t, 1>{});
    } else if (n == Max) {
        f(std::integral_constant<std::size_t, Max>{});
    } else {
        for_size<Max - 1>(n, f);
    }
}

constexpr std::size_t PAIRS = 16;     // Haraka-256 pairs in flight
constexpr std::size_t STATES = 16;    // Haraka-512 states in flight
constexpr std::size_t CHUNK = 64;     // jobs per two passes
constexpr std::size_t SPONGE_JOBS = 8;  // several-block jobs in flight (two sponges each)

// Pass one on `m` jobs (m <= 2P): x[i] = in_i ^ (the first 16 bytes of the
// Haraka-256 of addr_i, fed forward). Slots past m repeat the last job.
template <std::size_t P>
void masked_inputs(const keyed_job *jobs, std::size_t m, std::uint8_t (*x)[16]) {
    const auto job = [&](std::size_t i) -> const keyed_job & { return jobs[i < m ? i : m - 1]; };
    V s[P];
    const round_constants *lo[P];
    const round_constants *hi[P];
    for (std::size_t p = 0; p < P; ++p) {
        s[p] = two_halves(job(2 * p).addr, job(2 * p + 1).addr);
        lo[p] = job(2 * p).k;
        hi[p] = job(2 * p + 1).k;
    }
    rounds256<P>(s, lo, hi);
    for (std::size_t p = 0; p < P; ++p) {
        const V h = _mm512_xor_si512(s[p], two_halves(job(2 * p).addr, job(2 * p + 1).addr));
        put16(x[2 * p], _mm_xor_si128(_mm512_castsi512_si128(h), get16(job(2 * p).in)));
        if (2 * p + 1 < m) {
            put16(x[2 * p + 1],
                  _mm_xor_si128(_mm512_extracti32x4_epi32(h, 2), get16(job(2 * p + 1).in)));
        }
    }
}

// Pass two on `m` jobs (m <= N): out_i = the first 16 bytes of the
// Haraka-512 of addr_i | x_i | zeros.
template <std::size_t N>
void hash_masked(const keyed_job *jobs, std::size_t m, const std::uint8_t (*x)[16]) {
    const auto at = [&](std::size_t i) { return i < m ? i : m - 1; };
    V s[N];
    const round_constants *k[N];
    for (std::size_t i = 0; i < N; ++i) {
        s[i] = _mm512_inserti32x4(low_half(jobs[at(i)].addr), get16(x[at(i)]), 2);
        k[i] = jobs[at(i)].k;
    }
    rounds512<N>(s, k);
    for (std::size_t i = 0; i < m; ++i) {
        // Bytes 8-15 of lanes 0 and 1 of permutation ^ input.
        const V t = _mm512_xor_si512(s[i], low_half(jobs[i].addr));
        put16(jobs[i].out,
              _mm_unpackhi_epi64(_mm512_castsi512_si128(t), _mm512_extracti32x4_epi32(t, 1)));
    }
}

void thash1_keyed(const keyed_job *jobs, std::size_t n) {
    alignas(64) std::uint8_t x[CHUNK][16];
    while (n > 0) {
        const std::size_t c = n < CHUNK ? n : CHUNK;
        // Every input of the chunk is read in pass one, before pass two
        // writes any output: an output may be its own job's input.
        for (std::size_t i = 0; i < c; i += 2 * PAIRS) {
            const std::size_t m = c - i < 2 * PAIRS ? c - i : 2 * PAIRS;
            for_size<PAIRS>((m + 1) / 2,
                            [&](auto pairs) { masked_inputs<pairs()>(jobs + i, m, x + i); });
        }
        for (std::size_t i = 0; i < c; i += STATES) {
            const std::size_t m = c - i < STATES ? c - i : STATES;
            for_size<STATES>(m, [&](auto size) { hash_masked<size()>(jobs + i, m, x + i); });
        }
        jobs += c;
        n -= c;
    }
}

// J jobs of `blocks` blocks, each with its bitmask sponge (st[j]) and its
// hash sponge (st[J + j]) in registers, both on the job's constants. Both
// start by absorbing the address as one full block and share that
// permutation; then each squeezed bitmask block masks the input block that
// the hash sponge absorbs next.
template <std::size_t J>
void sponges(const keyed_job *jobs, std::uint32_t blocks) {
    const std::size_t inlen = std::size_t{blocks} * 16;
    const V pad_empty = _mm512_set_epi64(0, 0, 0, 0, std::int64_t{0x80} << 56, 0, 0, 0x1F);
    const V pad_half = _mm512_set_epi64(0, 0, 0, 0, std::int64_t{0x80} << 56, 0x1F, 0, 0);

    const round_constants *k[J];
    const round_constants *k2[2 * J];
    V st[2 * J];
    for (std::size_t j = 0; j < J; ++j) {
        k[j] = jobs[j].k;
        k2[j] = k2[J + j] = jobs[j].k;
    }
    {
        V first[J];
        for (std::size_t j = 0; j < J; ++j) first[j] = low_half(jobs[j].addr);
        rounds512<J>(first, k);
        for (std::size_t j = 0; j < J; ++j) {
            st[J + j] = first[j];
            st[j] = _mm512_xor_si512(first[j], pad_empty);
        }
    }
    bool hash_block_full = false;
    for (std::size_t at = 0; at < inlen; at += 32) {
        if (hash_block_full) {
            rounds512<2 * J>(st, k2);
        } else {
            V mask[J];
            for (std::size_t j = 0; j < J; ++j) mask[j] = st[j];
            rounds512<J>(mask, k);
            for (std::size_t j = 0; j < J; ++j) st[j] = mask[j];
        }
        const bool full = inlen - at >= 32;
        const __mmask8 rate = full ? 0x0F : 0x03;
        for (std::size_t j = 0; j < J; ++j) {
            const V in = _mm512_maskz_loadu_epi64(rate, jobs[j].in + at);
            st[J + j] = _mm512_mask_ternarylogic_epi64(st[J + j], rate, in, st[j], 0x96);
        }
        hash_block_full = full;
    }
    V hash[J];
    for (std::size_t j = 0; j < J; ++j) hash[j] = st[J + j];
    if (hash_block_full) {
        rounds512<J>(hash, k);
    }
    const V pad = inlen % 32 == 0 ? pad_empty : pad_half;
    for (std::size_t j = 0; j < J; ++j) hash[j] = _mm512_xor_si512(hash[j], pad);
    rounds512<J>(hash, k);
    for (std::size_t j = 0; j < J; ++j) {
        put16(jobs[j].out, _mm512_castsi512_si128(hash[j]));
    }
}

void thash_keyed(const keyed_job *jobs, std::size_t n, std::uint32_t blocks) {
    while (n > 0) {
        const std::size_t m = n < SPONGE_JOBS ? n : SPONGE_JOBS;
        for_size<SPONGE_JOBS>(m, [&](auto size) { sponges<size()>(jobs, blocks); });
        jobs += m;
        n -= m;
    }
}

}  // namespace

void vaes512_keyed_thash1_many(const backend_ops &, const keyed_job *jobs, std::size_t n) {
    thash1_keyed(jobs, n);
}

void vaes512_keyed_thash_many(const backend_ops &, const keyed_job *jobs, std::size_t n,
                              std::uint32_t blocks) {
    thash_keyed(jobs, n, blocks);
}

}  // namespace kelvaris::haraka

KELVARIS_TARGET_END
#endif
