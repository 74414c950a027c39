// Haraka on row-sliced states: one pass runs the permutation of many
// independent states. Internal to the library.
//
// A bitsliced word (aes_bitslice.h) holds the four row lanes of one state
// side by side: 16 bits each for Haraka-512, 8 bits for Haraka-256. The
// row-sliced form gives every row its own words instead, and fills the words
// with the same row of many states:
//
//   q[r][i], row r = 0..3, bit plane i = 0..7, is a word of fields F (the row
//   lane type: 16 bits for Haraka-512, 8 bits for Haraka-256); field s of
//   every word belongs to state s and holds bit i of row r of all its
//   columns, one bit per column.
//
// So a 16-byte word carries 8 Haraka-512 or 16 Haraka-256 states. SubBytes,
// MixColumns and AddRoundKey act on whole words; ShiftRows and MIX only move
// columns, that is bits inside every field.
//
// Which bit of a field holds which column (the layout) is free, and each
// Haraka round uses its own: MIX, which ends a round, then becomes a
// renaming of bit positions merged with the ShiftRows that follows it, and
// the layouts are chosen so that these moves, done with masked shifts, are
// cheap (see rowslice_schedule). The state is stored from the layout the last
// MIX leads to, so that MIX costs nothing.
//
// As in the bitsliced form, every step is a fixed sequence of word-wide
// bitwise operations and constant shifts, and round keys are picked by round
// number only: nothing depends on the data.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "hash/aes_bitslice.h"
#include "hash/haraka_core.h"

