// Haraka on the CPU's AES instructions. Internal to the library.
//
// Three instruction sets are supported on x86-64: AES-NI on 128-bit registers
// (one block per instruction), VAES on 256-bit registers (two blocks per
// instruction, used for two independent hashes side by side), and VAES on
// 512-bit registers with AVX-512 (a whole Haraka-512 state, or two
// Haraka-256 states, per register). Each lives in its own translation unit
// compiled for that instruction set; nothing there may run before the CPU
// has been checked (haraka_backend.cpp).
//
// AES instructions take time independent of their data, so these paths are
// constant time like the bitsliced core.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash/ct_msan.h"  // empty outside MemorySanitizer builds

namespace kelvaris::haraka {

// Round constants as bytes, the order in which seeding draws them and the
// form the AES instructions take. Haraka-512 AES round e of block b uses
// rc512[4e + b]; Haraka-256 round e of block b uses rc256[2e + b] (the
// public-seed table) or rc256_sk[2e + b] (the secret-seed table, for the PRF).
struct round_constants {
    alignas(64) std::uint8_t rc512[40][16];
    alignas(64) std::uint8_t rc256[20][16];
    alignas(64) std::uint8_t rc256_sk[20][16];
    // The Haraka-256 keys of AES round e twice over, rc256[2e], rc256[2e + 1],
    // rc256[2e], rc256[2e + 1]: for two Haraka-256 states side by side in a
    // 512-bit register. Filled from rc256 and rc256_sk by derive_keys.
    alignas(64) std::uint8_t rc256x2[10][64];
    alignas(64) std::uint8_t rc256_skx2[10][64];
    // Every 16-byte constant four times over, for the batches of the 512-bit
    // backend, which run four hashes side by side. Filled by derive_keys for
    // that backend only.
    alignas(64) std::uint8_t rc512x4[40][64];
    alignas(64) std::uint8_t rc256x4[20][64];
    alignas(64) std::uint8_t rc256_skx4[20][64];
};

// One-block tweakable hash job: out = thash(in, 1 block, addr). `out` may
// equal `in`.
struct thash1_job {
    std::uint8_t *out;
    const std::uint8_t *in;
    const std::uint8_t *addr;
};

// PRF job: out = first 16 bytes of the secret-seed Haraka-256 of `addr`.
struct prf_job {
    std::uint8_t *out;
    const std::uint8_t *addr;
};

// WOTS+ chain job: walks the 16-byte value at `value`, in place, from chain
// position `start` to position `end`: for hash field p = start, ...,
// end - 1 the value becomes the one-block tweakable hash of itself under
// `addr` with its hash field (byte 31) set to p. With a capture buffer, the
// value at position `capture_at` (between start and end) is also written
// there. Positions are public: they come from values a signature reveals.
struct chain_job {
    std::uint8_t *value;
    const std::uint8_t *addr;  // byte 31 is not read
    std::uint8_t start;
    std::uint8_t end;
    std::uint8_t capture_at;
    std::uint8_t *capture;  // may be null
};

// The WOTS+ chain walks of one key pair on its own constants: jobs as
// chain_job without the capture (capture must be null), at most 64 of them,
// all with the same block 0 of the address (bytes 0-15: layer and tree).
struct keyed_walks {
    const round_constants *k;
    const chain_job *jobs;
    std::size_t n;
};

// A tweakable hash of several blocks prepared before its input is known:
// the 64-byte sponge state after absorbing the address (which the bitmask
// sponge and the hash sponge both begin with) and the bitmask stream, 16
// bytes per input block, rounded up to whole 32-byte blocks.
struct thash_prepare_job {
    const std::uint8_t *addr;
    std::uint32_t blocks;  // 2 or more
    std::uint8_t *state;
    std::uint8_t *masks;
};

// A prepared tweakable hash on its input: out = thash(in, blocks, addr)
// from the job's state and masks (thash_prepare_job).
struct thash_finish_job {
    std::uint8_t *out;
    const std::uint8_t *in;
    const std::uint8_t *state;
    const std::uint8_t *masks;
};

namespace hw {


// The functions of one instruction set. They read the round constants as
// bytes (round_constants of haraka_context.h); 256-bit code broadcasts each
// 16-byte constant to both lanes as it loads it.
struct isa_ops {
    void (*perm512)(std::uint8_t *out, const std::uint8_t *in, const round_constants &k);
    void (*hash512)(std::uint8_t *out, const std::uint8_t *in, const round_constants &k);
    void (*hash256)(std::uint8_t *out, const std::uint8_t *in, const round_constants &k, bool sk);
    // n independent permutations of the 64-byte states at `states`, in place.
    void (*perm512_many)(std::uint8_t *states, std::size_t n, const round_constants &k);
    void (*thash1_many)(const thash1_job *jobs, std::size_t n, const round_constants &k);
    void (*prf_many)(const prf_job *jobs, std::size_t n, const round_constants &k);
    // Chain walks; with from_secret every job starts at position 0 from the
    // PRF of its address (hash field 0). Null where the backend has no
    // walker of its own: the walks then run on thash1_many.
    void (*chains_many)(const chain_job *jobs, std::size_t n, bool from_secret,
                        const round_constants &k);
    // Absorbs `blocks` whole 32-byte blocks of `m` into the 64-byte sponge
    // state `s`: for each, XOR into the rate, then permute. The state stays
    // in registers from the first block to the last.
    void (*absorb)(std::uint8_t *s, const std::uint8_t *m, std::size_t blocks,
                   const round_constants &k);
    // Tweakable hashes of `blocks` 16-byte blocks (2 or more) with both
    // sponges of each job in registers; the jobs' in and out as for
    // thash1_job. Null where the backend has none: the sponges then run on
    // perm512_many.
    void (*thash_many)(const thash1_job *jobs, std::size_t n, std::uint32_t blocks,
                       const round_constants &k);
    // One tweakable hash of `blocks` blocks (2 or more) prepared ahead
    // (hash_internal.h: thash_prepare_job): from the 64-byte state after the
    // address and the bitmask stream, the 16-byte output of the input `in`,
    // the state in registers throughout.
    // Preparations of tweakable hashes (hash_internal.h: thash_prepare_job):
    // for each job, the state after its address and its bitmask stream.
    void (*thash_prepare)(const thash_prepare_job *jobs, std::size_t n, const round_constants &k);
    // Prepared tweakable hashes of `blocks` blocks on their inputs, side by
    // side (hash_internal.h: thash_finish_job).
    void (*thash_finish_many)(const thash_finish_job *jobs, std::size_t n, std::uint32_t blocks,
                              const round_constants &k);
    void (*thash_finish1)(std::uint8_t *out, const std::uint8_t *in, std::uint32_t blocks,
                          const std::uint8_t *state, const std::uint8_t *masks,
                          const round_constants &k);
    // The chain walks of several key pairs side by side, each on its own
    // constants (keyed_walks); any number of sets.
    void (*walks_many)(const keyed_walks *sets, std::size_t n);
    // n independent permutations of the 64-byte states states[i], in place,
    // state i on the constants k[i].
    void (*perm512_keyed)(std::uint8_t *const *states, const round_constants *const *k,
                          std::size_t n);
};

extern const isa_ops aesni_ops;
extern const isa_ops vaes_ops;
extern const isa_ops vaes512_ops;

}  // namespace hw
}  // namespace kelvaris::haraka
