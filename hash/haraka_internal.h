// Round-constant tables shared by the Haraka permutations (haraka.cpp), the
// contexts (haraka_backend.cpp) and the seeding (hash_haraka.cpp). Internal to
// the library.
#pragma once

#include <array>
#include <cstdint>

namespace kelvaris::haraka {

// Ten round keys, one per AES round pair entry, in bitsliced form.
using rc64_table = std::array<std::array<std::uint64_t, 8>, 10>;
using rc32_table = std::array<std::array<std::uint32_t, 8>, 10>;

// The forty published Haraka v2 round constants RC0..RC39 as bytes, and the
// Haraka-512 table made of them in bitsliced form. Neither ever changes.
extern const std::array<std::array<std::uint8_t, 16>, 40> haraka_round_constants;
extern const rc64_table haraka512_rc64;

}  // namespace kelvaris::haraka
