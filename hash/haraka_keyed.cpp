// Hashes of several keys at once, the chain walks on them, the seeding of
// many public keys' constants side by side, and the message digest sponge
// fed piece by piece.
#include "hash/haraka_keyed.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/params.h"
#include "hash/aes_bitslice.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_core.h"
#include "hash/hash_internal.h"

namespace kelvaris::haraka {
namespace {

constexpr std::size_t RATE = 32;
constexpr std::size_t STATE = 64;
constexpr std::size_t RATE_COUNT = 64;  // index of the rate count in haraka_S_inc_state
constexpr std::uint8_t DOMAIN_BYTE = 0x1F;
constexpr std::uint8_t FINAL_BYTE = 0x80;
constexpr std::size_t SEED_LEN = params::HASH_LEN;
// The public-seed expansion: every Haraka-512 constant, and in its first
// half every Haraka-256 one.
constexpr std::size_t EXPANSION_BLOCKS = sizeof(round_constants::rc512) / RATE;
static_assert(sizeof(round_constants::rc256) <= sizeof(round_constants::rc512));

// The entry of a backend this CPU runs.
const backend_ops &entry_of(backend b) { return *backend_entry(static_cast<std::uint8_t>(b)); }

// The length of the run of jobs from the first that share its constants.
template <class Job>
std::size_t same_key_run(std::span<const Job> jobs) {
    std::size_t n = 1;
    while (n < jobs.size() && jobs[n].k == jobs[0].k) {
        ++n;
    }
    return n;
}

// One-block hashes on a backend's single-key batch, a run of equal keys at
// a time.
void thash1_by_runs(const backend_ops &ops, std::span<const keyed_job> jobs) {
    constexpr std::size_t CHUNK = 64;
    std::array<thash1_job, CHUNK> plain;
    while (!jobs.empty()) {
        const std::size_t n = std::min(same_key_run(jobs), CHUNK);
        for (std::size_t i = 0; i < n; ++i) {
            plain[i] = {jobs[i].out, jobs[i].in, jobs[i].addr};
        }
        ops.thash1_many_on(plain.data(), n, *jobs[0].k);
        jobs = jobs.subspan(n);
    }
}

// The tweakable hash of several blocks for up to LOCKSTEP jobs at once, each
// on its own constants, every step of the jobs' sponges in one call of the
// backend's keyed permutations: the bitmask stream Haraka-S(addr) masks the
// input of the hash Haraka-S(addr | masked input); both sponges start by
// absorbing the address as one full block. A hash sponge's permutation after
// a full block runs with the next bitmask permutation, which does not need
// it.
constexpr std::size_t LOCKSTEP = 8;

void thash_lockstep(const backend_ops &ops, std::span<const keyed_job> jobs,
                    std::uint32_t blocks) {
    const std::size_t n = std::min(jobs.size(), LOCKSTEP);
    alignas(64) std::array<std::array<std::uint8_t, STATE>, LOCKSTEP> mask{};
    alignas(64) std::array<std::array<std::uint8_t, STATE>, LOCKSTEP> hash;
    std::array<std::uint8_t *, 2 * LOCKSTEP> states{};
    std::array<const round_constants *, 2 * LOCKSTEP> keys{};
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(mask[i].data(), jobs[i].addr, RATE);
        states[i] = mask[i].data();
        states[n + i] = hash[i].data();
        keys[i] = keys[n + i] = jobs[i].k;
    }
    ops.perm512_keyed(states.data(), keys.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        hash[i] = mask[i];
        mask[i][0] ^= DOMAIN_BYTE;
        mask[i][RATE - 1] ^= FINAL_BYTE;
    }
    const std::size_t inlen = std::size_t{blocks} * params::HASH_LEN;
    std::size_t used = 0;
    bool hash_full = false;
    for (std::size_t pos = 0; pos < inlen; pos += RATE) {
        // The bitmask sponges, and the hash sponges after a full block.
        ops.perm512_keyed(states.data(), keys.data(), hash_full ? 2 * n : n);
        const std::size_t take = std::min(RATE, inlen - pos);
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t i = 0; i < take; ++i) {
                hash[j][i] ^= jobs[j].in[pos + i] ^ mask[j][i];
            }
        }
        used = take;
        hash_full = take == RATE && pos + RATE < inlen;
        if (hash_full) {
            used = 0;
        }
    }
    if (used == RATE) {
        ops.perm512_keyed(states.data() + n, keys.data() + n, n);
        used = 0;
    }
    for (std::size_t j = 0; j < n; ++j) {
        hash[j][used] ^= DOMAIN_BYTE;
        hash[j][RATE - 1] ^= FINAL_BYTE;
    }
    ops.perm512_keyed(states.data() + n, keys.data() + n, n);
    for (std::size_t j = 0; j < n; ++j) {
        std::memcpy(jobs[j].out, hash[j].data(), params::HASH_LEN);
    }
}

