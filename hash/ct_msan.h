// MemorySanitizer builds only: what the constant-time check under
// MemorySanitizer needs from the library's code. In every other build this
// header is empty (the test msan_header_is_empty checks it), so the objects
// of those builds are the same with it as without it.
//
// The check (tests/ct/msan.cmake) marks secret bytes uninitialised;
// MemorySanitizer then reports every branch and every memory address that
// depends on them. Two of its rules lose track of secrets in the hardware
// AES backends, and this header replaces them, for the code that includes it
// after <immintrin.h> (haraka_hw.h, which every backend includes):
//  - An AES round is taken as a byte-wise OR of its two inputs' marks, but
//    every byte of a round's output depends on every byte of its block's
//    state and round key: a marked byte no longer marks its dependants, and
//    over the rounds hash outputs lose their marks. Here any marked bit of a
//    128-bit block's state or round key marks that whole block of the
//    output, which is never less than the truth.
//  - Ternary logic (vpternlog) has no rule of its own: a marked input is
//    reported as a use (a false report), and the result is unmarked. Here it
//    is rebuilt from AND, OR and NOT, which MemorySanitizer follows bit by
//    bit.
// It also gives declassify, which unmarks what a signature publishes, and
// counts the AES round instructions that run, by register width, so that the
// check can tell which backend's code computed its hashes.
#pragma once

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define KELVARIS_CT_MSAN 1
#endif
#endif

#ifdef KELVARIS_CT_MSAN

#include <immintrin.h>
#include <sanitizer/msan_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kelvaris::ct_msan {

// AES round instructions run in this process, on 128-bit (AES-NI), 256-bit
// and 512-bit (VAES) registers: each hardware backend's code runs its own
// width, the portable backend none.
inline std::atomic<unsigned long long> aes_rounds_128{0};
inline std::atomic<unsigned long long> aes_rounds_256{0};
inline std::atomic<unsigned long long> aes_rounds_512{0};

namespace {

// The `n` bytes at `p` are published: no longer secret.
inline void declassify(const void *p, std::size_t n) { __msan_unpoison(p, n); }

// `out` computed from `state` and `key` one 128-bit block (lane) at a time:
// every block of `out` whose state or key block has a marked bit becomes
// marked in full. Templates, so that each is compiled only where the
// intrinsics it stands for are used.
template <class V>
__attribute__((always_inline)) inline V whole_blocks(V out, V state, V key) {
    constexpr std::size_t lanes = sizeof(V) / 16;
    unsigned char s[sizeof(V)];
    unsigned char k[sizeof(V)];
    __builtin_memcpy(s, &state, sizeof s);
    __builtin_memcpy(k, &key, sizeof k);
    if (__msan_test_shadow(s, sizeof s) < 0 && __msan_test_shadow(k, sizeof k) < 0) {
        return out;
    }
    unsigned char o[sizeof(V)];
    __builtin_memcpy(o, &out, sizeof o);
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        if (__msan_test_shadow(s + 16 * lane, 16) >= 0 || __msan_test_shadow(k + 16 * lane, 16) >= 0) {
            __msan_poison(o + 16 * lane, 16);
        }
    }
    __builtin_memcpy(&out, o, sizeof o);
    return out;
}

// An AES round instruction (`round` is the intrinsic) with that rule,
// counted.
template <auto round, class V>
__attribute__((always_inline)) inline V aes(V x, V k) {
    static_assert(sizeof(V) == 16 || sizeof(V) == 32 || sizeof(V) == 64);
    std::atomic<unsigned long long> &count = sizeof(V) == 16   ? aes_rounds_128
                                             : sizeof(V) == 32 ? aes_rounds_256
                                                               : aes_rounds_512;
    count.fetch_add(1, std::memory_order_relaxed);
    return whole_blocks(round(x, k), x, k);
}

// Bit i of `imm` is the result for the inputs a, b, c with i = 4a + 2b + c:
// the OR of the minterms it selects.
template <unsigned imm, class V, class Ops>
__attribute__((always_inline)) inline V ternary(V a, V b, V c) {
    const V na = Ops::not_(a);
    const V nb = Ops::not_(b);
    const V nc = Ops::not_(c);
    V r = Ops::zero();
    for (unsigned i = 0; i < 8; ++i) {
        if (((imm >> i) & 1u) != 0) {
            const V x = (i & 4u) != 0 ? a : na;
            const V y = (i & 2u) != 0 ? b : nb;
            const V z = (i & 1u) != 0 ? c : nc;
            r = Ops::or_(r, Ops::and_(x, Ops::and_(y, z)));
        }
    }
    return r;
}

