// The portable backend: the bitsliced single hashes, the row-sliced batches
// (haraka_portable_batch.cpp) and the forms of the scheme's hashes built on
// its batched permutations, as entries of the backend table. Every CPU runs
// it; it needs nothing but the C++ of the library.
#include <string.h>  // explicit_bzero

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/params.h"
#include "hash/aes_bitslice.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_core.h"
#include "hash/haraka_keyed.h"
#include "hash/haraka_portable_batch.h"
#include "hash/haraka_table.h"
#include "hash/hash_internal.h"

namespace kelvaris::haraka {
namespace {

using params::ADDRESS_LEN;
using params::HASH_LEN;
using hash::thash_mask_len;

constexpr std::size_t RATE = 32;
constexpr std::size_t STATE = 64;
constexpr std::uint8_t DOMAIN_BYTE = 0x1F;
constexpr std::uint8_t FINAL_BYTE = 0x80;

void derive(context &c, bool with_secret) {
    widen_constants(c.rc, false, with_secret);
    portable::to_bitsliced_keys(c.pt, c.rc, with_secret);
    portable::rowslice(c.pt, with_secret);
}

void perm512_on(const context &c, std::uint8_t *out, const std::uint8_t *in) {
    portable::perm512(c.pt, out, in);
}
void hash512_on(const context &c, std::uint8_t *out, const std::uint8_t *in) {
    portable::hash512(c.pt, out, in);
}
void hash256_on(const context &c, std::uint8_t *out, const std::uint8_t *in, bool sk) {
    if (sk) {
        portable::hash256_sk(c.pt, out, in);
    } else {
        portable::hash256(c.pt, out, in);
    }
}

// The batches of one of the two builds (haraka_portable_batch.h).
template <auto Perm, auto Thash1, auto Prf>
struct batches {
    static void perm512_many(const context &c, std::uint8_t *states, std::size_t n) {
        Perm(c.pt, states, n);
    }
    static void thash1_many(const context &c, const thash1_job *jobs, std::size_t n) {
        Thash1(c.pt, jobs, n);
    }
    static void prf_many(const context &c, const prf_job *jobs, std::size_t n) {
        Prf(c.pt, jobs, n);
    }
};

// The walks of at most MAX_CHAINS jobs on the one-block batches: one
// position of every chain at a time.
constexpr std::size_t MAX_CHAINS = 280;
constexpr std::size_t HASH_FIELD = 31;

void capture_if(const chain_job &j, std::uint32_t position) {
    if (j.capture != nullptr && j.capture_at == position) {
        std::memcpy(j.capture, j.value, 16);
    }
}

void chains_batched(const context &c, std::span<const chain_job> jobs, bool from_secret) {
    std::array<std::array<std::uint8_t, 32>, MAX_CHAINS> addrs;
    std::array<thash1_job, MAX_CHAINS> steps;
    // The jobs that capture a value: only they are looked at after a step.
    std::array<std::uint16_t, MAX_CHAINS> capturing;
    std::size_t captures = 0;
    std::uint32_t first = 16;
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        std::memcpy(addrs[i].data(), jobs[i].addr, 32);
        first = std::min<std::uint32_t>(first, jobs[i].start);
        last = std::max<std::uint32_t>(last, jobs[i].end);
        if (jobs[i].capture != nullptr) {
            capturing[captures++] = static_cast<std::uint16_t>(i);
        }
    }
    if (from_secret) {
        std::array<prf_job, MAX_CHAINS> secrets;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            addrs[i][HASH_FIELD] = 0;
            secrets[i] = {jobs[i].value, addrs[i].data()};
        }
        prf_many(c, std::span(secrets).first(jobs.size()));
    }
    for (std::size_t k = 0; k < captures; ++k) {
        capture_if(jobs[capturing[k]], jobs[capturing[k]].start);
    }
    for (std::uint32_t pos = first; pos < last; ++pos) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (jobs[i].start <= pos && pos < jobs[i].end) {
                addrs[i][HASH_FIELD] = static_cast<std::uint8_t>(pos);
                steps[n++] = {jobs[i].value, jobs[i].value, addrs[i].data()};
            }
        }
        thash1_many(c, std::span(steps).first(n));
        for (std::size_t k = 0; k < captures; ++k) {
            const chain_job &j = jobs[capturing[k]];
            if (j.start <= pos && pos < j.end) {
                capture_if(j, pos + 1);
            }
        }
    }
}


void chains_many(const context &c, const chain_job *all, std::size_t n, bool from_secret) {
    std::span<const chain_job> jobs(all, n);
    while (!jobs.empty()) {
        const std::size_t m = std::min(jobs.size(), MAX_CHAINS);
        chains_batched(c, jobs.first(m), from_secret);
        jobs = jobs.subspan(m);
    }
}

// Whole blocks into the sponge, one permutation each.
void absorb(const context &c, std::uint8_t *s, const std::uint8_t *m, std::size_t blocks) {
    for (; blocks > 0; --blocks, m += RATE) {
        for (std::size_t i = 0; i < RATE; ++i) {
            s[i] ^= m[i];
        }
        perm512(c, s, s);
    }
}

// --- Tweakable hashes of several blocks, on the batched permutations -------------

// Jobs hashed side by side: the sponge states of one chunk live on the stack.
constexpr std::size_t CHUNK = 16;