void digest_perm(const digest_keys &keys, std::uint8_t *s) {
    entry_of(keys.be).digest_perm(keys, s);
}

void digest_absorb_blocks(const digest_keys &keys, std::uint8_t *s, const std::uint8_t *m,
                          unsigned long long blocks) {
    const backend_ops &ops = entry_of(keys.be);
    // Bounded pieces keep the count within the backend's size_t.
    constexpr unsigned long long PIECE = 1ull << 20;
    while (blocks > 0) {
        const unsigned long long n = std::min(blocks, PIECE);
        ops.digest_absorb(keys, s, m, static_cast<std::size_t>(n));
        m += n * RATE;
        blocks -= n;
    }
}

}  // namespace

bool keyed_supported(backend b) {
    const backend_ops *e = backend_entry(static_cast<std::uint8_t>(b));
    return e != nullptr && e->keyed_thash1_many != nullptr;
}

void keyed_thash1_many(backend b, std::span<const keyed_job> jobs) {
    if (!jobs.empty()) {
        const backend_ops &e = entry_of(b);
        e.keyed_thash1_many(e, jobs.data(), jobs.size());
    }
}

void keyed_thash_many(backend b, std::span<const keyed_job> jobs, std::uint32_t blocks) {
    if (!jobs.empty()) {
        const backend_ops &e = entry_of(b);
        e.keyed_thash_many(e, jobs.data(), jobs.size(), blocks);
    }
}

void keyed_walks_many(backend b, std::span<const keyed_walks> sets) {
    entry_of(b).walks_many(sets.data(), sets.size());
}

void keyed_thash1_by_runs(const backend_ops &self, const keyed_job *jobs, std::size_t n) {
    thash1_by_runs(self, {jobs, n});
}

void keyed_thash_lockstep(const backend_ops &self, const keyed_job *jobs, std::size_t n,
                          std::uint32_t blocks) {
    std::span<const keyed_job> all(jobs, n);
    while (!all.empty()) {
        const std::size_t m = std::min(all.size(), LOCKSTEP);
        thash_lockstep(self, all.first(m), blocks);
        all = all.subspan(m);
    }
}

void seed_public_constants(backend b, std::span<round_constants *const> out,
                           std::span<const std::uint8_t *const> pub_seeds) {
    // The seeds' sponges side by side on the default constants: each absorbs
    // its 16-byte seed as one padded block, then squeezes the expansion a
    // block at a time, every state permuted in one batch.
    constexpr std::size_t MAX_SEEDS = 16;
    const context &dflt = default_context(b);
    while (!out.empty()) {
        const std::size_t n = std::min(out.size(), MAX_SEEDS);
        alignas(64) std::array<std::array<std::uint8_t, STATE>, MAX_SEEDS> states{};
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(states[i].data(), pub_seeds[i], SEED_LEN);
            states[i][SEED_LEN] ^= DOMAIN_BYTE;
            states[i][RATE - 1] ^= FINAL_BYTE;
        }
        for (std::size_t block = 0; block < EXPANSION_BLOCKS; ++block) {
            perm512_many(dflt, states[0].data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                std::memcpy(&out[i]->rc512[0][0] + block * RATE, states[i].data(), RATE);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            round_constants &rc = *out[i];
            std::memcpy(rc.rc256, rc.rc512, sizeof rc.rc256);
            std::memset(rc.rc256_sk, 0, sizeof rc.rc256_sk);
            std::memset(rc.rc256_skx2, 0, sizeof rc.rc256_skx2);
            std::memset(rc.rc256_skx4, 0, sizeof rc.rc256_skx4);
            widen_constants(rc, b, false);
        }
        out = out.subspan(n);
        pub_seeds = pub_seeds.subspan(n);
    }
}