namespace kelvaris::haraka {

// A row lane type: std::uint16_t for Haraka-512, std::uint8_t for Haraka-256.
template <class F>
concept row_field = std::same_as<F, std::uint16_t> || std::same_as<F, std::uint8_t>;

// Columns of a state, numbered 4b + c for column c of block b: 16 or 8. The
// bytes of column j, rows 0..3, are the state bytes 4j..4j+3.
template <row_field F>
inline constexpr std::size_t columns_of = 8 * sizeof(F);

// A layout: the bit of the field that holds column j, for every j.
template <row_field F>
using column_layout = std::array<std::uint8_t, columns_of<F>>;

// The bitsliced word of one state (four row lanes).
template <row_field F>
using single_word_of = std::conditional_t<sizeof(F) == 2, std::uint64_t, std::uint32_t>;

// Geometry of a row-sliced form of words W with fields F.
template <bit_word W, row_field F>
  requires(sizeof(element_t<W>) % sizeof(F) == 0)
inline constexpr std::size_t states_of = sizeof(W) / sizeof(F);

template <bit_word W>
using rowsliced_state = std::array<std::array<W, 8>, 4>;  // [row][bit plane]

template <bit_word W>
using rowsliced_keys = std::array<rowsliced_state<W>, 10>;  // one per AES round

// ---------------------------------------------------------------------------
// Moving bits inside every field.

// A fixed permutation of the bits of a field as masked shifts: the result is
// the OR over the terms of (x shifted left by `shift`, right when negative)
// AND mask. A term whose mask keeps every bit the shift leaves in the field
// needs no AND when fields fill whole elements.
struct field_term {
  int shift;
  std::uint16_t mask;
};

template <row_field F>
struct field_move {
  std::size_t count = 0;
  std::array<field_term, 16> terms{};
};

// The move taking bit from[k] to bit to[k], for every k.
template <row_field F>
constexpr field_move<F> make_field_move(const column_layout<F> &from, const column_layout<F> &to) {
  field_move<F> m;
  for (std::size_t k = 0; k < from.size(); ++k) {
    const int shift = int{to[k]} - int{from[k]};
    std::size_t t = 0;
    while (t < m.count && m.terms[t].shift != shift) ++t;
    if (t == m.count) m.terms[m.count++] = {shift, 0};
    m.terms[t].mask = static_cast<std::uint16_t>(m.terms[t].mask | (1U << to[k]));
  }
  return m;
}

// Whether a layout puts every column on its own bit.
template <row_field F>
constexpr bool is_permutation(const column_layout<F> &l) {
  unsigned seen = 0;
  for (const auto bit : l) {
    if (bit >= columns_of<F> || (seen >> bit & 1)) return false;
    seen |= 1U << bit;
  }
  return true;
}

namespace rowslice_detail {

// v repeated in every F field of an element of W, broadcast to all elements.
template <bit_word W, row_field F>
constexpr W every_field(std::uint16_t v) {
  using E = element_t<W>;
  E e = 0;
  for (std::size_t k = 0; k < sizeof(E) / sizeof(F); ++k) {
    e = static_cast<E>(e | (static_cast<E>(static_cast<F>(v)) << (8 * sizeof(F) * k)));
  }
  return splat<W>(e);
}

// The same for a value known at run time (a round key's field): a splat of
// F lanes, not a sum of shifted copies, which the optimiser may turn into a
// multiplication. Both are the same bits; a splat also keeps the secret
// marks of the constant-time check under MemorySanitizer on every copy,
// where its rule for a multiplication keeps them on the lowest one only.
template <class F, std::size_t Bytes>
struct lanes_of;
template <std::size_t Bytes>
struct lanes_of<std::uint8_t, Bytes> {
  typedef std::uint8_t type __attribute__((vector_size(Bytes)));
};
template <std::size_t Bytes>
struct lanes_of<std::uint16_t, Bytes> {
  typedef std::uint16_t type __attribute__((vector_size(Bytes)));
};

template <bit_word W, row_field F>
KELVARIS_ALWAYS_INLINE W every_field_of(F v) {
  using lanes = typename lanes_of<F, sizeof(W)>::type;
  return __builtin_bit_cast(W, lanes{} + v);
}

template <bit_word W, row_field F, field_term T>
KELVARIS_ALWAYS_INLINE W apply_term(W x) {
  constexpr unsigned bits = 8 * sizeof(F);
  constexpr std::uint16_t all = static_cast<std::uint16_t>((1U << bits) - 1);
  // The bits of a field that survive the shift when fields fill elements.
  constexpr std::uint16_t kept = [] {
    if constexpr (T.shift >= 0) {
      return static_cast<std::uint16_t>((all << T.shift) & all);
    } else {
      return static_cast<std::uint16_t>(all >> -T.shift);
    }
  }();
  constexpr bool whole = sizeof(element_t<W>) == sizeof(F);
  W y = x;
  if constexpr (T.shift > 0) y = static_cast<W>(x << T.shift);
  if constexpr (T.shift < 0) y = static_cast<W>(x >> -T.shift);
  if constexpr ((whole && T.mask == kept) || (T.shift == 0 && T.mask == all)) {
    return y;
  } else {
    return y & every_field<W, F>(T.mask);
  }
}

}  // namespace rowslice_detail

// Applies a move (a constant) to every field of x.
template <bit_word W, row_field F, field_move<F> M>
KELVARIS_ALWAYS_INLINE W apply_field_move(W x) {
  return [&]<std::size_t... T>(std::index_sequence<T...>) {
    return (rowslice_detail::apply_term<W, F, M.terms[T]>(x) | ...);
  }(std::make_index_sequence<M.count>{});
}

// ---------------------------------------------------------------------------
// The layouts of each Haraka round.
//
// Round k's two AES rounds work in layout[k]. MIX after round k takes output
// column j from input column pi(j); instead of moving bits, it is folded
// into the ShiftRows of round k + 1's first AES round, which therefore moves
// bits from layout[k] straight to layout[k + 1]. After the last round the
// state is read out through the layout that MIX leads to.
//
// The layouts were picked, among those that place blocks and columns as two
// nested indices in some order, to minimise the masked shifts of all these
// moves; any layouts give the same result, these only faster.
template <row_field F>
struct rowslice_schedule;

template <>
struct rowslice_schedule<std::uint16_t> {
  static constexpr std::array<std::size_t, 16> pi = {3, 11, 7, 15, 8, 0, 12, 4,
                                                     9, 1, 13, 5, 2, 10, 6, 14};
  static constexpr std::array<column_layout<std::uint16_t>, 5> layout = {{
      {4, 8, 12, 0, 5, 9, 13, 1, 6, 10, 14, 2, 7, 11, 15, 3},
      {2, 1, 3, 0, 6, 5, 7, 4, 10, 9, 11, 8, 14, 13, 15, 12},
      {8, 4, 12, 0, 10, 6, 14, 2, 9, 5, 13, 1, 11, 7, 15, 3},
      {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15},
      {1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12},
  }};
};

template <>
struct rowslice_schedule<std::uint8_t> {
  static constexpr std::array<std::size_t, 8> pi = {0, 4, 1, 5, 2, 6, 3, 7};
  static constexpr std::array<column_layout<std::uint8_t>, 5> layout = {{
      {0, 2, 4, 6, 1, 3, 5, 7},
      {2, 3, 0, 1, 6, 7, 4, 5},
      {4, 6, 5, 7, 0, 2, 1, 3},
      {0, 2, 4, 6, 1, 3, 5, 7},
      {0, 1, 2, 3, 4, 5, 6, 7},
  }};
};

namespace rowslice_detail {

template <row_field F>
using schedule = rowslice_schedule<F>;

// Column j after ShiftRows of row r takes column shift_col(j, r) before.
constexpr std::size_t shift_col(std::size_t j, std::size_t r) {
  return (j & ~std::size_t{3}) | ((j + r) & 3);
}

// The layout of the state read out after the last MIX.
template <row_field F>
constexpr column_layout<F> final_layout() {
  column_layout<F> l{};
  for (std::size_t j = 0; j < l.size(); ++j) l[j] = schedule<F>::layout[4][schedule<F>::pi[j]];
  return l;
}

// The bit move of row r before MixColumns of AES round e: ShiftRows inside
// layout[e / 2], or, for the first AES round of a Haraka round after the
// first, the previous round's MIX followed by ShiftRows.
template <row_field F>
constexpr field_move<F> round_move(std::size_t e, std::size_t r) {
  const auto &L = schedule<F>::layout;
  const std::size_t k = e / 2;
  column_layout<F> from{};
  for (std::size_t j = 0; j < from.size(); ++j) {
    const std::size_t before = shift_col(j, r);
    from[j] = (e % 2 == 0 && k > 0) ? L[k - 1][schedule<F>::pi[before]] : L[k][before];
  }
  return make_field_move<F>(from, L[k]);
}

// The layout of the bitsliced form: column j = 4b + c of a row lane at bit
// 4c + b (Haraka-512) or 2c + b (Haraka-256).
template <row_field F>
constexpr column_layout<F> bitsliced_layout() {
  constexpr std::size_t blocks = columns_of<F> / 4;
  column_layout<F> l{};
  for (std::size_t j = 0; j < l.size(); ++j) {
    l[j] = static_cast<std::uint8_t>(blocks * (j % 4) + j / 4);
  }
  return l;
}

template <row_field F>
constexpr bool schedule_is_valid() {
  for (const auto &l : schedule<F>::layout) {
    if (!is_permutation<F>(l)) return false;
  }
  return is_permutation<F>(final_layout<F>());
}
static_assert(schedule_is_valid<std::uint16_t>() && schedule_is_valid<std::uint8_t>());

}  // namespace rowslice_detail

// ---------------------------------------------------------------------------
// Round keys, loads and stores.

// The ten round keys of a bitsliced table, row-sliced in each round's layout
// with every field equal: all states of a pass use the same keys. The
// S-box's affine constant 0x63 is added to them (rowslice_haraka_rounds runs
// the S-box without it).
template <bit_word W, row_field F>
void rowslice_keys(rowsliced_keys<W> &out, const rc_table_of<single_word_of<F>> &rc) {
  constexpr unsigned lane = 8 * sizeof(F);
  constexpr std::uint8_t affine = 0x63;
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    const auto round = [&]<std::size_t Kr>() {
      constexpr field_move<F> to_layout = make_field_move<F>(
          rowslice_detail::bitsliced_layout<F>(), rowslice_schedule<F>::layout[Kr]);
      for (std::size_t j = 0; j < 2; ++j) {
        const std::size_t e = 2 * Kr + j;
        for (std::size_t r = 0; r < 4; ++r) {
          for (std::size_t i = 0; i < 8; ++i) {
            const auto field = static_cast<std::uint32_t>(
                static_cast<F>(rc[e][i] >> (lane * r)) ^ ((affine >> i & 1) ? F(~F{0}) : F{0}));
            const auto moved = static_cast<F>(apply_field_move<std::uint32_t, F, to_layout>(field));
            out[e][r][i] = rowslice_detail::every_field_of<W, F>(moved);
          }
        }
      }
    };
    (round.template operator()<K>(), ...);
  }(std::make_index_sequence<5>{});
}

