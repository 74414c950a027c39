// Round-constant tables shared by the Haraka permutations (haraka.cpp) and
// their seeding (hash_haraka.cpp). Internal to the library.
#pragma once

#include <array>
#include <cstdint>

namespace kelvaris::haraka {

// Ten round keys, one per AES round pair entry, in bitsliced form.
using rc64_table = std::array<std::array<std::uint64_t, 8>, 10>;
using rc32_table = std::array<std::array<std::uint32_t, 8>, 10>;

// The published Haraka-512 constants; never changes.
extern const rc64_table haraka512_rc64;
// Seeded tables, all zero until the first seeding.
extern rc64_table tweaked512_rc64;        // haraka512_perm, haraka512, haraka_S
extern rc32_table tweaked256_rc32;        // haraka256
extern rc32_table tweaked256_rc32_sseed;  // haraka256_sk

}  // namespace kelvaris::haraka
