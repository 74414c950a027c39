// Fault injection points, for the test that shows a signature computed with a
// fault is never released (tests/fault_test.cpp). Internal to the library.
//
// Only a build made for that test defines KELVARIS_FAULT_INJECTION=1: there
// each point calls a function the test defines, which may flip one bit of the
// value handed to it. In every other build, the library's among them, a point
// is no code at all and its arguments are not even evaluated.
#pragma once

#if KELVARIS_FAULT_INJECTION

#include <cstdint>
#include <span>

#include "common/params.h"
#include "components/address.h"

namespace kelvaris::fault {

// A node the signer derives from the leaf it signs with, on the way to the
// root of that leaf's tree: the leaf itself at height 0, the root at the
// tree's height. `addr` names the tree (its type, layer, tree and, for FORS,
// key-pair fields); `tree` is the FORS tree number (0 for a hypertree
// layer's tree).
void signing_path_node(const hash_address &addr, std::uint32_t tree, std::uint32_t height,
                       std::uint8_t *node);

// The checksum digits of a WOTS+ signature about to be taken by the key pair
// `addr` names.
void wots_checksum(const hash_address &addr,
                   std::span<std::uint32_t, params::WOTS_CSUM_DIGITS> digits);

// The message digest as the signer derived it from R and the message: the
// FORS message and the bottom layer's tree and leaf numbers, before
// anything is signed with it.
void signer_digest(std::span<std::uint8_t, params::FORS_MSG_LEN> fors_msg, std::uint64_t &tree,
                   std::uint32_t &leaf);

// The randomizer R as the signature holds it (bytes 0-15), just written.
void released_randomizer(std::span<std::uint8_t, params::HASH_LEN> R);

}  // namespace kelvaris::fault

#define KELVARIS_FAULT_POINT(...) ::kelvaris::fault::__VA_ARGS__

#else

#define KELVARIS_FAULT_POINT(...) static_cast<void>(0)

#endif
