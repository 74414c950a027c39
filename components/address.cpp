// Field setters of the 32-byte hash address. Each writes only the bytes of
// its own field; see address.h for the layout.
#include "components/address.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "components/address_layout.h"
#include "components/utils.h"
#include "common/params.h"

namespace {

static_assert(sizeof(hash_address) == kelvaris::params::ADDRESS_LEN);

using namespace kelvaris::address_layout;

// Layer and tree, with the zero bytes around them: what both copies take.
constexpr std::size_t SUBTREE_BYTES = TREE_FIRST_BYTE + TREE_BYTES;

std::span<std::uint8_t, kelvaris::params::ADDRESS_LEN> bytes_of(hash_address *addr) {
    return std::span<std::uint8_t, kelvaris::params::ADDRESS_LEN>(addr->bytes);
}

std::span<const std::uint8_t, kelvaris::params::ADDRESS_LEN> bytes_of(const hash_address *addr) {
    return std::span<const std::uint8_t, kelvaris::params::ADDRESS_LEN>(addr->bytes);
}

// One-byte fields keep the low 8 bits of their value.
void set_byte(hash_address *addr, std::size_t position, std::uint32_t value) {
    bytes_of(addr)[position] = static_cast<std::uint8_t>(value);
}

void copy_subtree(hash_address *out, const hash_address *in) {
    const auto from = bytes_of(in).first<SUBTREE_BYTES>();
    std::copy(from.begin(), from.end(), bytes_of(out).begin());
}

}  // namespace

extern "C" {

void set_layer_addr(hash_address *addr, std::uint32_t layer) {
    set_byte(addr, LAYER_BYTE, layer);
}

void set_tree_addr(hash_address *addr, std::uint64_t tree) {
    ull_to_bytes(bytes_of(addr).subspan<TREE_FIRST_BYTE, TREE_BYTES>().data(), TREE_BYTES, tree);
}

void set_type(hash_address *addr, std::uint32_t type) { set_byte(addr, TYPE_BYTE, type); }

void copy_subtree_addr(hash_address *out, const hash_address *in) { copy_subtree(out, in); }

void set_keypair_addr(hash_address *addr, std::uint32_t keypair) {
    set_byte(addr, KEYPAIR_BYTE, keypair);
}

void copy_keypair_addr(hash_address *out, const hash_address *in) {
    copy_subtree(out, in);
    bytes_of(out)[KEYPAIR_BYTE] = bytes_of(in)[KEYPAIR_BYTE];
}

void set_chain_addr(hash_address *addr, std::uint32_t chain) {
    set_byte(addr, CHAIN_BYTE, chain);
}

void set_hash_addr(hash_address *addr, std::uint32_t hash) { set_byte(addr, HASH_BYTE, hash); }

void set_tree_height(hash_address *addr, std::uint32_t tree_height) {
    set_byte(addr, TREE_HEIGHT_BYTE, tree_height);
}

void set_tree_index(hash_address *addr, std::uint32_t tree_index) {
    u32_to_bytes(bytes_of(addr).subspan<TREE_INDEX_FIRST_BYTE, 4>().data(), tree_index);
}

}  // extern "C"
