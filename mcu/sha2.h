// SHA-512 and SHA-256 (FIPS 180-4) for the microcontroller verifier's
// signature files. Internal to mcu/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvaris::mcu {

struct sha512_state {
    std::uint64_t h[8];
    std::uint64_t length;  // bytes hashed
    std::uint8_t block[128];
};

void sha512_init(sha512_state &st);
void sha512_update(sha512_state &st, const std::uint8_t *in, std::size_t n);
void sha512_final(sha512_state &st, std::uint8_t out[64]);

// SHA-256 of the bytes `a` followed by the bytes `b`.
void sha256_two(const std::uint8_t *a, std::size_t na, const std::uint8_t *b, std::size_t nb,
                std::uint8_t out[32]);

}  // namespace kelvaris::mcu
