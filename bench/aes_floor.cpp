// The hardware floor of this machine's core for the scheme's operations:
// how long one core takes for the AES block-rounds alone of key generation,
// signing and verification.
//
// Every hash here is made of AES rounds: a Haraka-512 permutation is five
// rounds of two AES rounds on each of its four 16-byte blocks (40
// block-rounds), Haraka-256 the same on two blocks (20). The program times
// independent AES rounds held in registers, with AES-NI (one block per
// instruction), VAES on 256-bit registers (two) and VAES on 512-bit
// registers (four), each where the CPU has it and the operating system saves
// its registers: eight independent registers, enough to cover the
// instruction's latency, so the time is the throughput of the AES units. It
// then counts the block-rounds of each operation from the parameters, every
// hash computed as the scheme defines it, one after the other, nothing
// shared or left out (block_rounds below), and prints their product: no
// implementation on this core can be faster than its AES rounds. bench/run
// reads the lines
//
//   AES-NI : 0.161 ns per independent AES block-round
//   floor sign  :   270.0 us  (6.9104 M block-rounds)
//
// and gives each benchmark as a ratio to them. The instruction sets are
// x86-64's; elsewhere the program says there is no floor and exits 1.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/params.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

using namespace kelvaris::params;

// ---------------------------------------------------------------- counting

constexpr double PERM512 = 5 * 2 * 4;  // Haraka-512 (and the sponge's permutation)
constexpr double HARAKA256 = 5 * 2 * 2;
constexpr std::size_t SPONGE_RATE = 32;

// Haraka-S over `in` bytes to `out` bytes: every full block of the input is
// absorbed by a permutation, the last (partial or empty) block with its
// padding by one more, which also gives the first 32 output bytes; every
// further 32 bytes take one permutation.
constexpr double sponge(std::size_t in, std::size_t out) {
    return PERM512 * static_cast<double>(in / SPONGE_RATE + (out + SPONGE_RATE - 1) / SPONGE_RATE);
}

// The tweakable hash of `blocks` 16-byte blocks under a 32-byte address: one
// block is masked by Haraka-256 of the address and hashed by Haraka-512;
// more are masked by Haraka-S of the address and hashed by Haraka-S of the
// address and the masked blocks.
constexpr double thash(std::size_t blocks) {
    if (blocks == 1) {
        return HARAKA256 + PERM512;
    }
    return sponge(ADDRESS_LEN, blocks * HASH_LEN) + sponge(ADDRESS_LEN + blocks * HASH_LEN, HASH_LEN);
}

constexpr double F = thash(1);
constexpr double H = thash(2);
constexpr double PRF = HARAKA256;  // a secret value: the secret-seed Haraka-256 of its address
// Seeding the round constants: Haraka-S of a 16-byte seed to Haraka-512's 40
// 16-byte constants. Key generation and signing seed from both seeds,
// verification from the public seed alone.
constexpr double SEEDING = sponge(HASH_LEN, 5 * 2 * 4 * 16);

// The expected sum of the 35 base-16 digits WOTS+ signs for a uniformly
// random 16-byte value: the 32 message digits, 7.5 each, and the 3 digits
// of their checksum (the sum of 15 - digit), from its exact distribution.
double expected_digit_sum() {
    constexpr std::size_t MAX = WOTS_MSG_DIGITS * (WINTERNITZ_W - 1);
    std::array<double, MAX + 1> p{};
    p[0] = 1;
    for (std::size_t i = 0; i < WOTS_MSG_DIGITS; ++i) {
        std::array<double, MAX + 1> next{};
        for (std::size_t s = 0; s <= MAX; ++s) {
            for (std::size_t d = 0; d < WINTERNITZ_W && s + d <= MAX; ++d) {
                next[s + d] += p[s] / WINTERNITZ_W;
            }
        }
        p = next;
    }
    double checksum_digits = 0;
    for (std::size_t c = 0; c <= MAX; ++c) {
        std::size_t digits = 0;
        for (std::size_t v = c, i = 0; i < WOTS_CSUM_DIGITS; ++i, v /= WINTERNITZ_W) {
            digits += v % WINTERNITZ_W;
        }
        checksum_digits += p[c] * static_cast<double>(digits);
    }
    return WOTS_MSG_DIGITS * (WINTERNITZ_W - 1) / 2.0 + checksum_digits;
}