template <class V>
struct bit_ops;
template <>
struct bit_ops<__m128i> {
    static __m128i zero() { return _mm_setzero_si128(); }
    static __m128i not_(__m128i x) { return _mm_xor_si128(x, _mm_set1_epi32(-1)); }
    static __m128i and_(__m128i x, __m128i y) { return _mm_and_si128(x, y); }
    static __m128i or_(__m128i x, __m128i y) { return _mm_or_si128(x, y); }
};
template <>
struct bit_ops<__m256i> {
    static __m256i zero() { return _mm256_setzero_si256(); }
    static __m256i not_(__m256i x) { return _mm256_xor_si256(x, _mm256_set1_epi32(-1)); }
    static __m256i and_(__m256i x, __m256i y) { return _mm256_and_si256(x, y); }
    static __m256i or_(__m256i x, __m256i y) { return _mm256_or_si256(x, y); }
};
template <>
struct bit_ops<__m512i> {
    static __m512i zero() { return _mm512_setzero_si512(); }
    static __m512i not_(__m512i x) { return _mm512_xor_si512(x, _mm512_set1_epi32(-1)); }
    static __m512i and_(__m512i x, __m512i y) { return _mm512_and_si512(x, y); }
    static __m512i or_(__m512i x, __m512i y) { return _mm512_or_si512(x, y); }
};

template <unsigned imm, class V>
__attribute__((always_inline)) inline V ternarylogic(V a, V b, V c) {
    return ternary<imm, V, bit_ops<V>>(a, b, c);
}
// The masked forms: lanes whose mask bit is clear keep `a` (mask) or are
// zero (maskz).
template <unsigned imm, class V>
__attribute__((always_inline)) inline V mask_ternarylogic_epi64(V a, __mmask8 m, V b, V c) {
    return _mm512_mask_mov_epi64(a, m, ternarylogic<imm>(a, b, c));
}
template <unsigned imm, class V>
__attribute__((always_inline)) inline V maskz_ternarylogic_epi64(__mmask8 m, V a, V b, V c) {
    return _mm512_maskz_mov_epi64(m, ternarylogic<imm>(a, b, c));
}
template <unsigned imm, class V>
__attribute__((always_inline)) inline V mask_ternarylogic_epi32(V a, __mmask16 m, V b, V c) {
    return _mm512_mask_mov_epi32(a, m, ternarylogic<imm>(a, b, c));
}
template <unsigned imm, class V>
__attribute__((always_inline)) inline V maskz_ternarylogic_epi32(__mmask16 m, V a, V b, V c) {
    return _mm512_maskz_mov_epi32(m, ternarylogic<imm>(a, b, c));
}

}  // namespace
}  // namespace kelvaris::ct_msan

// In each, the intrinsic's own name is not expanded again: it names the
// intrinsic itself.
#define _mm_aesenc_si128(x, k) ::kelvaris::ct_msan::aes<_mm_aesenc_si128>(x, k)
#define _mm_aesenclast_si128(x, k) ::kelvaris::ct_msan::aes<_mm_aesenclast_si128>(x, k)
#define _mm256_aesenc_epi128(x, k) ::kelvaris::ct_msan::aes<_mm256_aesenc_epi128>(x, k)
#define _mm256_aesenclast_epi128(x, k) ::kelvaris::ct_msan::aes<_mm256_aesenclast_epi128>(x, k)
#define _mm512_aesenc_epi128(x, k) ::kelvaris::ct_msan::aes<_mm512_aesenc_epi128>(x, k)
#define _mm512_aesenclast_epi128(x, k) ::kelvaris::ct_msan::aes<_mm512_aesenclast_epi128>(x, k)

#undef _mm_ternarylogic_epi32
#undef _mm_ternarylogic_epi64
#undef _mm256_ternarylogic_epi32
#undef _mm256_ternarylogic_epi64
#undef _mm512_ternarylogic_epi32
#undef _mm512_ternarylogic_epi64
#undef _mm512_mask_ternarylogic_epi32
#undef _mm512_mask_ternarylogic_epi64
#undef _mm512_maskz_ternarylogic_epi32
#undef _mm512_maskz_ternarylogic_epi64
#define _mm_ternarylogic_epi32(a, b, c, imm) ::kelvaris::ct_msan::ternarylogic<(imm)>(a, b, c)
#define _mm_ternarylogic_epi64(a, b, c, imm) ::kelvaris::ct_msan::ternarylogic<(imm)>(a, b, c)
#define _mm256_ternarylogic_epi32(a, b, c, imm) ::kelvaris::ct_msan::ternarylogic<(imm)>(a, b, c)
#define _mm256_ternarylogic_epi64(a, b, c, imm) ::kelvaris::ct_msan::ternarylogic<(imm)>(a, b, c)
#define _mm512_ternarylogic_epi32(a, b, c, imm) ::kelvaris::ct_msan::ternarylogic<(imm)>(a, b, c)
#define _mm512_ternarylogic_epi64(a, b, c, imm) ::kelvaris::ct_msan::ternarylogic<(imm)>(a, b, c)
#define _mm512_mask_ternarylogic_epi32(a, m, b, c, imm) \
    ::kelvaris::ct_msan::mask_ternarylogic_epi32<(imm)>(a, m, b, c)
#define _mm512_mask_ternarylogic_epi64(a, m, b, c, imm) \
    ::kelvaris::ct_msan::mask_ternarylogic_epi64<(imm)>(a, m, b, c)
#define _mm512_maskz_ternarylogic_epi32(m, a, b, c, imm) \
    ::kelvaris::ct_msan::maskz_ternarylogic_epi32<(imm)>(m, a, b, c)
#define _mm512_maskz_ternarylogic_epi64(m, a, b, c, imm) \
    ::kelvaris::ct_msan::maskz_ternarylogic_epi64<(imm)>(m, a, b, c)

#endif  // KELVARIS_CT_MSAN
