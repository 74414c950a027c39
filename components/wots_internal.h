// Steps of WOTS+ shared with the tests. Internal to the library.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/params.h"
#include "components/address.h"
#include "hash/haraka_context.h"

namespace kelvaris::wots {

using chain_positions = std::array<std::uint32_t, params::WOTS_CHAINS>;

// base_w writes digits.size() base-16 digits of `in`, high nibble first,
// reading the first (digits.size() + 1) / 2 bytes.
void base_w(std::span<std::uint32_t> digits, const std::uint8_t *in);

// wots_checksum writes the 3 base-16 digits, most significant first, of the
// sum of 15 - d over the 32 message digits d.
void wots_checksum(std::span<std::uint32_t, params::WOTS_CSUM_DIGITS> csum_digits,
                   std::span<const std::uint32_t, params::WOTS_MSG_DIGITS> msg_digits);

// chain_lengths writes the 35 chain positions of the 16-byte message: its 32
// digits, then their checksum digits.
void chain_lengths(chain_positions &lengths, const std::uint8_t *msg);

// gen_chain writes to `out` the chain value `steps` positions after the value
// `in` at position `start`, never stepping from position 16 or beyond.
// `out` may be `in`.
void gen_chain(const haraka::context &ctx, std::uint8_t *out, const std::uint8_t *in,
               std::uint32_t start, std::uint32_t steps, hash_address *addr);

// wots_gen_sk writes the secret value of the chain named by `addr`.
void wots_gen_sk(const haraka::context &ctx, std::uint8_t *sk, hash_address *addr);

// A WOTS+ signature taken while leaves are made: the signature of the
// 16-byte `msg` by key pair `keypair` of the tree, into `sig` (560 bytes).
struct leaf_signature {
    std::uint32_t keypair;
    const std::uint8_t *msg;
    std::uint8_t *sig;
};

// gen_leaves writes the leaves of `count` (at most 8) consecutive WOTS+ key
// pairs, first_keypair onward, of the hypertree tree named by `tree_addr`:
// the compressed public keys, byte for byte what the leaf generator of one
// key pair computes. All their chains are hashed side by side. With
// `signature`, the chains of its key pair also hand over the values of the
// WOTS+ signature as they pass them: the bytes wots_sign writes, at no cost
// in hashing.
void gen_leaves(const haraka::context &ctx, std::uint8_t *leaves, std::uint32_t count,
                std::uint32_t first_keypair, const hash_address *tree_addr,
                const leaf_signature *signature = nullptr);

// The three WOTS+ operations of wots.h on a context: the public key, the
// signature of a 16-byte message, and the public key recomputed from a
// signature. `addr` as in wots.h.
void gen_pk(const haraka::context &ctx, std::uint8_t *pk, hash_address *addr);
void sign(const haraka::context &ctx, std::uint8_t *sig, const std::uint8_t *msg,
          hash_address *addr);
void pk_from_sig(const haraka::context &ctx, std::uint8_t *pk, const std::uint8_t *sig,
                 const std::uint8_t *msg, hash_address *addr);

}  // namespace kelvaris::wots
