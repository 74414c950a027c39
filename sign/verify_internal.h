// Batch verification over any caller's layout of signatures, messages and
// keys: the C and C++ interfaces and the tests share it. Internal to the
// library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash/haraka_keyed.h"

namespace kelvaris::batch {

// One verification of a batch, as crypto_sign_verify takes it.
struct batch_item {
    const std::uint8_t *sig;
    unsigned long long siglen;
    const std::uint8_t *m;
    unsigned long long mlen;
    const std::uint8_t *pk;
};

// The batch: items by number, and where each one's answer goes. `put` is
// called once per item, possibly from several threads at once for
// different items.
class batch_items {
public:
    virtual std::size_t size() const = 0;
    virtual batch_item get(std::size_t i) const = 0;
    virtual void put(std::size_t i, bool valid) const = 0;

protected:
    ~batch_items() = default;
};

// Verifies every item: the answer of crypto_sign_verify for each, computed
// several at a time on up to `threads` cores (0: every core this process
// may run on). Items whose pointers cannot be read (a null signature, key,
// or message with a length) are invalid. Never throws.
void verify_batch(const batch_items &items, unsigned threads);

// The number of signatures interleaved on one core.
inline constexpr std::size_t BATCH_GROUP = 8;

}  // namespace kelvaris::batch

namespace kelvaris::stream {

// The bytes of a streaming verification's context (kelvaris_verify_ctx):
// plain values of alignment 8 and no pointer, so that a context may be
// copied, saved and read back in another process. A context read back from
// memory the library did not write is checked before use: its backend id
// must name a backend this CPU runs and its sponge must be in range, or the
// calls refuse it (-1); they never call through anything it holds.
struct stream_state {
    std::uint64_t open;    // OPEN while set up and not finished
    std::uint8_t usable;   // 1: the signature has the right length, every piece was readable
    std::uint8_t R[16];
    std::uint8_t pk[32];
    haraka::digest_sponge sponge;
    haraka::digest_constants constants;  // with the backend's id
};

// Marks a context that kelvaris_verify_init has set up and that has not
// been finished since (the layout above, version 2).
inline constexpr std::uint64_t OPEN = 0x6b656c7665726632ULL;

}  // namespace kelvaris::stream