struct block_rounds {
    double keygen;
    double sign;
    double verify;
};

// The block-rounds of each operation, for a message of `mlen` bytes.
block_rounds count(std::size_t mlen) {
    const double chain_steps = WOTS_CHAINS * (WINTERNITZ_W - 1.0);
    // A hypertree tree: each leaf's 35 secret values, their full chains and
    // the compression of their ends, then the nodes above the leaves.
    const double leaf = WOTS_CHAINS * PRF + chain_steps * F + thash(WOTS_CHAINS);
    const double tree = SUBTREE_LEAVES * leaf + (SUBTREE_LEAVES - 1) * H;
    const double digits = expected_digit_sum();
    // The randomizer R (message PRF key, 16 random bytes, message) and the
    // digest (R, root, message) to 34 bytes.
    const double randomizer = sponge(2 * HASH_LEN + mlen, HASH_LEN);
    const double digest = sponge(2 * HASH_LEN + mlen, DIGEST_LEN);
    const double fors_roots = thash(FORS_TREE_COUNT);

    block_rounds r{};
    r.keygen = 2 * SEEDING + tree;
    // Signing: every layer's tree, its WOTS+ signature walked from the
    // secret values up to the digits, and every FORS tree in full.
    const double wots_sign = WOTS_CHAINS * PRF + digits * F;
    const double fors_sign =
        FORS_TREE_COUNT * (FORS_LEAVES * (PRF + F) + (FORS_LEAVES - 1) * H) + fors_roots;
    r.sign = 2 * SEEDING + randomizer + digest + fors_sign +
             HYPERTREE_LAYERS * (tree + wots_sign);
    // Verification: each FORS leaf from its secret value and its path up,
    // then per layer the chains from the digits to their ends, the
    // compression and the path to the root.
    const double fors_verify = FORS_TREE_COUNT * (F + FORS_TREE_HEIGHT * H) + fors_roots;
    const double layer_verify = (chain_steps - digits) * F + thash(WOTS_CHAINS) + SUBTREE_HEIGHT * H;
    r.verify = SEEDING + digest + fors_verify + HYPERTREE_LAYERS * layer_verify;
    return r;
}

// ---------------------------------------------------------------- timing

constexpr long ITERATIONS = 2'000'000;
constexpr int ROUNDS_PER_ITERATION = 32;  // per register
constexpr int REGISTERS = 8;
constexpr int TRIES = 9;

#if defined(__x86_64__)

// Features of the CPU (CPUID) and registers the OS saves (XCR0).
struct features {
    bool aesni = false;
    bool vaes256 = false;
    bool vaes512 = false;
};

features cpu() {
    features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
        return f;
    }
    f.aesni = (c & bit_AES) != 0;
    const bool avx = (c & bit_AVX) != 0;
    if (!f.aesni || !avx || (c & bit_OSXSAVE) == 0) {
        return f;
    }
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const bool ymm = (lo & 0x6) == 0x6;    // XMM and YMM state
    const bool zmm = (lo & 0xE6) == 0xE6;  // and the AVX-512 opmask and ZMM state
    if (!ymm || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return f;
    }
    const bool vaes = (c & (1u << 9)) != 0;
    f.vaes256 = vaes && (b & bit_AVX2) != 0;
    f.vaes512 = f.vaes256 && zmm && (b & bit_AVX512F) != 0;
    return f;
}

