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

// Jobs hashed side by side: the sponge states of one chunk live on the stack.
constexpr std::size_t CHUNK = 16;

void pad(std::uint8_t *state, std::size_t used) {
    state[used] ^= DOMAIN_BYTE;
    state[RATE - 1] ^= FINAL_BYTE;
}

// Both sponges of a job, the bitmask stream Haraka-S(address) and the hash
// Haraka-S(address | masked input), begin by absorbing the 32-byte address
// as one full block into a zero state; they share that first permutation.
void thash_chunk(const haraka::context &ctx, std::span<const thash_job> jobs,
                 std::uint32_t inblocks) {
    const std::size_t n = jobs.size();
    // States 0..n-1: bitmask sponges; n..2n-1: hash sponges. Contiguous, so
    // one batch can permute both kinds.
    alignas(64) std::array<std::array<std::uint8_t, STATE>, 2 * CHUNK> st{};
    std::uint8_t *mask = st[0].data();
    std::uint8_t *hash = st[n].data();
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(st[i].data(), jobs[i].addr, ADDRESS_LEN);
    }
    haraka::perm512_many(ctx, mask, n);
    for (std::size_t i = 0; i < n; ++i) {
        st[n + i] = st[i];
        pad(st[i].data(), 0);
    }

    // Each bitmask block masks the input block at the same offset, which the
    // hash sponge absorbs; a full absorbed block is permuted together with
    // the next bitmask block.
    const std::size_t inlen = std::size_t{inblocks} * HASH_LEN;
    bool hash_block_full = false;
    for (std::size_t pos = 0; pos < inlen; pos += RATE) {
        haraka::perm512_many(ctx, mask, hash_block_full ? 2 * n : n);
        const std::size_t take = std::min(RATE, inlen - pos);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t *in = jobs[i].in + pos;
            std::uint8_t *h = st[n + i].data();
            const std::uint8_t *m = st[i].data();
            for (std::size_t j = 0; j < take; ++j) {
                h[j] ^= in[j] ^ m[j];
            }
        }
        hash_block_full = take == RATE;
    }
    if (hash_block_full) {
        haraka::perm512_many(ctx, hash, n);
    }
    for (std::size_t i = 0; i < n; ++i) {
        pad(st[n + i].data(), inlen % RATE);
    }
    haraka::perm512_many(ctx, hash, n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(jobs[i].out, st[n + i].data(), HASH_LEN);
    }
}

}  // namespace

void thash_many(const haraka::context &ctx, std::span<const thash_job> jobs,
                std::uint32_t inblocks) {
    if (ctx.ops != nullptr && ctx.ops->thash_many != nullptr) {
        ctx.ops->thash_many(jobs.data(), jobs.size(), inblocks, ctx.rc);
        return;
    }
    while (!jobs.empty()) {
        const std::size_t n = std::min(CHUNK, jobs.size());
        thash_chunk(ctx, jobs.first(n), inblocks);
        jobs = jobs.subspan(n);
    }
}

namespace {

// Jobs prepared or finished per pass: their states live on the stack.
constexpr std::size_t PASS = 64;

using state_block = std::array<std::uint8_t, STATE>;

}  // namespace

void thash_prepare_many(const haraka::context &ctx, std::span<const thash_prepare_job> all) {
    if (ctx.ops != nullptr) {
        ctx.ops->thash_prepare(all.data(), all.size(), ctx.rc);
        return;
    }
    // Passes of up to PASS jobs; each round permutes the bitmask sponges of
    // the jobs that still squeeze.
    for (std::size_t first = 0; first < all.size(); first += PASS) {
        const auto jobs = all.subspan(first, std::min(PASS, all.size() - first));
        const std::size_t n = jobs.size();
        alignas(64) std::array<state_block, PASS> st{};
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(st[i].data(), jobs[i].addr, ADDRESS_LEN);
        }
        haraka::perm512_many(ctx, st[0].data(), n);
        std::size_t longest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(jobs[i].state, st[i].data(), STATE);
            pad(st[i].data(), 0);
            longest = std::max(longest, thash_mask_len(jobs[i].blocks));
        }
        for (std::size_t at = 0; at < longest; at += RATE) {
            haraka::perm512_many(ctx, st[0].data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                if (at < thash_mask_len(jobs[i].blocks)) {
                    std::memcpy(jobs[i].masks + at, st[i].data(), RATE);
                }
            }
        }
    }
}

void thash_finish_many(const haraka::context &ctx, std::span<const thash_finish_job> all,
                       std::uint32_t blocks) {
    const std::size_t inlen = std::size_t{blocks} * HASH_LEN;
    const std::size_t full = inlen / RATE;
    // A short one alone in registers from start to end; a long one through
    // the sponge's absorb, which folds each block into the round keys of the
    // permutation before it.
    if (all.size() == 1 && ctx.ops != nullptr && blocks <= 4) {
        const thash_finish_job &job = all[0];
        ctx.ops->thash_finish1(job.out, job.in, blocks, job.state, job.masks, ctx.rc);
        return;
    }
    if (all.size() == 1) {
        // One job: its masked input absorbed with the state in registers,
        // PIECE blocks at a time.
        const thash_finish_job &job = all[0];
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
        return;
    }
    if (ctx.ops != nullptr) {
        ctx.ops->thash_finish_many(all.data(), all.size(), blocks, ctx.rc);
        return;
    }
    while (!all.empty()) {
        const auto jobs = all.first(std::min(PASS, all.size()));
        all = all.subspan(jobs.size());
        const std::size_t n = jobs.size();
        alignas(64) std::array<state_block, PASS> st;
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(st[i].data(), jobs[i].state, STATE);
        }
        for (std::size_t pos = 0; pos < inlen; pos += RATE) {
            const std::size_t take = std::min(RATE, inlen - pos);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < take; ++j) {
                    st[i][j] ^= jobs[i].in[pos + j] ^ jobs[i].masks[pos + j];
                }
            }
            if (take == RATE) {
                haraka::perm512_many(ctx, st[0].data(), n);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            pad(st[i].data(), inlen % RATE);
        }
        haraka::perm512_many(ctx, st[0].data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(jobs[i].out, st[i].data(), HASH_LEN);
        }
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
