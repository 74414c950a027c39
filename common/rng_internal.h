// Counter-mode building blocks shared by the random byte generator and the
// seed expander (rng.cpp), kept here so the tests can drive them with a cheap
// stand-in for the block cipher. Internal to the library.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/crypto.h>

namespace kelvaris::kat {

inline constexpr std::size_t BLOCK_LEN = 16;

// Adds one to the big-endian number held in `ctr`, modulo 2^(8 * size):
// trailing 0xFF bytes become 0x00 and the first byte below 0xFF grows by one.
// The carry runs through every byte, whatever their values, so neither the
// time nor the memory touched depends on the counter, which is secret. The
// walk never leaves `ctr`, so a span over the low bytes of a larger block
// wraps without touching the rest.
constexpr void increment_be(std::span<unsigned char> ctr) noexcept {
    unsigned carry = 1;
    for (std::size_t i = ctr.size(); i-- > 0;) {
        const unsigned sum = ctr[i] + carry;
        ctr[i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
}

// Writes the counter-mode stream of the 128-bit big-endian counter `v` into
// `out`: for every 16 bytes, `v` is incremented and `encrypt(in, out)` turns
// it into the next block; a final partial block keeps only its first bytes.
// Positions and lengths are std::size_t, so any request the address space can
// hold is filled in full.
template <class Encrypt>
void ctr_fill(std::span<unsigned char> out, std::span<unsigned char, BLOCK_LEN> v,
              Encrypt&& encrypt) {
    for (; out.size() >= BLOCK_LEN; out = out.subspan(BLOCK_LEN)) {
        increment_be(v);
        encrypt(v.data(), out.data());
    }
    if (!out.empty()) {
        unsigned char block[BLOCK_LEN];
        increment_be(v);
        encrypt(v.data(), block);
        std::copy_n(block, out.size(), out.begin());
        OPENSSL_cleanse(block, sizeof block);  // the dropped tail is never handed out
    }
}

}  // namespace kelvaris::kat