void pad(std::uint8_t *state, std::size_t used) {
    state[used] ^= DOMAIN_BYTE;
    state[RATE - 1] ^= FINAL_BYTE;
}

// Both sponges of a job, the bitmask stream Haraka-S(address) and the hash
// Haraka-S(address | masked input), begin by absorbing the 32-byte address
// as one full block into a zero state; they share that first permutation.
void thash_chunk(const context &ctx, std::span<const thash1_job> jobs,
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
    perm512_many(ctx, mask, n);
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
        perm512_many(ctx, mask, hash_block_full ? 2 * n : n);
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
        perm512_many(ctx, hash, n);
    }
    for (std::size_t i = 0; i < n; ++i) {
        pad(st[n + i].data(), inlen % RATE);
    }
    perm512_many(ctx, hash, n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(jobs[i].out, st[n + i].data(), HASH_LEN);
    }
}


void thash_many(const context &ctx, const thash1_job *all, std::size_t n, std::uint32_t inblocks) {
    std::span<const thash1_job> jobs(all, n);
    while (!jobs.empty()) {
        const std::size_t m = std::min(CHUNK, jobs.size());
        thash_chunk(ctx, jobs.first(m), inblocks);
        jobs = jobs.subspan(m);
    }
}

// Jobs prepared or finished per pass: their states live on the stack.
constexpr std::size_t PASS = 64;

using state_block = std::array<std::uint8_t, STATE>;

void thash_prepare(const context &ctx, const thash_prepare_job *jobs_in, std::size_t count) {
    const std::span<const thash_prepare_job> all(jobs_in, count);
    // Passes of up to PASS jobs; each round permutes the bitmask sponges of
    // the jobs that still squeeze.
    for (std::size_t first = 0; first < all.size(); first += PASS) {
        const auto jobs = all.subspan(first, std::min(PASS, all.size() - first));
        const std::size_t n = jobs.size();
        alignas(64) std::array<state_block, PASS> st{};
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(st[i].data(), jobs[i].addr, ADDRESS_LEN);
        }
        perm512_many(ctx, st[0].data(), n);
        std::size_t longest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(jobs[i].state, st[i].data(), STATE);
            pad(st[i].data(), 0);
            longest = std::max(longest, thash_mask_len(jobs[i].blocks));
        }
        for (std::size_t at = 0; at < longest; at += RATE) {
            perm512_many(ctx, st[0].data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                if (at < thash_mask_len(jobs[i].blocks)) {
                    std::memcpy(jobs[i].masks + at, st[i].data(), RATE);
                }
            }
        }
    }
}

void thash_finish_many(const context &ctx, const thash_finish_job *jobs_in, std::size_t count,
                       std::uint32_t blocks) {
    std::span<const thash_finish_job> all(jobs_in, count);
    const std::size_t inlen = std::size_t{blocks} * HASH_LEN;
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
                perm512_many(ctx, st[0].data(), n);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            pad(st[i].data(), inlen % RATE);
        }
        perm512_many(ctx, st[0].data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(jobs[i].out, st[i].data(), HASH_LEN);
        }
    }
}

void thash_finish1(const context &ctx, std::uint8_t *out, const std::uint8_t *in,
                   std::uint32_t blocks, const std::uint8_t *state, const std::uint8_t *masks) {
    hash::thash_finish_absorbed(ctx, {out, in, state, masks}, blocks);
}

// --- The message digest ---------------------------------------------------------

// The Haraka-512 permutation on bitsliced constants.
void bitsliced_perm(const rc64_table &rc, std::uint8_t *s) {
    bitsliced_state64 q;
    load_wide(q, std::span<const std::uint8_t, 64>(s, 64));
    haraka_rounds<std::uint64_t>(q, rc);
    store_wide(std::span<std::uint8_t, 64>(s, 64), q);
}

void digest_perm(const digest_keys &keys, std::uint8_t *s) { bitsliced_perm(keys.rc512_bits, s); }

void digest_absorb(const digest_keys &keys, std::uint8_t *s, const std::uint8_t *m,
                   std::size_t blocks) {
    for (; blocks > 0; --blocks, m += RATE) {
        for (std::size_t i = 0; i < RATE; ++i) {
            s[i] ^= m[i];
        }
        bitsliced_perm(keys.rc512_bits, s);
    }
}

// The entry on batches B.
template <class B, std::uint32_t Needs>
constexpr backend_ops entry() {
    return {
        static_cast<std::uint8_t>(backend::portable),
        "portable",
        Needs,
        derive,
        perm512_on,
        hash512_on,
        hash256_on,
        B::perm512_many,
        B::thash1_many,
        B::prf_many,
        chains_many,
        absorb,
        thash_many,
        thash_prepare,
        thash_finish_many,
        thash_finish1,
        digest_perm,
        digest_absorb,
        // No keyed batches: batch verification runs one verification after
        // the other on this backend.
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        false,
    };
}

}  // namespace

constinit const backend_ops portable_backend =
    entry<batches<portable::perm512_many, portable::thash1_many, portable::prf_many>, 0>();
#if KELVARIS_X86_BACKENDS
constinit const backend_ops portable_avx2_backend =
    entry<batches<portable::perm512_many_avx2, portable::thash1_many_avx2,
                  portable::prf_many_avx2>,
          cpu::AVX2>();
#endif

}  // namespace kelvaris::haraka
