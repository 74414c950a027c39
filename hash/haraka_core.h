// Haraka v2 rounds on bitsliced states. Internal to the library.
//
// A Haraka permutation is five rounds; each round is two AES rounds on every
// block followed by a fixed permutation of the 32-bit columns (MIX). In the
// bitsliced forms of aes_bitslice.h a column is a fixed set of bit positions,
// so MIX is a fixed set of masked shifts applied to every word, and the state
// stays bitsliced from the load to the store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hash/aes_bitslice.h"

namespace kelvaris::haraka {

// Ten bitsliced round keys, entry 2r + j for AES round j of Haraka round r.
template <slice_word W>
using rc_table_of = std::array<std::array<W, 8>, 10>;

// MIX of Haraka-512 on one word: output column 4b + c (column c of block b)
// takes input column pi(4b + c), pi = (3, 11, 7, 15, 8, 0, 12, 4, 9, 1, 13, 5,
// 2, 10, 6, 14); every row lane moves the same way. Lane slot 4c + b holds
// column c of block b. Transposing the 4x4 (column, block) grid of each lane
// first leaves only five distinct displacements.
KELVARIS_ALWAYS_INLINE constexpr std::uint64_t mix512_word(std::uint64_t x) {
  x = detail::delta_swap<std::uint64_t>(x, 3, 0x0A0A0A0A0A0A0A0AULL);
  x = detail::delta_swap<std::uint64_t>(x, 6, 0x00CC00CC00CC00CCULL);  // slot 4c + b -> 4b + c
  return ((x >> 7) & 0x0016001600160016ULL) | ((x >> 3) & 0x1681168116811681ULL) |
         ((x << 1) & 0x8108810881088108ULL) | ((x << 5) & 0x0860086008600860ULL) |
         ((x << 9) & 0x6000600060006000ULL);
}

// MIX of Haraka-256 on one word: output column i takes input column pi(i),
// pi = (0, 4, 1, 5, 2, 6, 3, 7). Lane slot 2c + b holds column c of block b;
// the move is a rotation of the three slot-index bits, two delta swaps.
KELVARIS_ALWAYS_INLINE constexpr std::uint32_t mix256_word(std::uint32_t x) {
  x = detail::delta_swap<std::uint32_t>(x, 1, 0x22222222U);
  return detail::delta_swap<std::uint32_t>(x, 3, 0x0A0A0A0AU);
}

namespace detail {

// The MIX steps as one masked shift per displacement; used only to check the
// faster forms above at compile time.
constexpr std::uint64_t mix512_terms(std::uint64_t x) {
  return ((x << 5) & 0x0020002000200020ULL) | ((x << 12) & 0x2000200020002000ULL) |
         ((x >> 1) & 0x0002000200020002ULL) | ((x << 6) & 0x0200020002000200ULL) |
         ((x << 9) & 0x4000400040004000ULL) | ((x >> 4) & 0x0004000400040004ULL) |
         ((x << 3) & 0x0400040004000400ULL) | ((x >> 5) & 0x0108010801080108ULL) |
         ((x << 2) & 0x0840084008400840ULL) | ((x << 4) & 0x8000800080008000ULL) |
         ((x >> 12) & 0x0001000100010001ULL) | ((x >> 10) & 0x0010001000100010ULL) |
         ((x >> 3) & 0x1080108010801080ULL);
}
constexpr std::uint32_t mix256_terms(std::uint32_t x) {
  return (x & 0x81818181U) | ((x << 1) & 0x04040404U) | ((x << 2) & 0x10101010U) |
         ((x << 3) & 0x40404040U) | ((x >> 3) & 0x02020202U) | ((x >> 2) & 0x08080808U) |
         ((x >> 1) & 0x20202020U);
}

static_assert(same_bit_permutation<std::uint64_t>([](std::uint64_t x) { return mix512_word(x); },
                                                  [](std::uint64_t x) { return mix512_terms(x); }));
static_assert(same_bit_permutation<std::uint32_t>([](std::uint32_t x) { return mix256_word(x); },
                                                  [](std::uint32_t x) { return mix256_terms(x); }));

}  // namespace detail

template <slice_word W>
KELVARIS_ALWAYS_INLINE constexpr W mix_word(W x) {
  if constexpr (sizeof(W) == 8) {
    return mix512_word(x);
  } else {
    return mix256_word(x);
  }
}

// The five Haraka rounds on a bitsliced state: the 64-bit form is Haraka-512,
// the 32-bit form Haraka-256. Round keys are picked by round number only.
template <slice_word W>
KELVARIS_ALWAYS_INLINE constexpr void haraka_rounds(std::span<W, 8> q, const rc_table_of<W>& rc) {
  for (std::size_t r = 0; r < 5; ++r) {
    ct_aes_round<W>(q, rc[2 * r]);
    ct_aes_round<W>(q, rc[2 * r + 1]);
    for (W& x : q) x = mix_word(x);
  }
}

}  // namespace kelvaris::haraka
