// Haraka on VAES with 512-bit registers (AVX-512F). This file is compiled
// with AVX-512F and VAES enabled; haraka_backend.cpp calls into it only when
// the CPU (and the operating system) support both.
//
// Layout: one register holds a whole Haraka-512 state, block b in 128-bit
// lane b, so one AES instruction runs a round on all four blocks and MIX is
// a single permutation of the sixteen 32-bit words. Haraka-256 states are
// two blocks, so one register holds two of them side by side (lanes 0-1 and
// 2-3), and its MIX is a word permutation inside each half. The batches keep
// eight Haraka-512 states (and their Haraka-256 masks) in flight, enough
// independent work to hide the latency of the AES and permute instructions.
//
// The chain walker keeps a WOTS+ chain's value and address in registers for
// its whole walk: each step only bumps the hash field of the address.
//
// GCC 12's AVX-512 intrinsics start some results from an undefined
// register (_mm512_undefined_epi32) and then warn that it is used
// uninitialized once they are inlined; the warning is about the header's
// own placeholder, not about any value here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "hash/haraka_hw.h"

namespace kelvaris::haraka {
namespace {

using V = __m512i;

#define KELVARIS_INLINE inline __attribute__((always_inline))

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

// Both at once: Haraka-512 rounds on `s` and Haraka-256 rounds on the pairs
// `h`, round by round, so the two kinds of independent work fill each
// other's latency.
template <std::size_t N, std::size_t P>
KELVARIS_INLINE void zrounds_both(V (&s)[N], const round_constants &k, V (&h)[P],
                                  const std::uint8_t (*keys256)[64]) {
    const V mix512 = mix512_index();
    const V mix256 = mix256_index();
    for (std::size_t r = 0; r < 5; ++r) {
        for (std::size_t j = 0; j < 2; ++j) {
            const V key512 = _mm512_load_si512(k.rc512[4 * (2 * r + j)]);
            const V key256 = _mm512_load_si512(keys256[2 * r + j]);
            for (std::size_t g = 0; g < N; ++g) {
                s[g] = _mm512_aesenc_epi128(s[g], key512);
                if (g < P) {
                    h[g] = _mm512_aesenc_epi128(h[g], key256);
                }
            }
        }
        for (std::size_t g = 0; g < N; ++g) {
            s[g] = _mm512_permutexvar_epi32(mix512, s[g]);
            if (g < P) {
                h[g] = _mm512_permutexvar_epi32(mix256, h[g]);
            }
        }
    }
}

// The 32-byte address (or any 32 bytes) in lanes 0-1, zeros in lanes 2-3.
KELVARIS_INLINE V load_low_half(const std::uint8_t *p) {
    return _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// Two 32-byte inputs side by side: a Haraka-256 pair.
KELVARIS_INLINE V load_pair(const std::uint8_t *a, const std::uint8_t *b) {
    return _mm512_inserti64x4(load_low_half(a),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b)), 1);
}

KELVARIS_INLINE __m128i load16(const std::uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

KELVARIS_INLINE void store16(std::uint8_t *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// The first 16 bytes of Haraka-512's output from the permuted state and the
// state's first two input lanes: bytes 8-15 and 24-31 of permutation ^ input.
KELVARIS_INLINE __m128i hash512_first16(V permuted, V input) {
    const V t = _mm512_xor_si512(permuted, input);
    return _mm_unpackhi_epi64(_mm512_castsi512_si128(t), _mm512_extracti32x4_epi32(t, 1));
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

constexpr std::size_t BATCH = 8;  // Haraka-512 states in flight
constexpr std::size_t BATCH_PAIRS = BATCH / 2;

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

void perm512_many(std::uint8_t *states, std::size_t n, const round_constants &k) {
    while (n > 0) {
        const std::size_t m = n < BATCH ? n : BATCH;
        with_group_size<BATCH>(m, [&](auto size) { perm512_group<size()>(states, k); });
        states += 64 * m;
        n -= m;
    }
}

// --- One-block tweakable hashes and PRFs --------------------------------------

// P pairs of jobs, the last `2P - m` slots repeating the last real job and
// writing nothing. Every input is read before any output is written.
template <std::size_t P>
void thash1_group(const thash1_job *jobs, std::size_t m, const round_constants &k) {
    constexpr std::size_t N = 2 * P;
    const auto job = [&](std::size_t i) -> const thash1_job & { return jobs[i < m ? i : m - 1]; };
    V addr[N];
    V pair_in[P];
    V mask[P];
    for (std::size_t p = 0; p < P; ++p) {
        addr[2 * p] = load_low_half(job(2 * p).addr);
        addr[2 * p + 1] = load_low_half(job(2 * p + 1).addr);
        pair_in[p] = load_pair(job(2 * p).addr, job(2 * p + 1).addr);
        mask[p] = pair_in[p];
    }
    // Bitmasks: the first 16 bytes of Haraka-256 of each address.
    zrounds256<P>(mask, k.rc256x2);
    V s[N];
    for (std::size_t p = 0; p < P; ++p) {
        const V h = _mm512_xor_si512(mask[p], pair_in[p]);
        const __m128i in_a = _mm_xor_si128(load16(job(2 * p).in), _mm512_castsi512_si128(h));
        const __m128i in_b = _mm_xor_si128(load16(job(2 * p + 1).in), _mm512_extracti32x4_epi32(h, 2));
        s[2 * p] = _mm512_inserti32x4(addr[2 * p], in_a, 2);
        s[2 * p + 1] = _mm512_inserti32x4(addr[2 * p + 1], in_b, 2);
    }
    // Haraka-512 of address | input ^ bitmask | zeros, cut to 16 bytes.
    zrounds512<N>(s, k);
    for (std::size_t i = 0; i < m; ++i) {
        store16(jobs[i].out, hash512_first16(s[i], addr[i]));
    }
}

void thash1_many(const thash1_job *jobs, std::size_t n, const round_constants &k) {
    while (n > 0) {
        const std::size_t m = n < BATCH ? n : BATCH;
        with_group_size<BATCH_PAIRS>((m + 1) / 2, [&](auto pairs) { thash1_group<pairs()>(jobs, m, k); });
        jobs += m;
        n -= m;
    }
}

template <std::size_t P>
void prf_group(const prf_job *jobs, std::size_t m, const round_constants &k) {
    const auto job = [&](std::size_t i) -> const prf_job & { return jobs[i < m ? i : m - 1]; };
    V in[P];
    V s[P];
    for (std::size_t p = 0; p < P; ++p) {
        in[p] = load_pair(job(2 * p).addr, job(2 * p + 1).addr);
        s[p] = in[p];
    }
    zrounds256<P>(s, k.rc256_skx2);
    for (std::size_t p = 0; p < P; ++p) {
        const V h = _mm512_xor_si512(s[p], in[p]);
        if (2 * p < m) store16(jobs[2 * p].out, _mm512_castsi512_si128(h));
        if (2 * p + 1 < m) store16(jobs[2 * p + 1].out, _mm512_extracti32x4_epi32(h, 2));
    }
}

void prf_many(const prf_job *jobs, std::size_t n, const round_constants &k) {
    while (n > 0) {
        const std::size_t m = n < BATCH ? n : BATCH;
        with_group_size<BATCH_PAIRS>((m + 1) / 2, [&](auto pairs) { prf_group<pairs()>(jobs, m, k); });
        jobs += m;
        n -= m;
    }
}

// --- WOTS+ chains --------------------------------------------------------------

// Lane 2 of a register: where a chain value sits in its Haraka-512 state.
constexpr __mmask8 LANE2 = 0x30;
constexpr __mmask16 LANE2_WORDS = 0x0F00;

KELVARIS_INLINE __m128i lane2(V v) { return _mm512_extracti32x4_epi32(v, 2); }

// P pairs of chain walks, in step: every slot runs the positions from the
// group's lowest start to its highest end, and keeps its value unchanged
// outside its own range. The positions are public; only they decide which
// slots take a step. With Uniform, every job of the group has the same
// start and end, and no slot is ever held back.
template <std::size_t P, bool Uniform>
void chains_group(const chain_job *jobs, std::size_t m, bool from_secret,
                  const round_constants &k) {
    constexpr std::size_t N = 2 * P;
    unsigned lo = 16;
    unsigned hi = 0;
    for (std::size_t i = 0; i < m; ++i) {
        lo = jobs[i].start < lo ? jobs[i].start : lo;
        hi = jobs[i].end > hi ? jobs[i].end : hi;
    }
    // Per position: the slots that step from it, and the slots whose value
    // at it is captured (bit i for slot i). Slots past m never step.
    unsigned steps_from[16] = {};
    unsigned captured_at[17] = {};
    V addr[N];
    for (std::size_t i = 0; i < N; ++i) {
        const chain_job &j = jobs[i < m ? i : m - 1];
        if (i < m) {
            for (unsigned pos = j.start; pos < j.end; ++pos) {
                steps_from[pos] |= 1u << i;
            }
            if (j.capture != nullptr) {
                captured_at[j.capture_at] |= 1u << i;
            }
        }
        // The address with its hash field at the group's first position.
        alignas(64) std::uint8_t bytes[32];
        std::memcpy(bytes, j.addr, 32);
        bytes[31] = static_cast<std::uint8_t>(lo);
        addr[i] = load_low_half(bytes);
    }
    const auto capture = [&](unsigned pos, const V (&value)[N]) {
        for (unsigned bits = captured_at[pos]; bits != 0; bits &= bits - 1) {
            const unsigned i = static_cast<unsigned>(__builtin_ctz(bits));
            store16(jobs[i].capture, lane2(value[i]));
        }
    };

    V value[N];  // each chain's value in lane 2, zeros elsewhere
    if (from_secret) {
        // Position 0: the PRF of the address at hash field 0 (lo is 0).
        V in[P];
        V s[P];
        for (std::size_t p = 0; p < P; ++p) {
            in[p] = _mm512_shuffle_i64x2(addr[2 * p], addr[2 * p + 1], 0x44);
            s[p] = in[p];
        }
        zrounds256<P>(s, k.rc256_skx2);
        for (std::size_t p = 0; p < P; ++p) {
            const V h = _mm512_xor_si512(s[p], in[p]);
            value[2 * p] = _mm512_maskz_shuffle_i64x2(LANE2, h, h, 0x00);
            value[2 * p + 1] = _mm512_maskz_mov_epi64(LANE2, h);
        }
    } else {
        for (std::size_t i = 0; i < N; ++i) {
            value[i] =
                _mm512_maskz_broadcast_i32x4(LANE2_WORDS, load16(jobs[i < m ? i : m - 1].value));
        }
    }
    // A capture at a job's start happens before any step; for the other
    // jobs of the group (starting later) captured_at holds their later
    // positions only if they step there, which they do.
    for (std::size_t i = 0; i < m; ++i) {
        if (jobs[i].capture != nullptr && jobs[i].capture_at == jobs[i].start) {
            store16(jobs[i].capture, lane2(value[i]));
            captured_at[jobs[i].start] &= ~(1u << i);
        }
    }

    const V next_hash_field = _mm512_set_epi64(0, 0, 0, 0, std::int64_t{1} << 56, 0, 0, 0);
    // The same for a pair of addresses side by side.
    const V next_hash_fields =
        _mm512_set_epi64(std::int64_t{1} << 56, 0, 0, 0, std::int64_t{1} << 56, 0, 0, 0);
    // Bytes 8-15 and 24-31 of a state into lane 2.
    const V to_lane2 = _mm512_set_epi64(0, 0, 3, 1, 0, 0, 0, 0);
    // The bitmasks of a step depend on the addresses only, so those of the
    // next step are computed together with the Haraka-512 of this one.
    // The address pairs are made again from the addresses when needed, so
    // that they do not take registers across the rounds.
    const auto pair_of = [&](std::size_t p) {
        return _mm512_shuffle_i64x2(addr[2 * p], addr[2 * p + 1], 0x44);
    };
    V mask[P];
    for (std::size_t p = 0; p < P; ++p) {
        mask[p] = pair_of(p);
    }
    if (lo < hi) {
        zrounds256<P>(mask, k.rc256x2);
    }
    for (unsigned pos = lo; pos < hi; ++pos) {
        V s[N];
        for (std::size_t p = 0; p < P; ++p) {
            const V pair_in = pair_of(p);
            const V h = _mm512_xor_si512(mask[p], pair_in);
            const V mask_a = _mm512_maskz_shuffle_i64x2(LANE2, h, h, 0x00);
            const V mask_b = _mm512_maskz_mov_epi64(LANE2, h);
            s[2 * p] = _mm512_ternarylogic_epi64(addr[2 * p], value[2 * p], mask_a, 0x96);
            s[2 * p + 1] = _mm512_ternarylogic_epi64(addr[2 * p + 1], value[2 * p + 1], mask_b, 0x96);
            mask[p] = _mm512_add_epi64(pair_in, next_hash_fields);
        }
        zrounds_both<N, P>(s, k, mask, k.rc256x2);
        const unsigned stepping = steps_from[pos];
        for (std::size_t i = 0; i < N; ++i) {
            const V t = _mm512_xor_si512(s[i], addr[i]);
            if constexpr (Uniform) {
                value[i] = _mm512_maskz_permutexvar_epi64(LANE2, to_lane2, t);
            } else {
                const auto keep = static_cast<__mmask8>((0u - ((stepping >> i) & 1u)) & LANE2);
                value[i] = _mm512_mask_permutexvar_epi64(value[i], keep, to_lane2, t);
            }
            addr[i] = _mm512_add_epi64(addr[i], next_hash_field);
        }
        if (captured_at[pos + 1] != 0) {
            capture(pos + 1, value);
        }
    }
    for (std::size_t i = 0; i < m; ++i) {
        store16(jobs[i].value, lane2(value[i]));
    }
}

// --- Tweakable hashes of several blocks -----------------------------------------

// J jobs, each with its bitmask sponge and its hash sponge in registers. Both
// sponges begin by absorbing the 32-byte address into a zero state and share
// that first permutation; then each squeezed bitmask block masks the input
// block the hash sponge absorbs next.
template <std::size_t J>
void thash_group(const thash1_job *jobs, std::uint32_t blocks, const round_constants &k) {
    const std::size_t inlen = std::size_t{blocks} * 16;
    alignas(64) static constexpr std::uint8_t pad_bytes[2][64] = {
        {0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         0x1F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}};
    const V pad_empty = _mm512_load_si512(pad_bytes[0]);
    const V pad_half = _mm512_load_si512(pad_bytes[1]);

    V st[2 * J];  // st[j]: bitmask sponge of job j; st[J + j]: its hash sponge
    for (std::size_t j = 0; j < J; ++j) {
        st[j] = load_low_half(jobs[j].addr);
    }
    {
        V first[J];
        for (std::size_t j = 0; j < J; ++j) first[j] = st[j];
        zrounds512<J>(first, k);
        for (std::size_t j = 0; j < J; ++j) {
            st[J + j] = first[j];
            st[j] = _mm512_xor_si512(first[j], pad_empty);
        }
    }
    bool hash_block_full = false;
    for (std::size_t at = 0; at < inlen; at += 32) {
        if (hash_block_full) {
            zrounds512<2 * J>(st, k);
        } else {
            V mask[J];
            for (std::size_t j = 0; j < J; ++j) mask[j] = st[j];
            zrounds512<J>(mask, k);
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
        zrounds512<J>(hash, k);
    }
    const V pad = inlen % 32 == 0 ? pad_empty : pad_half;
    for (std::size_t j = 0; j < J; ++j) hash[j] = _mm512_xor_si512(hash[j], pad);
    zrounds512<J>(hash, k);
    for (std::size_t j = 0; j < J; ++j) {
        store16(jobs[j].out, _mm512_castsi512_si128(hash[j]));
    }
}

void thash_many(const thash1_job *jobs, std::size_t n, std::uint32_t blocks,
                const round_constants &k) {
    constexpr std::size_t MAX_JOBS = BATCH / 2;
    while (n > 0) {
        const std::size_t m = n < MAX_JOBS ? n : MAX_JOBS;
        with_group_size<MAX_JOBS>(m, [&](auto size) { thash_group<size()>(jobs, blocks, k); });
        jobs += m;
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
void absorb(std::uint8_t *state, const std::uint8_t *m, std::size_t blocks,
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

// Runs f(std::integral_constant<std::size_t, I>) for I = 0 .. N - 1, so
// that register arrays are indexed by constants only.
template <std::size_t N, class F>
KELVARIS_INLINE void unrolled(F &&f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<N>{});
}

// Walks of different lengths from given values (as verification has): eight
// slots, each taking the next job as soon as its chain is done, so no slot
// idles while jobs are left. Longest jobs first keeps the end short.
void chains_refill(const chain_job *jobs, std::size_t n, const round_constants &k) {
    constexpr std::size_t N = BATCH;
    constexpr std::size_t P = BATCH_PAIRS;
    const V next_hash_field = _mm512_set_epi64(0, 0, 0, 0, std::int64_t{1} << 56, 0, 0, 0);
    const V hash_field_cleared =
        _mm512_set_epi64(0, 0, 0, 0, 0x00FFFFFFFFFFFFFF, -1, -1, -1);
    const V to_lane2 = _mm512_set_epi64(0, 0, 3, 1, 0, 0, 0, 0);

    const chain_job *job[N];
    unsigned pos[N];
    V addr[N];
    V value[N];
    std::size_t next = 0;
    // Puts the next job that takes a step into slot s (its address at its
    // first position, its value in lane 2); jobs without a step are done on
    // the way. Returns whether the slot got a job.
    const auto take = [&](auto s) {
        while (next < n) {
            const chain_job &j = jobs[next++];
            if (j.capture != nullptr && j.capture_at == j.start) {
                std::memcpy(j.capture, j.value, 16);
            }
            if (j.start < j.end) {
                job[s] = &j;
                pos[s] = j.start;
                value[s] = _mm512_maskz_broadcast_i32x4(LANE2_WORDS, load16(j.value));
                addr[s] = _mm512_add_epi64(
                    _mm512_and_si512(load_low_half(j.addr), hash_field_cleared),
                    _mm512_set_epi64(0, 0, 0, 0, std::int64_t{j.start} << 56, 0, 0, 0));
                return;
            }
        }
        job[s] = nullptr;
        addr[s] = _mm512_setzero_si512();
        value[s] = _mm512_setzero_si512();
    };
    unrolled<N>(take);

    V pair_in[P];
    V mask[P];
    const auto next_masks = [&] {
        unrolled<P>([&](auto p) {
            pair_in[p] = _mm512_shuffle_i64x2(addr[2 * p], addr[2 * p + 1], 0x44);
            mask[p] = pair_in[p];
        });
    };
    next_masks();
    zrounds256<P>(mask, k.rc256x2);
    for (;;) {
        bool busy = false;
        unrolled<N>([&](auto s) { busy = busy || job[s] != nullptr; });
        if (!busy) {
            break;
        }
        V st[N];
        unrolled<P>([&](auto p) {
            const V h = _mm512_xor_si512(mask[p], pair_in[p]);
            const V mask_a = _mm512_maskz_shuffle_i64x2(LANE2, h, h, 0x00);
            const V mask_b = _mm512_maskz_mov_epi64(LANE2, h);
            st[2 * p] = _mm512_ternarylogic_epi64(addr[2 * p], value[2 * p], mask_a, 0x96);
            st[2 * p + 1] = _mm512_ternarylogic_epi64(addr[2 * p + 1], value[2 * p + 1], mask_b, 0x96);
        });
        // A slot whose chain ends with this step takes its next job now, so
        // that the next bitmasks are those of the next job's first step.
        V here[N];
        const chain_job *done[N];
        unrolled<N>([&](auto s) {
            here[s] = addr[s];
            done[s] = nullptr;
            if (job[s] != nullptr && pos[s] + 1 == job[s]->end) {
                done[s] = job[s];
                take(s);
            } else {
                addr[s] = _mm512_add_epi64(addr[s], next_hash_field);
            }
        });
        next_masks();
        zrounds_both<N, P>(st, k, mask, k.rc256x2);
        unrolled<N>([&](auto s) {
            const V stepped = _mm512_maskz_permutexvar_epi64(LANE2, to_lane2,
                                                             _mm512_xor_si512(st[s], here[s]));
            if (done[s] != nullptr) {
                store16(done[s]->value, lane2(stepped));
                if (done[s]->capture != nullptr && done[s]->capture_at == done[s]->end) {
                    store16(done[s]->capture, lane2(stepped));
                }
            } else if (job[s] != nullptr) {
                value[s] = stepped;
                ++pos[s];
                if (job[s]->capture != nullptr && job[s]->capture_at == pos[s]) {
                    store16(job[s]->capture, lane2(stepped));
                }
            }
        });
    }
}

void chains_many(const chain_job *jobs, std::size_t n, bool from_secret,
                 const round_constants &k) {
    if (!from_secret) {
        chains_refill(jobs, n, k);
        return;
    }
    while (n > 0) {
        const std::size_t m = n < BATCH ? n : BATCH;
        bool uniform = m % 2 == 0;
        for (std::size_t i = 1; i < m; ++i) {
            uniform = uniform && jobs[i].start == jobs[0].start && jobs[i].end == jobs[0].end;
        }
        with_group_size<BATCH_PAIRS>((m + 1) / 2, [&](auto pairs) {
            if (uniform) {
                chains_group<pairs(), true>(jobs, m, from_secret, k);
            } else {
                chains_group<pairs(), false>(jobs, m, from_secret, k);
            }
        });
        jobs += m;
        n -= m;
    }
}

}  // namespace

const hw::isa_ops hw::vaes512_ops = {
    perm512_single, hash512_single, hash256_single, perm512_many, thash1_many,
    prf_many,       chains_many,    absorb,         thash_many,
};

}  // namespace kelvaris::haraka
