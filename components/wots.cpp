// WOTS+ one-time signatures.
//
// Every chain value is advanced in place in the caller's output buffer: it
// first receives the chain's secret value, then is walked to its position.
#include "components/wots.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "components/address_layout.h"
#include "components/fault_injection.h"
#include "components/utils.h"
#include "components/wots_internal.h"
#include "common/params.h"
#include "hash/haraka_backend.h"
#include "hash/hash_internal.h"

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

void gen_chain(const haraka::context &ctx, std::uint8_t *out, const std::uint8_t *in,
               std::uint32_t start, std::uint32_t steps, hash_address *addr) {
    std::memmove(out, in, HASH_LEN);
    // The end is computed in 32-bit arithmetic; the second bound keeps the
    // hash field within the chain whatever the arguments.
    for (std::uint32_t i = start; i < start + steps && i < WINTERNITZ_W; ++i) {
        set_hash_addr(addr, i);
        hash::thash(ctx, out, out, 1, addr->bytes);
    }
}

void wots_gen_sk(const haraka::context &ctx, std::uint8_t *sk, hash_address *addr) {
    set_hash_addr(addr, 0);
    hash::prf_addr(ctx, sk, addr->bytes);
}

namespace {

// The most chains walked together: those of all key pairs of one hypertree
// tree.
constexpr std::size_t MAX_CHAINS = params::SUBTREE_LEAVES * WOTS_CHAINS;

// The 35 chain addresses of the key pair named by `addr`.
void chain_addresses(std::span<hash_address, WOTS_CHAINS> addrs, const hash_address *addr) {
    // The chain field written in place: these are made for every key pair
    // walked, and a call per address cost more than the copy.
    for (std::uint32_t i = 0; i < WOTS_CHAINS; ++i) {
        addrs[i] = *addr;
        addrs[i].bytes[address_layout::CHAIN_BYTE] = static_cast<std::uint8_t>(i);
    }
}

// The caller's address after an operation: chain 34 and the last hash field
// written, as one chain after another would leave it: the highest position
// any chain stepped from, or `untouched` when no chain stepped.
void leave_address(hash_address *addr, std::span<const haraka::chain_job> jobs,
                   std::uint32_t untouched) {
    std::uint32_t hash_field = untouched;
    bool stepped = false;
    for (const haraka::chain_job &j : jobs) {
        if (j.start < j.end) {
            hash_field = stepped ? std::max<std::uint32_t>(hash_field, j.end - 1u) : j.end - 1u;
            stepped = true;
        }
    }
    set_chain_addr(addr, WOTS_CHAINS - 1);
    set_hash_addr(addr, hash_field);
}

// The 35 walks of one key pair over the values at `values`, chain i from
// start[i] to end[i].
std::array<haraka::chain_job, WOTS_CHAINS> key_pair_walks(
    std::uint8_t *values, std::span<const hash_address, WOTS_CHAINS> addrs,
    const chain_positions *start, const chain_positions *end) {
    std::array<haraka::chain_job, WOTS_CHAINS> jobs;
    for (std::size_t i = 0; i < WOTS_CHAINS; ++i) {
        jobs[i] = {values + i * HASH_LEN, addrs[i].bytes,
                   static_cast<std::uint8_t>(start != nullptr ? (*start)[i] : 0),
                   static_cast<std::uint8_t>(end != nullptr ? (*end)[i] : CHAIN_END), 0, nullptr};
    }
    return jobs;
}

}  // namespace

void gen_leaves(const haraka::context &ctx, std::uint8_t *leaves, std::uint32_t count,
                std::uint32_t first_keypair, const hash_address *tree_addr,
                const leaf_signature *signature) {
    std::array<hash_address, MAX_CHAINS> addrs;
    std::array<std::uint8_t, MAX_CHAINS * HASH_LEN> values;
    std::array<haraka::chain_job, MAX_CHAINS> jobs;
    std::array<hash_address, params::SUBTREE_LEAVES> pk_addrs{};
    std::array<hash::thash_job, params::SUBTREE_LEAVES> compress;
    chain_positions lengths{};
    if (signature != nullptr) {
        chain_lengths(lengths, signature->msg);
        KELVARIS_FAULT_POINT(
            wots_checksum(*tree_addr, std::span(lengths).last<WOTS_CSUM_DIGITS>()));
    }

    for (std::uint32_t k = 0; k < count; ++k) {
        hash_address wots_addr{};
        set_type(&wots_addr, ADDRESS_WOTS_HASH);
        copy_subtree_addr(&wots_addr, tree_addr);
        set_keypair_addr(&wots_addr, first_keypair + k);
        const auto key_addrs = std::span(addrs).subspan(k * WOTS_CHAINS).first<WOTS_CHAINS>();
        chain_addresses(key_addrs, &wots_addr);
        const bool signs = signature != nullptr && signature->keypair == first_keypair + k;
        for (std::size_t i = 0; i < WOTS_CHAINS; ++i) {
            jobs[k * WOTS_CHAINS + i] = {
                values.data() + (k * WOTS_CHAINS + i) * HASH_LEN,
                key_addrs[i].bytes,
                0,
                CHAIN_END,
                static_cast<std::uint8_t>(lengths[i]),
                signs ? signature->sig + i * HASH_LEN : nullptr};
        }

        set_type(&pk_addrs[k], ADDRESS_WOTS_PK);
        copy_keypair_addr(&pk_addrs[k], &wots_addr);
        compress[k] = {leaves + k * HASH_LEN, values.data() + k * params::WOTS_SIG_LEN,
                       pk_addrs[k].bytes};
    }
    haraka::chains_many(ctx, std::span(jobs).first(std::size_t{count} * WOTS_CHAINS), true);
    hash::thash_many(ctx, std::span(compress).first(count), WOTS_CHAINS);
}

