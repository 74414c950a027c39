// Haraka v2 for the microcontroller verifier: the Haraka-512 permutation, the
// sponge, and the scheme's tweakable hash on 32-bit words. Internal to mcu/.
//
// States are arrays of 32-bit words, each holding four consecutive bytes,
// the first in the low bits (an AES column); bytes are converted explicitly
// at every edge (load_le32, store_le32), so nothing here depends on the
// byte order of the machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "components/address.h"

namespace kelvaris::mcu {

using word = std::uint32_t;

// The 640-byte Haraka-S stream of a key's public seed, as 160 words: the
// round constants of every hash of a verification. Haraka-512 AES round e
// of block b takes words 16e + 4b .. 16e + 4b + 3; Haraka-256 AES round e
// of block b takes words 8e + 4b .. 8e + 4b + 3 (the first half of the same
// stream).
struct round_keys {
    word w[160];
};

inline word load_le32(const std::uint8_t *p) {
    return word{p[0]} | (word{p[1]} << 8) | (word{p[2]} << 16) | (word{p[3]} << 24);
}
inline void store_le32(std::uint8_t *p, word v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
// The i-th byte of a run of words.
inline std::uint8_t byte_of(const word *w, std::size_t i) {
    return static_cast<std::uint8_t>(w[i / 4] >> (8 * (i % 4)));
}
// A 16-byte hash value as four words.
inline void load_value(word out[4], const std::uint8_t *p) {
    for (int i = 0; i < 4; ++i) out[i] = load_le32(p + 4 * i);
}

// The Haraka-512 permutation of a 16-word state, in place, on round keys
// laid out as in round_keys (the seeded ones, or the published defaults).
void perm512(word s[16], const word *rc);

// Fills `keys` from the 16-byte public seed: Haraka-S of the seed, 640
// bytes, on the published round constants.
void seed_keys(round_keys &keys, const std::uint8_t seed[16]);

// A Haraka-S sponge fed with bytes: the state and the number of bytes of the
// current 32-byte block already absorbed (0..31).
struct sponge {
    word s[16];
    word fill;
};
void sponge_absorb(sponge &sp, const round_keys &keys, const std::uint8_t *in, std::size_t n);
// Pads, then writes `n` (at most 64) bytes of output.
void sponge_finish(sponge &sp, const round_keys &keys, std::uint8_t *out, std::size_t n);

// The tweakable hash of one 16-byte value under `addr`: Haraka-256 of the
// address gives the bitmask, Haraka-512 of address and masked value the
// hash. `out` may be `in`. Bytes 0-15 of the address (layer and tree) stay
// the same for every chain step of a layer and every FORS leaf, and with
// them the first round of three of the six blocks hashed: thash1_prepare
// computes it once, for every thash1 under addresses that begin with the
// same 16 bytes.
struct thash1_prefix {
    word mask_block0[4];
    word hash_block0[4];
    word hash_block3[4];
};
void thash1_prepare(thash1_prefix &p, const hash_address &addr, const round_keys &keys);
void thash1(word out[4], const word in[4], const hash_address &addr, const thash1_prefix &p,
            const round_keys &keys);

// The tweakable hash of several 16-byte values under one address, taken one
// value at a time: two sponges side by side, one squeezing the bitmask, the
// other absorbing address and masked values. Both start from the same
// permutation of the address, which is computed once.
struct thash_stream {
    word mask[16];
    word data[16];
    word count;  // values absorbed
};
void thash_start(thash_stream &ts, const hash_address &addr, const round_keys &keys);
void thash_absorb(thash_stream &ts, const word v[4], const round_keys &keys);
void thash_finish(thash_stream &ts, word out[4], const round_keys &keys);

}  // namespace kelvaris::mcu
