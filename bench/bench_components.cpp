// The scheme's building blocks: the one-block tweakable hash (every WOTS+
// chain step and FORS leaf), a whole WOTS+ public key, a hypertree layer's
// tree, and a FORS signature.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <numeric>

#include "components/address.h"
#include "components/fors.h"
#include "components/utils.h"
#include "components/wots.h"
#include "hash/haraka_backend.h"
#include "hash/hash_haraka.h"
#include "hash/thash.h"
#include "common/params.h"
#include "sign/sign_internal.h"

namespace {

using namespace kelvaris::params;

struct seeds {
    std::array<std::uint8_t, HASH_LEN> pub_seed{};
    std::array<std::uint8_t, HASH_LEN> sk_seed{};

    seeds() {
        std::iota(pub_seed.begin(), pub_seed.end(), 1);
        std::iota(sk_seed.begin(), sk_seed.end(), 101);
        initialize_hash_function(pub_seed.data(), sk_seed.data());
    }
};

hash_address typed(std::uint32_t type) {
    hash_address addr{};
    set_type(&addr, type);
    return addr;
}

// Each call hashes the previous result, as a chain step does.
void BM_thash_one_block(benchmark::State &state) {
    const seeds s;
    hash_address addr = typed(ADDRESS_WOTS_HASH);
    std::array<std::uint8_t, HASH_LEN> value{};
    for (auto _ : state) {
        thash(value.data(), value.data(), 1, s.pub_seed.data(), addr.bytes);
        benchmark::DoNotOptimize(value.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_thash_one_block);

// Independent one-block hashes handed over together, as the hot paths do
// (here the 35 chains of a WOTS+ key); the time is per hash.
void BM_thash_one_block_batch35(benchmark::State &state) {
    const seeds s;
    std::array<hash_address, WOTS_CHAINS> addrs;
    std::array<std::uint8_t, WOTS_CHAINS * HASH_LEN> values{};
    std::array<kelvaris::haraka::thash1_job, WOTS_CHAINS> jobs;
    for (std::uint32_t i = 0; i < WOTS_CHAINS; ++i) {
        addrs[i] = typed(ADDRESS_WOTS_HASH);
        set_chain_addr(&addrs[i], i);
        jobs[i] = {values.data() + i * HASH_LEN, values.data() + i * HASH_LEN, addrs[i].bytes};
    }
    for (auto _ : state) {
        kelvaris::haraka::thash1_many(kelvaris::haraka::thread_context(), jobs);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * WOTS_CHAINS);
}
BENCHMARK(BM_thash_one_block_batch35);

// The 280 chains of a hypertree tree's eight WOTS+ keys, from their secret
// values to their ends, as key generation and signing walk them; the time is
// per chain step (15 per chain).
void BM_wots_chains_280(benchmark::State &state) {
    const seeds s;
    constexpr std::size_t chains = 8 * WOTS_CHAINS;
    std::array<hash_address, chains> addrs;
    std::array<std::uint8_t, chains * HASH_LEN> values{};
    std::array<kelvaris::haraka::chain_job, chains> jobs;
    for (std::uint32_t i = 0; i < chains; ++i) {
        addrs[i] = typed(ADDRESS_WOTS_HASH);
        set_keypair_addr(&addrs[i], i / WOTS_CHAINS);
        set_chain_addr(&addrs[i], i % WOTS_CHAINS);
        jobs[i] = {values.data() + i * HASH_LEN, addrs[i].bytes, 0, 15, 0, nullptr};
    }
    for (auto _ : state) {
        kelvaris::haraka::chains_many(kelvaris::haraka::thread_context(), jobs, true);
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * chains * 15);
}
BENCHMARK(BM_wots_chains_280);

// 35 PRF calls and 525 one-block hashes.
void BM_wots_gen_pk(benchmark::State &state) {
    const seeds s;
    hash_address addr = typed(ADDRESS_WOTS_HASH);
    std::array<std::uint8_t, WOTS_SIG_LEN> pk{};
    for (auto _ : state) {
        wots_gen_pk(pk.data(), s.sk_seed.data(), s.pub_seed.data(), &addr);
        benchmark::DoNotOptimize(pk.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_wots_gen_pk)->Unit(benchmark::kMicrosecond);

// One hypertree layer: 8 WOTS+ leaves and 7 inner nodes.
void BM_treehash_height3(benchmark::State &state) {
    const seeds s;
    hash_address tree_addr = typed(ADDRESS_TREE);
    std::array<std::uint8_t, HASH_LEN> root{};
    std::array<std::uint8_t, SUBTREE_HEIGHT * HASH_LEN> path{};
    for (auto _ : state) {
        treehash(root.data(), path.data(), s.sk_seed.data(), s.pub_seed.data(), 5, 0,
                 SUBTREE_HEIGHT, kelvaris::sign::wots_gen_leaf, &tree_addr);
        benchmark::DoNotOptimize(root.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_treehash_height3)->Unit(benchmark::kMicrosecond);

// 33 trees of 64 leaves.
void BM_fors_sign(benchmark::State &state) {
    const seeds s;
    const hash_address addr = typed(ADDRESS_WOTS_HASH);
    std::array<std::uint8_t, FORS_MSG_LEN> msg{};
    std::iota(msg.begin(), msg.end(), 7);
    std::array<std::uint8_t, FORS_SIG_LEN> sig{};
    std::array<std::uint8_t, HASH_LEN> pk{};
    for (auto _ : state) {
        fors_sign(sig.data(), pk.data(), msg.data(), s.sk_seed.data(), s.pub_seed.data(), &addr);
        benchmark::DoNotOptimize(pk.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_fors_sign)->Unit(benchmark::kMillisecond);

}  // namespace
