// Byte positions of the hash address's fields (the layout address.h
// describes), for the setters and for code that writes many addresses at
// once. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "components/address.h"

namespace kelvaris::address_layout {

inline constexpr std::size_t LAYER_BYTE = 3;
inline constexpr std::size_t TREE_FIRST_BYTE = 8;
inline constexpr std::size_t TREE_BYTES = 8;
inline constexpr std::size_t TYPE_BYTE = 19;
inline constexpr std::size_t KEYPAIR_BYTE = 23;
inline constexpr std::size_t CHAIN_BYTE = 27;
inline constexpr std::size_t TREE_HEIGHT_BYTE = 27;
inline constexpr std::size_t TREE_INDEX_FIRST_BYTE = 28;
inline constexpr std::size_t HASH_BYTE = 31;

// set_tree_height and set_tree_index of address.h, inline.
inline void put_tree_node(hash_address &a, std::uint32_t height, std::uint32_t index) {
    a.bytes[TREE_HEIGHT_BYTE] = static_cast<std::uint8_t>(height);
    for (std::size_t i = 0; i < 4; ++i) {
        a.bytes[TREE_INDEX_FIRST_BYTE + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
    }
}

}  // namespace kelvaris::address_layout