namespace rowslice_detail {

// How the fields of a word are assembled and taken apart: as 64-bit chunks
// built in registers (field s is bits (s % per) * |F| of chunk s / per), or,
// for the 32 byte fields of a 32-byte word, as an array of bytes in memory,
// which measures faster there. Loads and stores use the same form, so the
// field of each state is the same whatever the byte order of the machine.
template <bit_word W, row_field F>
struct fields_of {
  static constexpr bool chunked = sizeof(F) > 1 || sizeof(W) <= 16;
  static constexpr std::size_t count = chunked ? sizeof(W) / 8 : sizeof(W);
  static constexpr std::size_t per = chunked ? 8 / sizeof(F) : 1;
  using type = std::conditional_t<chunked, std::array<std::uint64_t, count>,
                                  std::array<std::uint8_t, count>>;
  static_assert(sizeof(W) % 8 == 0 && sizeof(type) == sizeof(W));

  static void put(type &c, std::size_t s, std::uint64_t v) {
    if constexpr (chunked) {
      c[s / per] |= v << (8 * sizeof(F) * (s % per));
    } else {
      c[s] = static_cast<std::uint8_t>(v);
    }
  }
  static std::uint64_t get(const type &c, std::size_t s) {
    if constexpr (chunked) {
      return c[s / per] >> (8 * sizeof(F) * (s % per));
    } else {
      return c[s];
    }
  }
};

}  // namespace rowslice_detail