void gen_pk(const haraka::context &ctx, std::uint8_t *pk, hash_address *addr) {
    std::array<hash_address, WOTS_CHAINS> addrs;
    chain_addresses(addrs, addr);
    const auto jobs = key_pair_walks(pk, addrs, nullptr, nullptr);
    haraka::chains_many(ctx, jobs, true);
    leave_address(addr, jobs, 0);
}

void sign(const haraka::context &ctx, std::uint8_t *sig, const std::uint8_t *msg,
          hash_address *addr) {
    chain_positions lengths;
    chain_lengths(lengths, msg);
    KELVARIS_FAULT_POINT(wots_checksum(*addr, std::span(lengths).last<WOTS_CSUM_DIGITS>()));
    std::array<hash_address, WOTS_CHAINS> addrs;
    chain_addresses(addrs, addr);
    const auto jobs = key_pair_walks(sig, addrs, nullptr, &lengths);
    haraka::chains_many(ctx, jobs, true);
    leave_address(addr, jobs, 0);
}

void pk_from_sig(const haraka::context &ctx, std::uint8_t *pk, const std::uint8_t *sig,
                 const std::uint8_t *msg, hash_address *addr) {
    chain_positions lengths;
    chain_lengths(lengths, msg);
    std::array<hash_address, WOTS_CHAINS> addrs;
    chain_addresses(addrs, addr);
    std::memmove(pk, sig, params::WOTS_SIG_LEN);
    // Longest chains first: the walker then ends with short ones. The jobs
    // by start position (public, 0-15), stable: per position the set of its
    // chains, from the four bit planes of the positions, all in registers (a
    // histogram in memory would make every count wait for the one before).
    static_assert(WINTERNITZ_W == 16 && WOTS_CHAINS <= 64);
    std::uint64_t plane[4] = {};
    for (std::uint32_t i = 0; i < WOTS_CHAINS; ++i) {
        for (std::uint32_t b = 0; b < 4; ++b) {
            plane[b] |= std::uint64_t{(lengths[i] >> b) & 1u} << i;
        }
    }
    std::array<haraka::chain_job, WOTS_CHAINS> jobs;
    std::size_t n = 0;
    for (std::uint32_t start = 0; start < WINTERNITZ_W; ++start) {
        std::uint64_t at = (std::uint64_t{1} << WOTS_CHAINS) - 1;
        for (std::uint32_t b = 0; b < 4; ++b) {
            at &= ((start >> b) & 1u) != 0 ? plane[b] : ~plane[b];
        }
        for (; at != 0; at &= at - 1) {
            const auto i = static_cast<std::size_t>(std::countr_zero(at));
            jobs[n++] = {pk + i * HASH_LEN, addrs[i].bytes, static_cast<std::uint8_t>(start),
                         static_cast<std::uint8_t>(CHAIN_END), 0, nullptr};
        }
    }
    haraka::chains_many(ctx, jobs, false);
    // A chain already at its end takes no step and leaves the hash field.
    leave_address(addr, jobs, addr->bytes[31]);
}

}  // namespace kelvaris::wots

using namespace kelvaris::wots;

// The exported forms run on the calling thread's context.
extern "C" {

void wots_gen_pk(std::uint8_t *pk, const std::uint8_t * /*sk_seed*/,
                 const std::uint8_t * /*pub_seed*/, hash_address *addr) {
    gen_pk(kelvaris::haraka::thread_context(), pk, addr);
}

void wots_sign(std::uint8_t *sig, const std::uint8_t *msg, const std::uint8_t * /*sk_seed*/,
               const std::uint8_t * /*pub_seed*/, hash_address *addr) {
    sign(kelvaris::haraka::thread_context(), sig, msg, addr);
}

void wots_pk_from_sig(std::uint8_t *pk, const std::uint8_t *sig, const std::uint8_t *msg,
                      const std::uint8_t * /*pub_seed*/, hash_address *addr) {
    pk_from_sig(kelvaris::haraka::thread_context(), pk, sig, msg, addr);
}

}  // extern "C"