// `n` iterations of 32 AES rounds on each of eight registers, each register
// its own dependency chain; the registers are folded into the 64-bit
// result so that no round can be left out.
#define KELVARIS_FLOOR_LOOP(T, ENC, XOR, SET)                                    \
    T k = SET(seed);                                                             \
    T r0 = SET(seed + 1), r1 = SET(seed + 2), r2 = SET(seed + 3), r3 = SET(seed + 4); \
    T r4 = SET(seed + 5), r5 = SET(seed + 6), r6 = SET(seed + 7), r7 = SET(seed + 8); \
    for (long i = 0; i < n; ++i) {                                               \
        _Pragma("GCC unroll 32") for (int j = 0; j < ROUNDS_PER_ITERATION; ++j) { \
            r0 = ENC(r0, k); r1 = ENC(r1, k); r2 = ENC(r2, k); r3 = ENC(r3, k);  \
            r4 = ENC(r4, k); r5 = ENC(r5, k); r6 = ENC(r6, k); r7 = ENC(r7, k);  \
        }                                                                        \
    }                                                                            \
    const T all = XOR(XOR(XOR(r0, r1), XOR(r2, r3)), XOR(XOR(r4, r5), XOR(r6, r7)));    \
    std::array<std::uint64_t, sizeof(T) / 8> words;                              \
    std::memcpy(words.data(), &all, sizeof all);                                 \
    std::uint64_t folded = 0;                                                    \
    for (const std::uint64_t w : words) {                                        \
        folded ^= w;                                                             \
    }                                                                            \
    return folded;

__attribute__((target("aes"))) std::uint64_t rounds_aesni(long n, int seed) {
    KELVARIS_FLOOR_LOOP(__m128i, _mm_aesenc_si128, _mm_xor_si128, _mm_set1_epi32)
}

__attribute__((target("avx2,vaes"))) std::uint64_t rounds_vaes256(long n, int seed) {
    KELVARIS_FLOOR_LOOP(__m256i, _mm256_aesenc_epi128, _mm256_xor_si256, _mm256_set1_epi32)
}

__attribute__((target("avx512f,vaes"))) std::uint64_t rounds_vaes512(long n, int seed) {
    KELVARIS_FLOOR_LOOP(__m512i, _mm512_aesenc_epi128, _mm512_xor_si512, _mm512_set1_epi32)
}

#undef KELVARIS_FLOOR_LOOP

// The best of several tries, in ns per block-round, for a loop on registers
// of `blocks` AES blocks each.
template <typename Loop>
double ns_per_block_round(Loop loop, int blocks) {
    double best = 1e9;
    for (int t = 0; t < TRIES; ++t) {
        const auto start = std::chrono::steady_clock::now();
        // The result leaves through memory the compiler must write.
        volatile std::uint64_t sink = loop(ITERATIONS, t);
        const auto stop = std::chrono::steady_clock::now();
        static_cast<void>(sink);
        const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
        const double per = ns / (static_cast<double>(ITERATIONS) * ROUNDS_PER_ITERATION *
                                 REGISTERS * blocks);
        best = per < best ? per : best;
    }
    return best;
}

#endif

}  // namespace

int main() {
    const block_rounds rounds = count(33);
#if defined(__x86_64__)
    const features f = cpu();
    if (!f.aesni) {
        std::printf("no AES instructions on this CPU: no hardware floor to report\n");
        return 1;
    }
    double best = ns_per_block_round([](long n, int s) { return rounds_aesni(n, s); }, 1);
    std::printf("AES-NI : %.4f ns per independent AES block-round\n", best);
    if (f.vaes256) {
        const double v = ns_per_block_round([](long n, int s) { return rounds_vaes256(n, s); }, 2);
        std::printf("VAES   : %.4f ns per independent AES block-round\n", v);
        best = v < best ? v : best;
    }
    if (f.vaes512) {
        const double v = ns_per_block_round([](long n, int s) { return rounds_vaes512(n, s); }, 4);
        std::printf("VAES512: %.4f ns per independent AES block-round\n", v);
        best = v < best ? v : best;
    }
    const struct {
        const char *op;
        double rounds;
    } ops[] = {{"keygen", rounds.keygen}, {"sign", rounds.sign}, {"verify", rounds.verify}};
    for (const auto &op : ops) {
        std::printf("floor %-6s: %8.1f us  (%.4f M block-rounds)\n", op.op,
                    op.rounds * best / 1e3, op.rounds / 1e6);
    }
    return 0;
#else
    std::printf("no AES instruction set timed on this CPU architecture (x86-64 only): "
                "no hardware floor to report (%.4f M block-rounds to sign)\n",
                rounds.sign / 1e6);
    return 1;
#endif
}
