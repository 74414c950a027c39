// The robust tweakable hash.
//
// One block: the bitmask is Haraka-256 of the address, and the hash is
// Haraka-512 of (address | masked block | 16 zero bytes), cut to 16 bytes.
// Several blocks: the bitmask is the Haraka-S stream of the address, and the
// hash is Haraka-S of (address | masked blocks), 16 bytes out.
//
// Every input byte is read before the output is written, so the output may
// overlap the input.
#include "hash/thash.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "hash/haraka_backend.h"
#include "common/params.h"
#include "hash/hash_internal.h"

namespace kelvaris::hash {

using params::ADDRESS_LEN;
using params::HASH_LEN;

namespace {

constexpr std::size_t RATE = 32;
constexpr std::size_t STATE = 64;
constexpr std::uint8_t DOMAIN_BYTE = 0x1F;
constexpr std::uint8_t FINAL_BYTE = 0x80;
static_assert(ADDRESS_LEN == RATE, "the address fills exactly one sponge block");

using state_block = std::array<std::uint8_t, STATE>;

void pad(std::uint8_t *state, std::size_t used) {
    state[used] ^= DOMAIN_BYTE;
    state[RATE - 1] ^= FINAL_BYTE;
}

}  // namespace

void thash_many(const haraka::context &ctx, std::span<const thash_job> jobs,
                std::uint32_t inblocks) {
    ctx.ops->thash_many(ctx, jobs.data(), jobs.size(), inblocks);
}

void thash_prepare_many(const haraka::context &ctx, std::span<const thash_prepare_job> all) {
    ctx.ops->thash_prepare(ctx, all.data(), all.size());
}

void thash_finish_absorbed(const haraka::context &ctx, const thash_finish_job &job,
                           std::uint32_t blocks) {
    // The masked input absorbed with the state in registers, PIECE blocks at
    // a time.
    const std::size_t inlen = std::size_t{blocks} * HASH_LEN;
    const std::size_t full = inlen / RATE;
    alignas(64) state_block s;
    std::memcpy(s.data(), job.state, STATE);
    constexpr std::size_t PIECE = 18;
    alignas(64) std::array<std::uint8_t, PIECE * RATE> masked;
    for (std::size_t b = 0; b < full; b += PIECE) {
        const std::size_t count = std::min(PIECE, full - b);
        for (std::size_t j = 0; j < count * RATE; ++j) {
            masked[j] = job.in[b * RATE + j] ^ job.masks[b * RATE + j];
        }
        haraka::absorb_blocks(ctx, s.data(), masked.data(), count);
    }
    for (std::size_t j = full * RATE; j < inlen; ++j) {
        s[j - full * RATE] ^= job.in[j] ^ job.masks[j];
    }
    pad(s.data(), inlen % RATE);
    haraka::perm512(ctx, s.data(), s.data());
    std::memcpy(job.out, s.data(), HASH_LEN);
}

void thash_finish_many(const haraka::context &ctx, std::span<const thash_finish_job> all,
                       std::uint32_t blocks) {
    // A short one alone in registers from start to end; a long one through
    // the sponge's absorb, which folds each block into the round keys of the
    // permutation before it.
    if (all.size() == 1 && blocks <= 4) {
        const thash_finish_job &job = all[0];
        ctx.ops->thash_finish1(ctx, job.out, job.in, blocks, job.state, job.masks);
    } else if (all.size() == 1) {
        thash_finish_absorbed(ctx, all[0], blocks);
    } else {
        ctx.ops->thash_finish_many(ctx, all.data(), all.size(), blocks);
    }
}

void thash(const haraka::context &ctx, std::uint8_t out[16], const std::uint8_t *in,
           std::uint32_t inblocks, const std::uint8_t addr[32]) {
    // The two constructions are different functions: a single block always
    // takes the one-block path.
    const thash_job job{out, in, addr};
    if (inblocks == 1) {
        haraka::thash1_many(ctx, {&job, 1});
    } else {
        thash_many(ctx, {&job, 1}, inblocks);
    }
}

}  // namespace kelvaris::hash

extern "C" void thash(std::uint8_t out[16], const std::uint8_t *in, std::uint32_t inblocks,
                      const std::uint8_t * /*pub_seed*/, const std::uint8_t addr[32]) {
    kelvaris::hash::thash(kelvaris::haraka::thread_context(), out, in, inblocks, addr);
}