// Loads state s from in[s]: 64 bytes for Haraka-512, 32 for Haraka-256, in
// the usual block order (column j is bytes 4j..4j+3). The whole input is read
// here.
template <bit_word W, row_field F>
KELVARIS_ALWAYS_INLINE void rowslice_load(rowsliced_state<W> &q,
                                          std::span<const std::uint8_t *const, states_of<W, F>> in) {
  using C = rowslice_detail::fields_of<W, F>;
  constexpr std::size_t S = states_of<W, F>;
  constexpr auto &layout = rowslice_schedule<F>::layout[0];
  // Before the orthogonalisation, byte h of the field of word i of row r
  // holds the whole byte of the column at bit 8h + i.
  constexpr auto column_at = [] {
    std::array<std::size_t, columns_of<F>> at{};
    for (std::size_t j = 0; j < layout.size(); ++j) at[layout[j]] = j;
    return at;
  }();
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t i = 0; i < 8; ++i) {
      typename C::type c{};
      for (std::size_t s = 0; s < S; ++s) {
        std::uint64_t v = in[s][4 * column_at[i] + r];
        if constexpr (sizeof(F) == 2) v |= std::uint64_t{in[s][4 * column_at[8 + i] + r]} << 8;
        C::put(c, s, v);
      }
      q[r][i] = bits_as<W>(c);
    }
    // The orthogonalisation moves bits only inside bytes, so it commutes
    // with the split into rows.
    ct_ortho<W>(q[r]);
  }
}

