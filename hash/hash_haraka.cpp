// Seeding of the round constants, the PRF, the message randomizer and the
// message digest.
#include "hash/hash_haraka.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string.h>  // explicit_bzero

#include "hash/haraka.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_internal.h"
#include "hash/hash_internal.h"
#include "common/params.h"

namespace {

using kelvaris::params::DIGEST_LEN;
using kelvaris::params::FORS_MSG_LEN;
using kelvaris::params::HASH_LEN;
using kelvaris::params::LEAF_INDEX_BITS;
using kelvaris::params::TREE_INDEX_BITS;
namespace haraka = kelvaris::haraka;

constexpr std::size_t ROUND_CONSTANTS = std::tuple_size_v<haraka::rc64_table>;
static_assert(ROUND_CONSTANTS == std::tuple_size_v<haraka::rc32_table>);

// Plain bytes behind one bitsliced round-constant entry of each width.
constexpr std::size_t RC64_BYTES = 64;
constexpr std::size_t RC32_BYTES = 32;
static_assert(sizeof(haraka::rc64_table::value_type) == RC64_BYTES);
static_assert(sizeof(haraka::rc32_table::value_type) == RC32_BYTES);

// One Haraka-S output covers every Haraka-512 constant (and, in its first
// half, every Haraka-256 constant).
constexpr std::size_t SEED_EXPANSION_LEN = ROUND_CONSTANTS * RC64_BYTES;

// The digest: FORS message, then 8 bytes of tree number, then the leaf byte.
constexpr std::size_t TREE_BYTES_OFFSET = FORS_MSG_LEN;
constexpr std::size_t TREE_BYTES = 8;
constexpr std::size_t LEAF_BYTE_OFFSET = TREE_BYTES_OFFSET + TREE_BYTES;
static_assert(LEAF_BYTE_OFFSET + 1 == DIGEST_LEN);

constexpr std::uint64_t TREE_MASK = (std::uint64_t{1} << TREE_INDEX_BITS) - 1;
constexpr std::uint32_t LEAF_MASK = (std::uint32_t{1} << LEAF_INDEX_BITS) - 1;

// The public key's second half, the root, enters the digest; its public seed
// does not.
constexpr std::size_t PK_ROOT_OFFSET = HASH_LEN;

std::uint64_t load_bigendian_64(const std::uint8_t *in) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < TREE_BYTES; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace

namespace kelvaris::haraka {

void seed_context(context &ctx, const std::uint8_t *pub_seed, const std::uint8_t *sk_seed,
                  std::size_t seed_len, backend b) {
    // Both expansions run on the default Haraka-512 constants, whatever key
    // the context held before; its tables are written only afterwards.
    const context &dflt = default_context(b);
    std::array<std::uint8_t, SEED_EXPANSION_LEN> expansion;
    const bool keep_secret_forms = sk_seed == nullptr && ctx.be == b;
    if (sk_seed != nullptr) {
        // Both expansions side by side; the secret seed's is wiped after use.
        std::array<std::uint8_t, SEED_EXPANSION_LEN> secret_expansion;
        haraka_S_two(dflt, secret_expansion.data(), expansion.data(), expansion.size(), sk_seed,
                     pub_seed, seed_len);
        std::memcpy(ctx.rc.rc256_sk, secret_expansion.data(), sizeof ctx.rc.rc256_sk);
        explicit_bzero(secret_expansion.data(), secret_expansion.size());
    } else {
        haraka_S(dflt, expansion.data(), expansion.size(), pub_seed, seed_len);
    }
    std::memcpy(ctx.rc.rc512, expansion.data(), sizeof ctx.rc.rc512);
    std::memcpy(ctx.rc.rc256, expansion.data(), sizeof ctx.rc.rc256);
    // Without a new secret seed, the secret-seed forms already match the
    // kept constants unless the backend changes.
    derive_keys(ctx, b, !keep_secret_forms);
}

}  // namespace kelvaris::haraka

namespace kelvaris::hash {

void prf_addr(const haraka::context &ctx, std::uint8_t out[16], const std::uint8_t addr[32]) {
    std::array<std::uint8_t, 32> buf;
    haraka::hash256_sk(ctx, buf.data(), addr);
    std::copy_n(buf.begin(), HASH_LEN, out);
    explicit_bzero(buf.data(), buf.size());  // a secret value; the wipe is never optimised out
}

void gen_message_random(const haraka::context &ctx, std::uint8_t R[16],
                        const std::uint8_t sk_prf[16], const std::uint8_t optrand[16],
                        const std::uint8_t *m, unsigned long long mlen) {
    haraka_S_inc_state state;
    haraka_S_inc_init(state);
    haraka::haraka_S_inc_absorb(ctx, state, sk_prf, HASH_LEN);
    haraka::haraka_S_inc_absorb(ctx, state, optrand, HASH_LEN);
    haraka::haraka_S_inc_absorb(ctx, state, m, mlen);
    haraka_S_inc_finalize(state);
    haraka::haraka_S_inc_squeeze(ctx, R, HASH_LEN, state);
    explicit_bzero(state, sizeof state);  // keyed by the message PRF key
}

void hash_message(const haraka::context &ctx, std::uint8_t digest[25], std::uint64_t *tree,
                  std::uint32_t *leaf_idx, const std::uint8_t R[16], const std::uint8_t pk[32],
                  const std::uint8_t *m, unsigned long long mlen) {
    std::array<std::uint8_t, DIGEST_LEN> buf;
    haraka_S_inc_state state;
    haraka_S_inc_init(state);
    haraka::haraka_S_inc_absorb(ctx, state, R, HASH_LEN);
    haraka::haraka_S_inc_absorb(ctx, state, pk + PK_ROOT_OFFSET, HASH_LEN);
    haraka::haraka_S_inc_absorb(ctx, state, m, mlen);
    haraka_S_inc_finalize(state);
    haraka::haraka_S_inc_squeeze(ctx, buf.data(), buf.size(), state);
    split_digest(buf.data(), digest, tree, leaf_idx);
}

void split_digest(const std::uint8_t *buf, std::uint8_t digest[25], std::uint64_t *tree,
                  std::uint32_t *leaf_idx) {
    std::copy_n(buf, FORS_MSG_LEN, digest);
    *tree = load_bigendian_64(buf + TREE_BYTES_OFFSET) & TREE_MASK;
    *leaf_idx = buf[LEAF_BYTE_OFFSET] & LEAF_MASK;
}

}  // namespace kelvaris::hash

// The exported forms run on the calling thread's context.
extern "C" {

void initialize_hash_function(const std::uint8_t *pub_seed, const std::uint8_t *sk_seed) {
    tweak_constants(pub_seed, sk_seed, HASH_LEN);
}

void tweak_constants(const std::uint8_t *pk_seed, const std::uint8_t *sk_seed,
                     unsigned long long seed_length) {
    haraka::seed_context(haraka::thread_context(), pk_seed, sk_seed,
                         static_cast<std::size_t>(seed_length), haraka::active_backend());
}

void prf_addr(std::uint8_t out[16], const std::uint8_t * /*key*/, const std::uint8_t addr[32]) {
    kelvaris::hash::prf_addr(haraka::thread_context(), out, addr);
}

void gen_message_random(std::uint8_t R[16], const std::uint8_t sk_prf[16],
                        const std::uint8_t optrand[16], const std::uint8_t *m,
                        unsigned long long mlen) {
    kelvaris::hash::gen_message_random(haraka::thread_context(), R, sk_prf, optrand, m, mlen);
}

void hash_message(std::uint8_t digest[25], std::uint64_t *tree, std::uint32_t *leaf_idx,
                  const std::uint8_t R[16], const std::uint8_t pk[32], const std::uint8_t *m,
                  unsigned long long mlen) {
    kelvaris::hash::hash_message(haraka::thread_context(), digest, tree, leaf_idx, R, pk, m, mlen);
}

}  // extern "C"
