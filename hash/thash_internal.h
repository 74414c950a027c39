// Multi-block construction of the tweakable hash, shared with the tests.
// Internal to the library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "sign/params.h"

namespace kelvaris::thash_detail {

// Largest block count hashed from a stack buffer: the compressions of a
// WOTS+ public key (35 blocks) and of the FORS roots (33 blocks).
inline constexpr std::uint32_t MAX_BUFFERED_BLOCKS =
    static_cast<std::uint32_t>(std::max(params::WOTS_CHAINS, params::FORS_TREE_COUNT));

// thash_multi_block: Haraka-S of (address | input XOR Haraka-S(address)),
// 16 bytes out. Block counts up to MAX_BUFFERED_BLOCKS go through one stack
// buffer; larger ones through thash_streamed. `out` may overlap `in`.
void thash_multi_block(std::uint8_t *out, const std::uint8_t *in, std::uint32_t inblocks,
                       const std::uint8_t *addr);

// thash_streamed: the same function computed a block at a time, for any
// block count. `out` may overlap `in`.
void thash_streamed(std::uint8_t *out, const std::uint8_t *in, std::uint32_t inblocks,
                    const std::uint8_t *addr);

}  // namespace kelvaris::thash_detail
