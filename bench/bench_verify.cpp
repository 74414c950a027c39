// Batch verification: signatures per second of kelvaris_verify_batch at batch
// sizes 1, 8 and 64 on one core, and of kelvaris_verify_batch_parallel on 1,
// 2, 4, 8 and 14 cores with a batch large enough for all. Every signature of a
// batch is under a key of its own (64 keys, repeated in larger batches) and
// over a 33-byte message of its own. bench/run gives the time per signature
// as a ratio to the verification floor, and the 14-core throughput as a
// ratio to one core's.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "sign/api.h"

namespace {

constexpr std::size_t DISTINCT = 64;

struct batch_fixture {
    std::vector<std::array<std::uint8_t, CRYPTO_PUBLICKEYBYTES>> pks;
    std::vector<std::array<std::uint8_t, CRYPTO_BYTES>> sigs;
    std::vector<std::array<std::uint8_t, 33>> msgs;

    batch_fixture() : pks(DISTINCT), sigs(DISTINCT), msgs(DISTINCT) {
        for (std::size_t i = 0; i < DISTINCT; ++i) {
            std::array<std::uint8_t, CRYPTO_SEEDBYTES> seed{};
            std::iota(seed.begin(), seed.end(), static_cast<std::uint8_t>(3 * i));
            std::array<std::uint8_t, CRYPTO_SECRETKEYBYTES> sk{};
            crypto_sign_seed_keypair(pks[i].data(), sk.data(), seed.data());
            std::iota(msgs[i].begin(), msgs[i].end(), static_cast<std::uint8_t>(i));
            const std::array<std::uint8_t, 16> optrand{};
            unsigned long long siglen = 0;
            kelvaris_sign_signature_with_randomness(sigs[i].data(), &siglen, msgs[i].data(),
                                                    msgs[i].size(), sk.data(), optrand.data());
        }
    }
};

const batch_fixture &fixture() {
    static const batch_fixture f;
    return f;
}

// The arrays of a batch of n items.
struct batch {
    std::vector<const unsigned char *> sig, m, pk;
    std::vector<unsigned long long> siglen, mlen;
    std::vector<int> result;

    explicit batch(std::size_t n) : result(n) {
        const batch_fixture &f = fixture();
        for (std::size_t i = 0; i < n; ++i) {
            sig.push_back(f.sigs[i % DISTINCT].data());
            siglen.push_back(CRYPTO_BYTES);
            m.push_back(f.msgs[i % DISTINCT].data());
            mlen.push_back(f.msgs[i % DISTINCT].size());
            pk.push_back(f.pks[i % DISTINCT].data());
        }
    }
    bool all_valid() const {
        for (int r : result) {
            if (r != 0) return false;
        }
        return true;
    }
};

void BM_verify_batch(benchmark::State &state) {
    batch b(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        kelvaris_verify_batch(b.result.size(), b.sig.data(), b.siglen.data(), b.m.data(),
                              b.mlen.data(), b.pk.data(), b.result.data());
        benchmark::DoNotOptimize(b.result.data());
    }
    if (!b.all_valid()) {
        state.SkipWithError("a genuine signature did not verify");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_verify_batch)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

// 1, 2, 4, 8 and 14 cores on the same batch: eight groups of eight per core
// of the largest count.
void BM_verify_batch_cores(benchmark::State &state) {
    batch b(14 * 8 * 8);
    const auto cores = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        kelvaris_verify_batch_parallel(b.result.size(), b.sig.data(), b.siglen.data(), b.m.data(),
                                       b.mlen.data(), b.pk.data(), b.result.data(), cores);
        benchmark::DoNotOptimize(b.result.data());
    }
    if (!b.all_valid()) {
        state.SkipWithError("a genuine signature did not verify");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * b.result.size()));
}
BENCHMARK(BM_verify_batch_cores)->ArgName("cores")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(14)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The chain walks of batch verification alone: 8 keys' walks of one layer
// each (35 per key, from start positions taken from signature bytes, or all
// from 0). Items are chain steps.
#include "hash/haraka_backend.h"
#include "hash/haraka_keyed.h"

namespace {

void walks_bench(benchmark::State &state, bool uniform) {
    namespace haraka = kelvaris::haraka;
    const haraka::backend b = haraka::active_backend();
    if (!haraka::keyed_supported(b)) {
        state.SkipWithError("no keyed batches on this backend");
        return;
    }
    constexpr std::size_t KEYS = 8, CHAINS = 35;
    std::vector<haraka::round_constants> rc(KEYS);
    std::vector<haraka::round_constants *> out;
    std::vector<const std::uint8_t *> seeds;
    for (auto &r : rc) out.push_back(&r);
    for (std::size_t k = 0; k < KEYS; ++k) seeds.push_back(fixture().pks[k].data());
    haraka::seed_public_constants(b, out, seeds);
    std::vector<std::array<std::uint8_t, 32>> addrs(KEYS * CHAINS);
    std::vector<std::uint8_t> values(KEYS * CHAINS * 16, 7);
    std::vector<haraka::chain_job> jobs;
    std::vector<haraka::keyed_walks> sets;
    std::int64_t steps = 0;
    for (std::size_t i = 0; i < KEYS * CHAINS; ++i) {
        addrs[i][3] = static_cast<std::uint8_t>(i / CHAINS);
        addrs[i][27] = static_cast<std::uint8_t>(i % CHAINS);
        const auto start = static_cast<std::uint8_t>(uniform ? 0 : fixture().sigs[i / CHAINS][i] % 16);
        jobs.push_back({values.data() + 16 * i, addrs[i].data(), start, 15, 0, nullptr});
        steps += 15 - start;
    }
    for (std::size_t k = 0; k < KEYS; ++k) {
        sets.push_back({&rc[k], jobs.data() + k * CHAINS, CHAINS});
    }
    for (auto _ : state) {
        haraka::keyed_walks_many(b, sets);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * steps);
}

void BM_batch_chain_steps(benchmark::State &state) { walks_bench(state, false); }
void BM_batch_chain_steps_uniform(benchmark::State &state) { walks_bench(state, true); }
BENCHMARK(BM_batch_chain_steps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_batch_chain_steps_uniform)->Unit(benchmark::kMicrosecond);

}  // namespace
