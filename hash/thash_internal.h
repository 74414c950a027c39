// Batched tweakable hashes, for the components and the tests.
// Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include <span>

#include "hash/haraka_hw.h"
#include "common/params.h"

namespace kelvaris::thash_detail {

// A tweakable-hash job: out = thash(in, blocks, addr).
using thash_job = haraka::thash1_job;

// thash_many: the tweakable hash of every job, all with `inblocks` blocks, run
// side by side so the permutations of different jobs can share the AES
// units. Byte-identical to one thash call per job. A job's output may be its
// own input but must not overlap another job's input.
void thash_many(std::span<const thash_job> jobs, std::uint32_t inblocks);

}  // namespace kelvaris::thash_detail
