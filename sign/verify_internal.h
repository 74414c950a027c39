// Batch verification over any caller's layout of signatures, messages and
// keys: the C and C++ interfaces and the tests share it. Internal to the
// library.
#pragma once

#include <cstddef>
#include <cstdint>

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