// Stores columns cols[0], cols[1], ... of state s to out[s], 4 bytes each,
// rows 0..3 (all columns in order give the whole state). q is left
// transposed back.
template <bit_word W, row_field F, std::size_t N>
KELVARIS_ALWAYS_INLINE void rowslice_store(std::span<std::uint8_t *const, states_of<W, F>> out,
                                           rowsliced_state<W> &q,
                                           const std::array<std::uint8_t, N> &cols) {
  using C = rowslice_detail::fields_of<W, F>;
  constexpr std::size_t S = states_of<W, F>;
  constexpr column_layout<F> layout = rowslice_detail::final_layout<F>();
  // A private copy of the pointers, which the byte stores cannot change.
  std::array<std::uint8_t *, S> dst;
  for (std::size_t s = 0; s < S; ++s) dst[s] = out[s];
  for (std::size_t r = 0; r < 4; ++r) {
    ct_ortho<W>(q[r]);
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t bit = layout[cols[k]];
      const auto c = bits_as<typename C::type>(q[r][bit % 8]);
      for (std::size_t s = 0; s < S; ++s) {
        dst[s][4 * k + r] = static_cast<std::uint8_t>(C::get(c, s) >> (8 * (bit / 8)));
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The rounds.

// ShiftRows (with the bit moves of round_move), MixColumns and AddRoundKey of
// AES round E. MixColumns is as in the bitsliced form, b = 2(a + ρa) + ρa +
// ρ²(a + ρa), where row r of ρa is row r + 1 of a: with t = a + ρa, row r of
// bit plane i of b is (2t)_i[r] + a_i[r + 1] + t_i[r + 2], and doubling maps
// the planes of t as 7 -> 0, 0+7 -> 1, 1 -> 2, 2+7 -> 3, 3+7 -> 4, 4 -> 5,
// 5 -> 6, 6 -> 7.
//
// The work goes plane by plane, so that only a few words are live at a time:
// t_7 first, then for each plane its four rows, with t of the plane before.
template <bit_word W, row_field F, std::size_t E>
KELVARIS_ALWAYS_INLINE void rowslice_linear_layer(rowsliced_state<W> &q,
                                                  const rowsliced_state<W> &key) {
  constexpr auto m0 = rowslice_detail::round_move<F>(E, 0);
  constexpr auto m1 = rowslice_detail::round_move<F>(E, 1);
  constexpr auto m2 = rowslice_detail::round_move<F>(E, 2);
  constexpr auto m3 = rowslice_detail::round_move<F>(E, 3);
  const auto moved = [&](std::size_t i) {
    return std::array<W, 4>{
        apply_field_move<W, F, m0>(q[0][i]), apply_field_move<W, F, m1>(q[1][i]),
        apply_field_move<W, F, m2>(q[2][i]), apply_field_move<W, F, m3>(q[3][i])};
  };
  std::array<W, 4> t7;
  {
    const std::array<W, 4> a = moved(7);
    for (std::size_t r = 0; r < 4; ++r) t7[r] = a[r] ^ a[(r + 1) % 4];
  }
  std::array<W, 4> prev = t7;  // t of the plane below; plane 0 doubles t_7 alone
  for (std::size_t i = 0; i < 8; ++i) {
    const std::array<W, 4> a = moved(i);
    std::array<W, 4> t;
    for (std::size_t r = 0; r < 4; ++r) t[r] = a[r] ^ a[(r + 1) % 4];
    const bool plus_t7 = i == 1 || i == 3 || i == 4;
    for (std::size_t r = 0; r < 4; ++r) {
      W b = prev[r] ^ a[(r + 1) % 4] ^ t[(r + 2) % 4] ^ key[r][i];
      if (plus_t7) b ^= t7[r];
      q[r][i] = b;
    }
    prev = t;
  }
}

// SubBytes of every row, without the affine constant (it is in the keys).
// Kept out of line: the ten rounds share one copy of the circuit.
template <bit_word W>
[[gnu::noinline]] void rowslice_sbox(rowsliced_state<W> &q) {
  for (auto &row : q) ct_sbox<W, false>(row);
}

// The five Haraka rounds: Haraka-512 for 16-bit fields, Haraka-256 for 8-bit.
// The state is loaded with rowslice_load and read with rowslice_store, whose
// layouts belong to this schedule.
template <bit_word W, row_field F>
void rowslice_haraka_rounds(rowsliced_state<W> &q, const rowsliced_keys<W> &rc) {
  [&]<std::size_t... E>(std::index_sequence<E...>) {
    ((rowslice_sbox<W>(q), rowslice_linear_layer<W, F, E>(q, rc[E])), ...);
  }(std::make_index_sequence<10>{});
}

}  // namespace kelvaris::haraka
