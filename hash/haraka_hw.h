// The round constants as the AES instructions take them, and the jobs of the
// batched hashes every backend runs (haraka_table.h). Internal to the
// library.
//
// The hardware backends: on x86-64 AES-NI on 128-bit registers (one block
// per instruction), VAES on 256-bit registers (two blocks per instruction,
// used for two independent hashes side by side), and VAES on 512-bit
// registers with AVX-512 (a whole Haraka-512 state, or two Haraka-256
// states, per register); on arm64 the ARMv8 AES instructions on 128-bit
// registers. Each lives in its own translation unit compiled for its
// instruction set; nothing there may run before the CPU has been checked
// (haraka_backend.cpp).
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

}  // namespace kelvaris::haraka
