// Hashes of several keys at once, for verifying many signatures together;
// and the message digest as a sponge fed piece by piece. Internal to the
// library.
//
// A verification hashes under its public key's constants only, so a batch
// of verifications is a batch of hashes each with its own round constants:
// every job here names the constants it runs on. The hardware backends run
// them from the bytes of round_constants alone, so a batch needs no full
// context per key (a context also holds the bitsliced tables, tens of
// kilobytes); the portable backend has no keyed batches.
//
// The batches run the backend table's keyed entries (haraka_table.h).
//
// Jobs are independent: a job's output may be its own input, but must not
// overlap another job's input or output. Everything a job reads is public.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hash/haraka.h"
#include "hash/haraka_context.h"
#include "hash/haraka_hw.h"
#include "hash/haraka_internal.h"
#include "hash/haraka_table.h"

namespace kelvaris::haraka {

// A tweakable-hash job on its own constants: out = thash(in, blocks, addr).
struct keyed_job {
    std::uint8_t *out;
    const std::uint8_t *in;
    const std::uint8_t *addr;
    const round_constants *k;
};

#if KELVARIS_X86_BACKENDS
// The 512-bit backend's own keyed batches (haraka_vaes512_keyed.cpp).
void vaes512_keyed_thash1_many(const backend_ops &self, const keyed_job *jobs, std::size_t n);
void vaes512_keyed_thash_many(const backend_ops &self, const keyed_job *jobs, std::size_t n,
                              std::uint32_t blocks);
#endif

// Whether the keyed batches run on `b`: every hardware backend the CPU runs.
bool keyed_supported(backend b);

// The batches on backend `b` (keyed_supported(b)).
void keyed_thash1_many(backend b, std::span<const keyed_job> jobs);
void keyed_thash_many(backend b, std::span<const keyed_job> jobs, std::uint32_t blocks);
// The WOTS+ chain walks of several key pairs (keyed_walks of haraka_hw.h:
// per key pair its constants and at most 64 chains sharing block 0 of their
// addresses), all side by side.
void keyed_walks_many(backend b, std::span<const keyed_walks> sets);

// The public-seed constants of a key for a hardware backend: rc512, rc256
// and rc256x2 as seeding fills them in a context (the secret-seed tables are
// left zero). `n` keys at once, their seed expansions side by side.
void seed_public_constants(backend b, std::span<round_constants *const> out,
                           std::span<const std::uint8_t *const> pub_seeds);

// The constants one message digest needs, on any backend: the backend they
// were made for, by value, and the Haraka-512 constants as bytes and, for the
// portable backend, bitsliced. Every hash on them looks the backend up by its
// id; nothing here points anywhere.
struct digest_keys {
    backend be;
    round_constants rc;
    rc64_table rc512_bits;   // meaningful only for the portable backend
};

// digest_keys of the key with public seed `pub_seed`, for backend `b`.
void make_digest_keys(digest_keys &keys, backend b, const std::uint8_t *pub_seed);
// The same from constants already seeded for a hardware backend.
void digest_keys_from(digest_keys &keys, backend b, const round_constants &rc);

// The part of digest_keys that the digest reads, as plain bytes of
// alignment 8: what a caller keeps between the pieces of a message, for
// example in memory that is saved and read back by another process.
struct digest_constants {
    std::uint8_t be;
    std::uint8_t rc512[40][16];
    rc64_table rc512_bits;
};
void save_digest_keys(digest_constants &out, const digest_keys &keys);
// digest_keys from saved constants; false, leaving `keys` unusable, when the
// saved backend id names no backend this CPU runs.
[[nodiscard]] bool load_digest_keys(digest_keys &keys, const digest_constants &in);

// The message digest of a verification, fed piece by piece: the sponge over
// R, the root of the public key and the message, as hash_message computes it
// in one call.
struct digest_sponge {
    haraka_S_inc_state state;
};
// Whether a sponge's bytes are a state digest_absorb and digest_finish take
// (its count of bytes in the rate below the rate), for a sponge read back
// from memory the library did not write.
bool digest_sponge_valid(const digest_sponge &s);
void digest_start(digest_sponge &s, const digest_keys &keys, const std::uint8_t R[16],
                  const std::uint8_t pk[32]);
void digest_absorb(digest_sponge &s, const digest_keys &keys, const std::uint8_t *m,
                   unsigned long long mlen);
// The 25-byte FORS message, the tree and the leaf number; ends the sponge.
void digest_finish(digest_sponge &s, const digest_keys &keys, std::uint8_t fors_msg[25],
                   std::uint64_t *tree, std::uint32_t *leaf);

}  // namespace kelvaris::haraka
