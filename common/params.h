// The one parameter set of the scheme, fixed at build time.
//
// Base parameters are chosen; every other value follows from them by the rule
// written beside it, and the compiler checks the derived sizes against the
// byte layouts that leave the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaris::params {

inline constexpr std::size_t HASH_LEN = 16;
inline constexpr std::size_t HYPERTREE_HEIGHT = 66;
inline constexpr std::size_t HYPERTREE_LAYERS = 22;
inline constexpr std::size_t SUBTREE_HEIGHT = HYPERTREE_HEIGHT / HYPERTREE_LAYERS;
inline constexpr std::size_t FORS_TREE_HEIGHT = 6;
inline constexpr std::size_t FORS_TREE_COUNT = 33;
inline constexpr std::size_t FORS_LEAVES = std::size_t{1} << FORS_TREE_HEIGHT;
inline constexpr std::size_t SUBTREE_LEAVES = std::size_t{1} << SUBTREE_HEIGHT;

inline constexpr std::uint32_t WINTERNITZ_W = 16;
inline constexpr std::uint32_t WINTERNITZ_LOG_W = 4;
inline constexpr std::size_t WOTS_MSG_DIGITS = 8 * HASH_LEN / WINTERNITZ_LOG_W;
// The largest checksum, WOTS_MSG_DIGITS * (W - 1) = 480, needs 9 bits: 3 digits.
inline constexpr std::size_t WOTS_CSUM_DIGITS = 3;
inline constexpr std::size_t WOTS_CHAINS = WOTS_MSG_DIGITS + WOTS_CSUM_DIGITS;
inline constexpr std::size_t WOTS_SIG_LEN = WOTS_CHAINS * HASH_LEN;

inline constexpr std::size_t FORS_SIG_LEN = FORS_TREE_COUNT * (FORS_TREE_HEIGHT + 1) * HASH_LEN;
inline constexpr std::size_t LAYER_SIG_LEN = WOTS_SIG_LEN + SUBTREE_HEIGHT * HASH_LEN;
inline constexpr std::size_t SIGNATURE_LEN = HASH_LEN + FORS_SIG_LEN + HYPERTREE_LAYERS * LAYER_SIG_LEN;

inline constexpr std::size_t PUBLIC_KEY_LEN = 2 * HASH_LEN;
inline constexpr std::size_t SECRET_KEY_LEN = 4 * HASH_LEN;
inline constexpr std::size_t KEY_SEED_LEN = 3 * HASH_LEN;
inline constexpr std::size_t ADDRESS_LEN = 32;

inline constexpr std::size_t FORS_MSG_LEN = (FORS_TREE_COUNT * FORS_TREE_HEIGHT + 7) / 8;
inline constexpr std::size_t TREE_INDEX_BITS = HYPERTREE_HEIGHT - SUBTREE_HEIGHT;
inline constexpr std::size_t LEAF_INDEX_BITS = SUBTREE_HEIGHT;
inline constexpr std::size_t DIGEST_LEN = FORS_MSG_LEN + 8 + 1;

static_assert(HYPERTREE_HEIGHT % HYPERTREE_LAYERS == 0);
static_assert(WOTS_MSG_DIGITS * (WINTERNITZ_W - 1) < (1u << (WOTS_CSUM_DIGITS * WINTERNITZ_LOG_W)));
static_assert(WOTS_CHAINS == 35 && WOTS_SIG_LEN == 560);
static_assert(FORS_SIG_LEN == 3696 && FORS_MSG_LEN == 25);
static_assert(SIGNATURE_LEN == 17088);
static_assert(TREE_INDEX_BITS == 63 && DIGEST_LEN == 34);

}  // namespace kelvaris::params
