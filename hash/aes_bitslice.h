// Constant-time AES round core on bitsliced states. Internal to the library.
//
// A bitsliced state is eight words q0..q7; word qi holds bit i of every state
// byte. Two widths exist and share every algorithm below:
//
//   64-bit words, four AES blocks:  byte j of block b (row r = j % 4, column
//                                   c = j / 4) sits at bit 16r + 4c + b;
//   32-bit words, two AES blocks:   the same byte sits at bit 8r + 2c + b.
//
// So each word is four row lanes of (4 * blocks) bits; inside a lane the
// columns follow each other, each column holding one bit per block. A round
// key is stored in exactly the same form as the state it is added to.
//
// The S-box and the orthogonalisation are plain bitwise code on bytes and
// also take the compilers' generic vectors (bit_word), of which the
// row-sliced form of haraka_rowslice.h is made.
//
// Everything here is a fixed sequence of word-wide AND/OR/XOR/NOT, constant
// shifts and constant rotations: no branch and no memory index depends on the
// data, and the S-box is a Boolean circuit rather than a table.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__GNUC__)
#define KELVARIS_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define KELVARIS_ALWAYS_INLINE inline
#endif

namespace kelvaris::haraka {

// Generic vectors of 16 and 32 bytes; GCC and Clang lower each operation to
// the SIMD registers the target has (SSE2, AVX2, NEON), pairs of them when a
// register is narrower.
using u16x8 = std::uint16_t __attribute__((vector_size(16)));
using u16x16 = std::uint16_t __attribute__((vector_size(32)));

// Words of the bitwise operations: an element type and a number of elements.
template <class W>
struct word_traits;

template <class E, std::size_t N>
struct word_shape {
  using element = E;
  static constexpr std::size_t elements = N;
};

template <> struct word_traits<std::uint32_t> : word_shape<std::uint32_t, 1> {};
template <> struct word_traits<std::uint64_t> : word_shape<std::uint64_t, 1> {};
template <> struct word_traits<u16x8> : word_shape<std::uint16_t, 8> {};
template <> struct word_traits<u16x16> : word_shape<std::uint16_t, 16> {};

template <class W>
concept bit_word = requires { typename word_traits<W>::element; };

template <bit_word W>
using element_t = typename word_traits<W>::element;
template <bit_word W>
inline constexpr std::size_t elements_of = word_traits<W>::elements;

// The two word widths of the bitsliced forms.
template <class W>
concept slice_word = std::same_as<W, std::uint32_t> || std::same_as<W, std::uint64_t>;

template <slice_word W>
using bitsliced_state = std::array<W, 8>;
using bitsliced_state64 = bitsliced_state<std::uint64_t>;  // four blocks
using bitsliced_state32 = bitsliced_state<std::uint32_t>;  // two blocks

// Geometry of one width.
template <slice_word W>
struct slice_layout {
  static constexpr unsigned blocks = sizeof(W) / 2;  // 4 or 2
  static constexpr unsigned lane = 4 * blocks;       // bits per row lane: 16 or 8
};

// The bits of `from` as a To: std::bit_cast's builtin, always inlined, so
// that it is compiled for the instructions of the code that uses it (the
// AVX2 build of the portable batches passes 32-byte vectors through it).
template <class To, class From>
  requires(sizeof(To) == sizeof(From))
KELVARIS_ALWAYS_INLINE constexpr To bits_as(const From &from) noexcept {
  return __builtin_bit_cast(To, from);
}

// An element value in every element of a word.
template <bit_word W>
KELVARIS_ALWAYS_INLINE constexpr W splat(element_t<W> v) {
  if constexpr (elements_of<W> == 1) {
    return v;
  } else {
    return W{} + v;
  }
}

// ---------------------------------------------------------------------------
// Little-endian byte order.

constexpr std::uint32_t br_dec32le(std::span<const std::uint8_t, 4> src) {
  return static_cast<std::uint32_t>(src[0]) | (static_cast<std::uint32_t>(src[1]) << 8) |
         (static_cast<std::uint32_t>(src[2]) << 16) | (static_cast<std::uint32_t>(src[3]) << 24);
}

constexpr void br_enc32le(std::span<std::uint8_t, 4> dst, std::uint32_t x) {
  dst[0] = static_cast<std::uint8_t>(x);
  dst[1] = static_cast<std::uint8_t>(x >> 8);
  dst[2] = static_cast<std::uint8_t>(x >> 16);
  dst[3] = static_cast<std::uint8_t>(x >> 24);
}

// Decodes dst.size() words from the 4 * dst.size() bytes of src.
constexpr void br_range_dec32le(std::span<std::uint32_t> dst, std::span<const std::uint8_t> src) {
  for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = br_dec32le(src.subspan(4 * i).first<4>());
}

// Encodes src.size() words into the 4 * src.size() bytes of dst.
constexpr void br_range_enc32le(std::span<std::uint8_t> dst, std::span<const std::uint32_t> src) {
  for (std::size_t i = 0; i < src.size(); ++i) br_enc32le(dst.subspan(4 * i).first<4>(), src[i]);
}

// ---------------------------------------------------------------------------
// Rotations by a whole number of row lanes.

constexpr std::uint64_t rotr32(std::uint64_t x) { return std::rotr(x, 32); }
constexpr std::uint32_t rotr16(std::uint32_t x) { return std::rotr(x, 16); }

// ---------------------------------------------------------------------------
// Orthogonalisation: transposes, for every k, the 8x8 bit matrix made of bits
// 8k..8k+7 of the eight words. Its own inverse.

template <bit_word W>
KELVARIS_ALWAYS_INLINE constexpr void ct_ortho(std::span<W, 8> q) {
  constexpr auto swap = [](W& a, W& b, unsigned s, W lo) {
    const W hi = static_cast<W>(~lo);
    const W x = a;
    const W y = b;
    a = (x & lo) | ((y << s) & hi);
    b = ((x >> s) & lo) | (y & hi);
  };
  using E = element_t<W>;
  const W m1 = splat<W>(static_cast<E>(0x5555555555555555ULL));
  const W m2 = splat<W>(static_cast<E>(0x3333333333333333ULL));
  const W m4 = splat<W>(static_cast<E>(0x0F0F0F0F0F0F0F0FULL));
  swap(q[0], q[1], 1, m1);
  swap(q[2], q[3], 1, m1);
  swap(q[4], q[5], 1, m1);
  swap(q[6], q[7], 1, m1);
  swap(q[0], q[2], 2, m2);
  swap(q[1], q[3], 2, m2);
  swap(q[4], q[6], 2, m2);
  swap(q[5], q[7], 2, m2);
  swap(q[0], q[4], 4, m4);
  swap(q[1], q[5], 4, m4);
  swap(q[2], q[6], 4, m4);
  swap(q[3], q[7], 4, m4);
}

// ---------------------------------------------------------------------------
// SubBytes: the 115-gate Boyar-Peralta circuit (23 XOR top linear layer,
// 32 AND + 30 XOR middle layer, 30 XOR bottom layer; four outputs
// complemented for the affine constant 0x63). The circuit counts its inputs
// from the most significant bit, so x0 is q7 and x7 is q0; outputs likewise.
//
// Without Affine the four complements are left out and the caller adds 0x63
// to every byte later: ShiftRows and MixColumns map a state of bytes 0x63 to
// itself, so folding the constant into the next round key gives the same
// round.

template <bit_word W, bool Affine = true>
KELVARIS_ALWAYS_INLINE constexpr void ct_sbox(std::span<W, 8> q) {
  const W x0 = q[7];
  const W x1 = q[6];
  const W x2 = q[5];
  const W x3 = q[4];
  const W x4 = q[3];
  const W x5 = q[2];
  const W x6 = q[1];
  const W x7 = q[0];

  // Top linear layer.
  const W y14 = x3 ^ x5;
  const W y13 = x0 ^ x6;
  const W y9 = x0 ^ x3;
  const W y8 = x0 ^ x5;
  const W t0 = x1 ^ x2;
  const W y1 = t0 ^ x7;
  const W y4 = y1 ^ x3;
  const W y12 = y13 ^ y14;
  const W y2 = y1 ^ x0;
  const W y5 = y1 ^ x6;
  const W y3 = y5 ^ y8;
  const W t1 = x4 ^ y12;
  const W y15 = t1 ^ x5;
  const W y20 = t1 ^ x1;
  const W y6 = y15 ^ x7;
  const W y10 = y15 ^ t0;
  const W y11 = y20 ^ y9;
  const W y7 = x7 ^ y11;
  const W y17 = y10 ^ y11;
  const W y19 = y10 ^ y8;
  const W y16 = t0 ^ y11;
  const W y21 = y13 ^ y16;
  const W y18 = x0 ^ y16;

  // Non-linear middle layer: inversion in GF(2^8) via GF(2^4).
  const W t2 = y12 & y15;
  const W t3 = y3 & y6;
  const W t4 = t3 ^ t2;
  const W t5 = y4 & x7;
  const W t6 = t5 ^ t2;
  const W t7 = y13 & y16;
  const W t8 = y5 & y1;
  const W t9 = t8 ^ t7;
  const W t10 = y2 & y7;
  const W t11 = t10 ^ t7;
  const W t12 = y9 & y11;
  const W t13 = y14 & y17;
  const W t14 = t13 ^ t12;
  const W t15 = y8 & y10;
  const W t16 = t15 ^ t12;
  const W t17 = t4 ^ t14;
  const W t18 = t6 ^ t16;
  const W t19 = t9 ^ t14;
  const W t20 = t11 ^ t16;
  const W t21 = t17 ^ y20;
  const W t22 = t18 ^ y19;
  const W t23 = t19 ^ y21;
  const W t24 = t20 ^ y18;

  const W t25 = t21 ^ t22;
  const W t26 = t21 & t23;
  const W t27 = t24 ^ t26;
  const W t28 = t25 & t27;
  const W t29 = t28 ^ t22;
  const W t30 = t23 ^ t24;
  const W t31 = t22 ^ t26;
  const W t32 = t31 & t30;
  const W t33 = t32 ^ t24;
  const W t34 = t23 ^ t33;
  const W t35 = t27 ^ t33;
  const W t36 = t24 & t35;
  const W t37 = t36 ^ t34;
  const W t38 = t27 ^ t36;
  const W t39 = t29 & t38;
  const W t40 = t25 ^ t39;

  const W t41 = t40 ^ t37;
  const W t42 = t29 ^ t33;
  const W t43 = t29 ^ t40;
  const W t44 = t33 ^ t37;
  const W t45 = t42 ^ t41;
  const W z0 = t44 & y15;
  const W z1 = t37 & y6;
  const W z2 = t33 & x7;
  const W z3 = t43 & y16;
  const W z4 = t40 & y1;
  const W z5 = t29 & y7;
  const W z6 = t42 & y11;
  const W z7 = t45 & y17;
  const W z8 = t41 & y10;
  const W z9 = t44 & y12;
  const W z10 = t37 & y3;
  const W z11 = t33 & y4;
  const W z12 = t43 & y13;
  const W z13 = t40 & y5;
  const W z14 = t29 & y2;
  const W z15 = t42 & y9;
  const W z16 = t45 & y14;
  const W z17 = t41 & y8;

  // Bottom linear layer.
  const W t46 = z15 ^ z16;
  const W t47 = z10 ^ z11;
  const W t48 = z5 ^ z13;
  const W t49 = z9 ^ z10;
  const W t50 = z2 ^ z12;
  const W t51 = z2 ^ z5;
  const W t52 = z7 ^ z8;
  const W t53 = z0 ^ z3;
  const W t54 = z6 ^ z7;
  const W t55 = z16 ^ z17;
  const W t56 = z12 ^ t48;
  const W t57 = t50 ^ t53;
  const W t58 = z4 ^ t46;
  const W t59 = z3 ^ t54;
  const W t60 = t46 ^ t57;
  const W t61 = z14 ^ t57;
  const W t62 = t52 ^ t58;
  const W t63 = t49 ^ t58;
  const W t64 = z4 ^ t59;
  const W t65 = t61 ^ t62;
  const W t66 = z1 ^ t63;
  const W s0 = t59 ^ t63;
  constexpr auto affine = [](W x) { return Affine ? static_cast<W>(~x) : x; };
  const W s6 = affine(t56 ^ t62);
  const W s7 = affine(t48 ^ t60);
  const W t67 = t64 ^ t65;
  const W s3 = t53 ^ t66;
  const W s4 = t51 ^ t66;
  const W s5 = t47 ^ t65;
  const W s1 = affine(t64 ^ s3);
  const W s2 = affine(t55 ^ t67);

  q[7] = s0;
  q[6] = s1;
  q[5] = s2;
  q[4] = s3;
  q[3] = s4;
  q[2] = s5;
  q[1] = s6;
  q[0] = s7;
}

// ---------------------------------------------------------------------------
// ShiftRows: in row lane r, new column c takes old column (c + r) mod 4, that
// is the lane rotates right by r columns. Each word is rewritten on its own,
// in two steps: rows 2 and 3 rotate by two columns (a swap of the lane's
// halves), then rows 1 and 3 rotate by one column.

namespace detail {

template <slice_word W>
constexpr W low_bits(unsigned n) {
  return n >= sizeof(W) * 8 ? static_cast<W>(~W{0}) : static_cast<W>((W{1} << n) - 1);
}

// Bits [lo, lo + n) of row lanes r0 and r1.
template <slice_word W>
constexpr W in_lanes(unsigned r0, unsigned r1, unsigned lo, unsigned n) {
  constexpr unsigned L = slice_layout<W>::lane;
  return static_cast<W>((low_bits<W>(n) << (lo + r0 * L)) | (low_bits<W>(n) << (lo + r1 * L)));
}

// Exchanges the bits selected by m with the bits s places above them.
template <slice_word W>
KELVARIS_ALWAYS_INLINE constexpr W delta_swap(W x, unsigned s, W m) {
  const W t = ((x >> s) ^ x) & m;
  return x ^ t ^ static_cast<W>(t << s);
}

}  // namespace detail

template <slice_word W>
KELVARIS_ALWAYS_INLINE constexpr W ct_shift_rows_word(W x) {
  constexpr unsigned B = slice_layout<W>::blocks;  // bits per column in a lane
  constexpr unsigned L = slice_layout<W>::lane;
  x = detail::delta_swap<W>(x, L / 2, detail::in_lanes<W>(2, 3, 0, L / 2));
  constexpr W keep = detail::in_lanes<W>(0, 2, 0, L);
  constexpr W down = detail::in_lanes<W>(1, 3, 0, L - B);
  constexpr W wrap = detail::in_lanes<W>(1, 3, L - B, B);
  return (x & keep) | ((x >> B) & down) | (static_cast<W>(x << (L - B)) & wrap);
}

namespace detail {

// ShiftRows written term by term, one masked shift per moving part of each
// row; used only to check ct_shift_rows_word at compile time.
constexpr std::uint64_t shift_rows_terms(std::uint64_t x) {
  return (x & 0xFFFFULL) | ((x >> 4) & 0x0FFF0000ULL) | ((x << 12) & 0xF0000000ULL) |
         ((x >> 8) & 0x000000FF00000000ULL) | ((x << 8) & 0x0000FF0000000000ULL) |
         ((x >> 12) & 0x000F000000000000ULL) | ((x << 4) & 0xFFF0000000000000ULL);
}
constexpr std::uint32_t shift_rows_terms(std::uint32_t x) {
  return (x & 0xFFU) | ((x >> 2) & 0x3F00U) | ((x << 6) & 0xC000U) | ((x >> 4) & 0x0F0000U) |
         ((x << 4) & 0xF00000U) | ((x >> 6) & 0x03000000U) | ((x << 2) & 0xFC000000U);
}

// Two bit permutations are equal when they agree on every single bit.
template <slice_word W, class F, class G>
constexpr bool same_bit_permutation(F f, G g) {
  for (unsigned i = 0; i < sizeof(W) * 8; ++i) {
    if (f(W{1} << i) != g(W{1} << i)) return false;
  }
  return true;
}

static_assert(same_bit_permutation<std::uint64_t>(
    [](std::uint64_t x) { return ct_shift_rows_word(x); },
    [](std::uint64_t x) { return shift_rows_terms(x); }));
static_assert(same_bit_permutation<std::uint32_t>(
    [](std::uint32_t x) { return ct_shift_rows_word(x); },
    [](std::uint32_t x) { return shift_rows_terms(x); }));

}  // namespace detail

template <slice_word W>
KELVARIS_ALWAYS_INLINE constexpr void ct_shift_rows(std::span<W, 8> q) {
  for (W& x : q) x = ct_shift_rows_word(x);
}

// ---------------------------------------------------------------------------
// MixColumns, as b = 2(a + ρa) + ρa + ρ²(a + ρa), where ρ brings row r+1 into
// row r (a rotation by one row lane) and doubling in GF(2^8) maps the bit
// planes 7 -> 0, 0+7 -> 1, 1 -> 2, 2+7 -> 3, 3+7 -> 4, 4 -> 5, 5 -> 6, 6 -> 7.

template <slice_word W>
KELVARIS_ALWAYS_INLINE constexpr void ct_mix_columns(std::span<W, 8> q) {
  constexpr unsigned L = slice_layout<W>::lane;
  const W q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
  const W q4 = q[4], q5 = q[5], q6 = q[6], q7 = q[7];
  const W r0 = std::rotr(q0, L), r1 = std::rotr(q1, L), r2 = std::rotr(q2, L);
  const W r3 = std::rotr(q3, L), r4 = std::rotr(q4, L), r5 = std::rotr(q5, L);
  const W r6 = std::rotr(q6, L), r7 = std::rotr(q7, L);
  constexpr auto R2 = [](W x) { return std::rotr(x, 2 * L); };

  q[0] = q7 ^ r7 ^ r0 ^ R2(q0 ^ r0);
  q[1] = q0 ^ r0 ^ q7 ^ r7 ^ r1 ^ R2(q1 ^ r1);
  q[2] = q1 ^ r1 ^ r2 ^ R2(q2 ^ r2);
  q[3] = q2 ^ r2 ^ q7 ^ r7 ^ r3 ^ R2(q3 ^ r3);
  q[4] = q3 ^ r3 ^ q7 ^ r7 ^ r4 ^ R2(q4 ^ r4);
  q[5] = q4 ^ r4 ^ r5 ^ R2(q5 ^ r5);
  q[6] = q5 ^ r5 ^ r6 ^ R2(q6 ^ r6);
  q[7] = q6 ^ r6 ^ r7 ^ R2(q7 ^ r7);
}

// ---------------------------------------------------------------------------
// AddRoundKey: the key is already in the state's bitsliced form.

template <slice_word W>
KELVARIS_ALWAYS_INLINE constexpr void ct_add_round_key(std::span<W, 8> q,
                                                       std::span<const W, 8> key) {
  for (std::size_t i = 0; i < 8; ++i) q[i] ^= key[i];
}

// One full forward AES round on every block of the state.
template <slice_word W>
KELVARIS_ALWAYS_INLINE constexpr void ct_aes_round(std::span<W, 8> q, std::span<const W, 8> key) {
  ct_sbox<W>(q);
  ct_shift_rows<W>(q);
  ct_mix_columns<W>(q);
  ct_add_round_key<W>(q, key);
}

// ---------------------------------------------------------------------------
// Conversions between plain bytes and the bitsliced forms.

// Spreads the four column words of one block over two words: byte 2t of q0
// is row t of column 0 and byte 2t+1 row t of column 2; q1 likewise holds
// columns 1 and 3.
constexpr void br_aes_ct64_interleave_in(std::uint64_t& q0, std::uint64_t& q1,
                                         std::span<const std::uint32_t, 4> w) {
  constexpr auto spread = [](std::uint32_t v) {
    std::uint64_t x = v;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
    return x;
  };
  q0 = spread(w[0]) | (spread(w[2]) << 8);
  q1 = spread(w[1]) | (spread(w[3]) << 8);
}

// Inverse of br_aes_ct64_interleave_in.
constexpr void br_aes_ct64_interleave_out(std::span<std::uint32_t, 4> w, std::uint64_t q0,
                                          std::uint64_t q1) {
  constexpr auto gather = [](std::uint64_t x) {
    x &= 0x00FF00FF00FF00FFULL;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFULL;
    return static_cast<std::uint32_t>(x | (x >> 16));
  };
  w[0] = gather(q0);
  w[1] = gather(q1);
  w[2] = gather(q0 >> 8);
  w[3] = gather(q1 >> 8);
}

// Wide load: 64 bytes (block b = bytes 16b..16b+15) into a 64-bit state.
KELVARIS_ALWAYS_INLINE constexpr void load_wide(std::span<std::uint64_t, 8> q,
                                                std::span<const std::uint8_t, 64> in) {
  std::array<std::uint32_t, 16> w{};
  br_range_dec32le(w, in);
  for (std::size_t b = 0; b < 4; ++b) {
    br_aes_ct64_interleave_in(q[b], q[b + 4], std::span<const std::uint32_t, 4>(&w[4 * b], 4));
  }
  ct_ortho<std::uint64_t>(q);
}

// Wide store: the inverse of load_wide. Leaves q transposed back; callers
// pass a copy when they still need the state.
KELVARIS_ALWAYS_INLINE constexpr void store_wide(std::span<std::uint8_t, 64> out,
                                                 std::span<std::uint64_t, 8> q) {
  ct_ortho<std::uint64_t>(q);
  std::array<std::uint32_t, 16> w{};
  for (std::size_t b = 0; b < 4; ++b) {
    br_aes_ct64_interleave_out(std::span<std::uint32_t, 4>(&w[4 * b], 4), q[b], q[b + 4]);
  }
  br_range_enc32le(out, w);
}

// Narrow load: 32 bytes (block 0 = bytes 0..15, block 1 = bytes 16..31).
KELVARIS_ALWAYS_INLINE constexpr void load_narrow(std::span<std::uint32_t, 8> q,
                                                  std::span<const std::uint8_t, 32> in) {
  for (std::size_t i = 0; i < 4; ++i) {
    q[2 * i] = br_dec32le(in.subspan(4 * i).first<4>());
    q[2 * i + 1] = br_dec32le(in.subspan(16 + 4 * i).first<4>());
  }
  ct_ortho<std::uint32_t>(q);
}

// Narrow store: the inverse of load_narrow (q is left transposed back).
KELVARIS_ALWAYS_INLINE constexpr void store_narrow(std::span<std::uint8_t, 32> out,
                                                   std::span<std::uint32_t, 8> q) {
  ct_ortho<std::uint32_t>(q);
  for (std::size_t i = 0; i < 4; ++i) {
    br_enc32le(out.subspan(4 * i).first<4>(), q[2 * i]);
    br_enc32le(out.subspan(16 + 4 * i).first<4>(), q[2 * i + 1]);
  }
}

// ---------------------------------------------------------------------------
// The named operations of each width.

inline void br_aes_ct64_ortho(bitsliced_state64& q) { ct_ortho<std::uint64_t>(q); }
inline void br_aes_ct64_bitslice_Sbox(bitsliced_state64& q) { ct_sbox<std::uint64_t>(q); }
inline void shift_rows(bitsliced_state64& q) { ct_shift_rows<std::uint64_t>(q); }
inline void shift_rows32(bitsliced_state32& q) { ct_shift_rows<std::uint32_t>(q); }
inline void mix_columns(bitsliced_state64& q) { ct_mix_columns<std::uint64_t>(q); }
inline void mix_columns32(bitsliced_state32& q) { ct_mix_columns<std::uint32_t>(q); }
inline void add_round_key(bitsliced_state64& q, const bitsliced_state64& key) {
  ct_add_round_key<std::uint64_t>(q, key);
}
inline void add_round_key32(bitsliced_state32& q, const bitsliced_state32& key) {
  ct_add_round_key<std::uint32_t>(q, key);
}

}  // namespace kelvaris::haraka