void digest_keys_from(digest_keys &keys, backend b, const round_constants &rc) {
    keys.be = b;
    if (&keys.rc != &rc) {
        std::memcpy(&keys.rc, &rc, sizeof rc);
    }
    if (b == backend::portable) {
        for (std::size_t e = 0; e < 10; ++e) {
            load_wide(keys.rc512_bits[e], std::span<const std::uint8_t, 64>(keys.rc.rc512[4 * e], 64));
        }
    }
}

void save_digest_keys(digest_constants &out, const digest_keys &keys) {
    out.be = static_cast<std::uint8_t>(keys.be);
    std::memcpy(out.rc512, keys.rc.rc512, sizeof out.rc512);
    out.rc512_bits = keys.rc512_bits;
}

bool load_digest_keys(digest_keys &keys, const digest_constants &in) {
    if (!backend_of_id(in.be, keys.be)) {
        return false;
    }
    std::memcpy(keys.rc.rc512, in.rc512, sizeof in.rc512);
    keys.rc512_bits = in.rc512_bits;
    return true;
}

bool digest_sponge_valid(const digest_sponge &s) { return s.state[RATE_COUNT] < RATE; }

void make_digest_keys(digest_keys &keys, backend b, const std::uint8_t *pub_seed) {
    alignas(64) round_constants rc;
    round_constants *const out[] = {&rc};
    const std::uint8_t *const seeds[] = {pub_seed};
    seed_public_constants(b, out, seeds);
    digest_keys_from(keys, b, rc);
}

void digest_start(digest_sponge &s, const digest_keys &keys, const std::uint8_t R[16],
                  const std::uint8_t pk[32]) {
    // R and the root fill the first block exactly.
    std::memset(s.state, 0, sizeof s.state);
    std::memcpy(s.state, R, params::HASH_LEN);
    std::memcpy(s.state + params::HASH_LEN, pk + params::HASH_LEN, params::HASH_LEN);
    digest_perm(keys, s.state);
}

void digest_absorb(digest_sponge &s, const digest_keys &keys, const std::uint8_t *m,
                   unsigned long long mlen) {
    std::size_t count = s.state[RATE_COUNT];
    if (count > 0 && count + mlen >= RATE) {
        const std::size_t k = RATE - count;
        for (std::size_t i = 0; i < k; ++i) {
            s.state[count + i] ^= m[i];
        }
        m += k;
        mlen -= k;
        count = 0;
        digest_perm(keys, s.state);
    }
    if (count == 0) {
        const unsigned long long blocks = mlen / RATE;
        digest_absorb_blocks(keys, s.state, m, blocks);
        m += blocks * RATE;
        mlen -= blocks * RATE;
    }
    for (std::size_t i = 0; i < mlen; ++i) {
        s.state[count + i] ^= m[i];
    }
    s.state[RATE_COUNT] = static_cast<std::uint8_t>(count + mlen);
}

void digest_finish(digest_sponge &s, const digest_keys &keys, std::uint8_t fors_msg[25],
                   std::uint64_t *tree, std::uint32_t *leaf) {
    std::array<std::uint8_t, 2 * RATE> out;
    static_assert(params::DIGEST_LEN <= out.size());
    s.state[s.state[RATE_COUNT]] ^= DOMAIN_BYTE;
    s.state[RATE - 1] ^= FINAL_BYTE;
    for (std::size_t block = 0; block < 2; ++block) {
        digest_perm(keys, s.state);
        std::memcpy(out.data() + block * RATE, s.state, RATE);
    }
    s.state[RATE_COUNT] = 0;
    hash::split_digest(out.data(), fors_msg, tree, leaf);
}

}  // namespace kelvaris::haraka
