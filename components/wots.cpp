// WOTS+ one-time signatures.
//
// Every chain value is advanced in place in the caller's output buffer: it
// first receives the chain's secret value, then is walked to its position.
#include "components/wots.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "components/utils.h"
#include "components/wots_internal.h"
#include "hash/hash_haraka.h"
#include "hash/thash.h"
#include "sign/params.h"

namespace kelvaris::wots {

using params::HASH_LEN;
using params::WINTERNITZ_LOG_W;
using params::WINTERNITZ_W;
using params::WOTS_CHAINS;
using params::WOTS_CSUM_DIGITS;
using params::WOTS_MSG_DIGITS;

namespace {

// The checksum, shifted so that its digits fill whole bytes, takes 2 bytes.
constexpr std::uint32_t CSUM_BYTES = (WOTS_CSUM_DIGITS * WINTERNITZ_LOG_W + 7) / 8;
constexpr std::uint32_t CSUM_SHIFT = CSUM_BYTES * 8 - WOTS_CSUM_DIGITS * WINTERNITZ_LOG_W;
static_assert(CSUM_BYTES == 2 && CSUM_SHIFT == 4);

// Last position of a chain: a public-key value.
constexpr std::uint32_t CHAIN_END = WINTERNITZ_W - 1;

}  // namespace

void base_w(std::span<std::uint32_t> digits, const std::uint8_t *in) {
    for (std::size_t k = 0; k < digits.size(); ++k) {
        const std::uint8_t byte = in[k / 2];
        digits[k] = (k % 2 == 0) ? (byte >> WINTERNITZ_LOG_W) : (byte & (WINTERNITZ_W - 1));
    }
}

void wots_checksum(std::span<std::uint32_t, WOTS_CSUM_DIGITS> csum_digits,
                   std::span<const std::uint32_t, WOTS_MSG_DIGITS> msg_digits) {
    std::uint32_t csum = 0;
    for (const std::uint32_t digit : msg_digits) {
        csum += CHAIN_END - digit;
    }
    std::array<std::uint8_t, CSUM_BYTES> csum_bytes;
    ull_to_bytes(csum_bytes.data(), CSUM_BYTES, std::uint64_t{csum} << CSUM_SHIFT);
    base_w(csum_digits, csum_bytes.data());
}

void chain_lengths(chain_positions &lengths, const std::uint8_t *msg) {
    const std::span<std::uint32_t, WOTS_CHAINS> all(lengths);
    base_w(all.first<WOTS_MSG_DIGITS>(), msg);
    wots_checksum(all.last<WOTS_CSUM_DIGITS>(), all.first<WOTS_MSG_DIGITS>());
}

void gen_chain(std::uint8_t *out, const std::uint8_t *in, std::uint32_t start,
               std::uint32_t steps, const std::uint8_t *pub_seed, hash_address *addr) {
    std::memmove(out, in, HASH_LEN);
    // The end is computed in 32-bit arithmetic; the second bound keeps the
    // hash field within the chain whatever the arguments.
    for (std::uint32_t i = start; i < start + steps && i < WINTERNITZ_W; ++i) {
        set_hash_addr(addr, i);
        thash(out, out, 1, pub_seed, addr->bytes);
    }
}

void wots_gen_sk(std::uint8_t *sk, const std::uint8_t *sk_seed, hash_address *addr) {
    set_hash_addr(addr, 0);
    prf_addr(sk, sk_seed, addr->bytes);
}

}  // namespace kelvaris::wots

using namespace kelvaris::wots;

extern "C" {

void wots_gen_pk(std::uint8_t *pk, const std::uint8_t *sk_seed, const std::uint8_t *pub_seed,
                 hash_address *addr) {
    for (std::uint32_t i = 0; i < WOTS_CHAINS; ++i) {
        std::uint8_t *value = pk + i * HASH_LEN;
        set_chain_addr(addr, i);
        wots_gen_sk(value, sk_seed, addr);
        gen_chain(value, value, 0, CHAIN_END, pub_seed, addr);
    }
}

void wots_sign(std::uint8_t *sig, const std::uint8_t *msg, const std::uint8_t *sk_seed,
               const std::uint8_t *pub_seed, hash_address *addr) {
    chain_positions lengths;
    chain_lengths(lengths, msg);
    for (std::uint32_t i = 0; i < WOTS_CHAINS; ++i) {
        std::uint8_t *value = sig + i * HASH_LEN;
        set_chain_addr(addr, i);
        wots_gen_sk(value, sk_seed, addr);
        gen_chain(value, value, 0, lengths[i], pub_seed, addr);
    }
}

void wots_pk_from_sig(std::uint8_t *pk, const std::uint8_t *sig, const std::uint8_t *msg,
                      const std::uint8_t *pub_seed, hash_address *addr) {
    chain_positions lengths;
    chain_lengths(lengths, msg);
    for (std::uint32_t i = 0; i < WOTS_CHAINS; ++i) {
        set_chain_addr(addr, i);
        gen_chain(pk + i * HASH_LEN, sig + i * HASH_LEN, lengths[i], CHAIN_END - lengths[i],
                  pub_seed, addr);
    }
}

}  // extern "C"
