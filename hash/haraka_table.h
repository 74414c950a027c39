// The backend table: every way of computing the Haraka rounds, the portable
// core included, as one entry of the same type, and the one CPU detector
// that picks among them when the library is loaded. Internal to the library.
//
// An entry holds every function of the hashing layer that depends on the
// backend. Single-key functions take the context they run on (its
// constants in the entry's own form); the digest functions take a
// message digest's constants (digest_keys); the keyed batches take jobs
// that each name their constants. Every entry fills every slot, except that
// the portable core has no keyed batches (keyed_supported).
//
// Entries live in their backends' own sources (haraka_portable.cpp,
// haraka_aesni.cpp, ...), each compiled for its instruction set there
// (haraka_target.h); the registry (haraka_backend.cpp) knows the entries
// this build has and which the CPU runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash/haraka_hw.h"
#include "hash/haraka_target.h"

namespace kelvaris::haraka {

struct context;
struct digest_keys;
struct keyed_job;

// The CPU features the backends need, as bits.
namespace cpu {
inline constexpr std::uint32_t AES = 1u << 0;       // x86 AES-NI, or the arm64 AES instructions
inline constexpr std::uint32_t SSE41 = 1u << 1;
inline constexpr std::uint32_t AVX2 = 1u << 2;      // with the OS saving 256-bit registers
inline constexpr std::uint32_t VAES = 1u << 3;      // 256-bit VAES
inline constexpr std::uint32_t AVX512F = 1u << 4;   // with the OS saving 512-bit registers
inline constexpr std::uint32_t ASIMD = 1u << 5;     // arm64 Advanced SIMD (NEON)
}  // namespace cpu

// The features found on this CPU, read once (the one detector: CPUID and
// XGETBV on x86-64, getauxval(AT_HWCAP) on arm64 Linux, nothing elsewhere).
std::uint32_t cpu_features();
// Their names, space-separated ("aes sse4.1 avx2 vaes avx512f", "asimd
// aes"), or "none".
const char *cpu_feature_names();

struct backend_ops {
    std::uint8_t id;     // the backend's value (enum backend)
    const char *name;    // as KELVARIS_HARAKA names it
    std::uint32_t needs; // cpu:: bits the CPU must have

    // Brings the backend's forms of the constants of `c` in line with
    // c.rc; those of the secret-seed table only with_secret.
    void (*derive)(context &c, bool with_secret);

    void (*perm512)(const context &c, std::uint8_t *out, const std::uint8_t *in);
    void (*hash512)(const context &c, std::uint8_t *out, const std::uint8_t *in);
    void (*hash256)(const context &c, std::uint8_t *out, const std::uint8_t *in, bool sk);
    // n in-place permutations of the contiguous 64-byte states at `states`.
    void (*perm512_many)(const context &c, std::uint8_t *states, std::size_t n);
    void (*thash1_many)(const context &c, const thash1_job *jobs, std::size_t n);
    void (*prf_many)(const context &c, const prf_job *jobs, std::size_t n);
    void (*chains_many)(const context &c, const chain_job *jobs, std::size_t n, bool from_secret);
    // Whole 32-byte blocks XORed into the rate of the sponge state `s`, each
    // followed by a permutation.
    void (*absorb)(const context &c, std::uint8_t *s, const std::uint8_t *m, std::size_t blocks);
    // Tweakable hashes of `blocks` (2 or more) blocks, and their preparation
    // and completion (haraka_hw.h: thash_prepare_job, thash_finish_job).
    void (*thash_many)(const context &c, const thash1_job *jobs, std::size_t n,
                       std::uint32_t blocks);
    void (*thash_prepare)(const context &c, const thash_prepare_job *jobs, std::size_t n);
    void (*thash_finish_many)(const context &c, const thash_finish_job *jobs, std::size_t n,
                              std::uint32_t blocks);
    // One prepared hash of at most 4 blocks.
    void (*thash_finish1)(const context &c, std::uint8_t *out, const std::uint8_t *in,
                          std::uint32_t blocks, const std::uint8_t *state,
                          const std::uint8_t *masks);

    // The message digest's sponge: one permutation, and whole blocks absorbed.
    void (*digest_perm)(const digest_keys &k, std::uint8_t *s);
    void (*digest_absorb)(const digest_keys &k, std::uint8_t *s, const std::uint8_t *m,
                          std::size_t blocks);

    // Keyed batches (haraka_keyed.h); null in the portable entry. The
    // generic forms take the entry they run on as `self`.
    void (*keyed_thash1_many)(const backend_ops &self, const keyed_job *jobs, std::size_t n);
    void (*keyed_thash_many)(const backend_ops &self, const keyed_job *jobs, std::size_t n,
                             std::uint32_t blocks);
    void (*walks_many)(const keyed_walks *sets, std::size_t n);
    // Building blocks of the generic keyed forms: one-block hashes on one
    // table of constants, and permutations each on its own.
    void (*thash1_many_on)(const thash1_job *jobs, std::size_t n, const round_constants &k);
    void (*perm512_keyed)(std::uint8_t *const *states, const round_constants *const *k,
                          std::size_t n);
    // Whether the batches read the four-lane copies of the constants
    // (round_constants::rc512x4 and the like).
    bool wide4;
};

// The entry of backend id `id`: null when this build has none or the CPU
// lacks what it needs.
const backend_ops *backend_entry(std::uint8_t id);

// The generic keyed forms, on `self`'s one-key batches and keyed
// permutations (haraka_keyed.cpp).
void keyed_thash1_by_runs(const backend_ops &self, const keyed_job *jobs, std::size_t n);
void keyed_thash_lockstep(const backend_ops &self, const keyed_job *jobs, std::size_t n,
                          std::uint32_t blocks);
// The generic derive of a hardware backend: the wide copies of the
// constants its batches read.
void derive_hardware(context &c, bool with_secret);

// The entries. The portable core has two, the same but for its batches:
// on 16-byte words, and on 32-byte words for CPUs with AVX2 (x86-64 only).
extern const backend_ops portable_backend;
#if KELVARIS_X86_BACKENDS
extern const backend_ops portable_avx2_backend;
extern const backend_ops aesni_backend;
extern const backend_ops vaes_backend;
extern const backend_ops vaes512_backend;
#endif
#if KELVARIS_ARM64_BACKENDS
extern const backend_ops armv8aes_backend;
#endif

}  // namespace kelvaris::haraka
