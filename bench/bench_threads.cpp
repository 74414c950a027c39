// Throughput of whole operations with many threads at once: signatures (and
// verifications) per second with 1, 2, 4, 8 and 14 threads, each thread
// signing under a key of its own with fixed random bytes. The figures are
// totals over all threads per second of wall time; bench/run divides them by
// the one-thread figure.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <numeric>

#include "sign/api.h"

namespace {

struct thread_fixture {
    std::array<std::uint8_t, CRYPTO_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, CRYPTO_SECRETKEYBYTES> sk{};
    std::array<std::uint8_t, CRYPTO_BYTES> sig{};
    std::array<std::uint8_t, 33> msg{};
    std::array<std::uint8_t, 16> optrand{};

    explicit thread_fixture(int thread) {
        std::array<std::uint8_t, CRYPTO_SEEDBYTES> seed{};
        std::iota(seed.begin(), seed.end(), static_cast<std::uint8_t>(thread));
        std::iota(msg.begin(), msg.end(), 1);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        sign();
    }
    void sign() {
        unsigned long long siglen = 0;
        kelvaris_sign_signature_with_randomness(sig.data(), &siglen, msg.data(), msg.size(),
                                                sk.data(), optrand.data());
    }
};

void BM_sign_throughput(benchmark::State &state) {
    thread_fixture f(state.thread_index());
    for (auto _ : state) {
        f.sign();
        benchmark::DoNotOptimize(f.sig);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_verify_throughput(benchmark::State &state) {
    thread_fixture f(state.thread_index());
    for (auto _ : state) {
        if (crypto_sign_verify(f.sig.data(), f.sig.size(), f.msg.data(), f.msg.size(),
                               f.pk.data()) != 0) {
            state.SkipWithError("a genuine signature did not verify");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_sign_throughput)
    ->Unit(benchmark::kMillisecond)
    ->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(14)
    ->UseRealTime();
BENCHMARK(BM_verify_throughput)
    ->Unit(benchmark::kMicrosecond)
    ->Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(14)
    ->UseRealTime();

}  // namespace
