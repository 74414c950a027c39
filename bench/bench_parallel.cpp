// Latency of one signature on many cores: kelvaris_sign_signature_parallel
// with 1, 2, 4, 8 and 14 threads (the argument), in wall time, back to back
// (hot: the pool's workers are still awake from the call before) and after
// 5 ms without a call (cold: the workers have gone to sleep and the call
// wakes them). Run it unpinned (bench/run does): on one core the signer has
// nothing to spread over.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>

#include "sign/api.h"

namespace {

// A key pair and a 33-byte message, signed once so that the pool is up
// before any timing.
struct parallel_fixture {
    std::array<std::uint8_t, CRYPTO_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, CRYPTO_SECRETKEYBYTES> sk{};
    std::array<std::uint8_t, CRYPTO_BYTES> sig{};
    std::array<std::uint8_t, 33> msg{};
    const std::array<std::uint8_t, 16> optrand{};
    unsigned long long siglen = 0;
    unsigned threads;

    explicit parallel_fixture(unsigned t) : threads(t) {
        std::array<std::uint8_t, CRYPTO_SEEDBYTES> seed{};
        std::iota(seed.begin(), seed.end(), 0);
        std::iota(msg.begin(), msg.end(), 1);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        sign();
    }
    void sign() {
        kelvaris_sign_signature_parallel(sig.data(), &siglen, msg.data(), msg.size(), sk.data(),
                                         optrand.data(), threads);
        benchmark::DoNotOptimize(sig);
    }
    bool verifies() const {
        return crypto_sign_verify(sig.data(), siglen, msg.data(), msg.size(), pk.data()) == 0;
    }
};

void BM_sign_parallel(benchmark::State &state) {
    parallel_fixture f(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        f.sign();
    }
    if (!f.verifies()) {
        state.SkipWithError("the signature did not verify");
    }
}
BENCHMARK(BM_sign_parallel)
    ->ArgName("threads")
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(14)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same signature, each one after 5 ms of idleness; only the call is
// timed.
void BM_sign_parallel_cold(benchmark::State &state) {
    parallel_fixture f(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto start = std::chrono::steady_clock::now();
        f.sign();
        const auto stop = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    if (!f.verifies()) {
        state.SkipWithError("the signature did not verify");
    }
}
BENCHMARK(BM_sign_parallel_cold)
    ->ArgName("threads")
    ->Arg(1)->Arg(4)->Arg(8)->Arg(14)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

}  // namespace
