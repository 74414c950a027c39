// The robust tweakable hash.
//
// One block: the bitmask is Haraka-256 of the address, and the hash is
// Haraka-512 of (address | masked block | 16 zero bytes), cut to 16 bytes.
// Several blocks: the bitmask is the Haraka-S stream of the address, and the
// hash is Haraka-S of (address | masked blocks), 16 bytes out.
//
// Every input byte is masked into a local buffer before the output is
// written, so the output may overlap the input.
#include "hash/thash.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "hash/haraka.h"
#include "hash/thash_internal.h"
#include "sign/params.h"

namespace kelvaris::thash_detail {

using params::ADDRESS_LEN;
using params::HASH_LEN;

namespace {

void xor_into(std::uint8_t *out, const std::uint8_t *a, const std::uint8_t *b, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        out[i] = a[i] ^ b[i];
    }
}

void thash_one_block(std::uint8_t *out, const std::uint8_t *in, const std::uint8_t *addr) {
    std::array<std::uint8_t, 64> block{};
    std::array<std::uint8_t, 32> hashed;

    std::copy_n(addr, ADDRESS_LEN, block.begin());
    haraka256(hashed.data(), block.data());
    xor_into(block.data() + ADDRESS_LEN, in, hashed.data(), HASH_LEN);
    haraka512(hashed.data(), block.data());
    std::copy_n(hashed.begin(), HASH_LEN, out);
}

void thash_buffered(std::uint8_t *out, const std::uint8_t *in, std::uint32_t inblocks,
                    const std::uint8_t *addr) {
    std::array<std::uint8_t, ADDRESS_LEN + MAX_BUFFERED_BLOCKS * HASH_LEN> buf;
    std::array<std::uint8_t, MAX_BUFFERED_BLOCKS * HASH_LEN> bitmask;
    const std::size_t inlen = std::size_t{inblocks} * HASH_LEN;

    std::copy_n(addr, ADDRESS_LEN, buf.begin());
    haraka_S(bitmask.data(), inlen, addr, ADDRESS_LEN);
    xor_into(buf.data() + ADDRESS_LEN, in, bitmask.data(), inlen);
    haraka_S(out, HASH_LEN, buf.data(), ADDRESS_LEN + inlen);
}

}  // namespace

void thash_streamed(std::uint8_t *out, const std::uint8_t *in, std::uint32_t inblocks,
                    const std::uint8_t *addr) {
    // The bitmask is squeezed and the masked input absorbed one block at a
    // time, so no buffer grows with the block count.
    haraka_S_inc_state mask_state;
    haraka_S_inc_init(mask_state);
    haraka_S_inc_absorb(mask_state, addr, ADDRESS_LEN);
    haraka_S_inc_finalize(mask_state);

    haraka_S_inc_state hash_state;
    haraka_S_inc_init(hash_state);
    haraka_S_inc_absorb(hash_state, addr, ADDRESS_LEN);

    std::array<std::uint8_t, HASH_LEN> masked;
    for (std::uint32_t b = 0; b < inblocks; ++b) {
        haraka_S_inc_squeeze(masked.data(), HASH_LEN, mask_state);
        xor_into(masked.data(), masked.data(), in + std::size_t{b} * HASH_LEN, HASH_LEN);
        haraka_S_inc_absorb(hash_state, masked.data(), HASH_LEN);
    }
    haraka_S_inc_finalize(hash_state);
    haraka_S_inc_squeeze(out, HASH_LEN, hash_state);
}

void thash_multi_block(std::uint8_t *out, const std::uint8_t *in, std::uint32_t inblocks,
                       const std::uint8_t *addr) {
    if (inblocks <= MAX_BUFFERED_BLOCKS) {
        thash_buffered(out, in, inblocks, addr);
    } else {
        thash_streamed(out, in, inblocks, addr);
    }
}

}  // namespace kelvaris::thash_detail

extern "C" void thash(std::uint8_t out[16], const std::uint8_t *in, std::uint32_t inblocks,
                      const std::uint8_t * /*pub_seed*/, const std::uint8_t addr[32]) {
    // The two constructions are different functions: a single block always
    // takes the one-block path.
    if (inblocks == 1) {
        kelvaris::thash_detail::thash_one_block(out, in, addr);
    } else {
        kelvaris::thash_detail::thash_multi_block(out, in, inblocks, addr);
    }
}
