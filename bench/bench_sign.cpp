// Whole signature operations: key generation, signing a short message, and
// verifying it.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "hash/haraka_backend.h"
#include "common/rng.h"
#include "sign/api.h"

namespace {


// Times key generation, signing and verification on a fixture holding a key pair, a 33-byte
// message and its signature, which each benchmark builds before its loop so that setup is not
// timed. The constructor's order matters: the random generator is initialized from fixed bytes
// before the key pair is made, and signing needs the secret key and the filled message. The
// long-message benchmarks keep the fixture's keys but bring their own message. main records the
// backend in use, then runs the registered benchmarks.
struct fixture {
    std::array<std::uint8_t, CRYPTO_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, CRYPTO_SECRETKEYBYTES> sk{};
    std::array<std::uint8_t, CRYPTO_BYTES> sig{};
    std::array<std::uint8_t, 33> msg{};

    fixture() {
        std::array<std::uint8_t, 48> entropy{};
        std::iota(entropy.begin(), entropy.end(), 0);
        randombytes_init(entropy.data(), nullptr, 256);
        std::iota(msg.begin(), msg.end(), 1);
        crypto_sign_keypair(pk.data(), sk.data());
        unsigned long long siglen = 0;
        crypto_sign_signature(sig.data(), &siglen, msg.data(), msg.size(), sk.data());
    }
};

void BM_keypair(benchmark::State &state) {
    fixture f;
    for (auto _ : state) {
        // Overwrites the fixture's keys, so f.sig no longer belongs to them; nothing in this
        // benchmark verifies it afterwards.
        crypto_sign_keypair(f.pk.data(), f.sk.data());
        benchmark::DoNotOptimize(f.pk);
    }
}
BENCHMARK(BM_keypair)->Unit(benchmark::kMicrosecond);

void BM_sign(benchmark::State &state) {
    fixture f;
    unsigned long long siglen = 0;
    for (auto _ : state) {
        crypto_sign_signature(f.sig.data(), &siglen, f.msg.data(), f.msg.size(), f.sk.data());
        benchmark::DoNotOptimize(f.sig);
    }
}
BENCHMARK(BM_sign)->Unit(benchmark::kMicrosecond);

void BM_verify(benchmark::State &state) {
    fixture f;
    for (auto _ : state) {
        const int ok = crypto_sign_verify(f.sig.data(), f.sig.size(), f.msg.data(), f.msg.size(),
                                          f.pk.data());
        // Zero means valid. The break is needed because SkipWithError does not leave the loop by
        // itself.
        if (ok != 0) {
            state.SkipWithError("a genuine signature did not verify");
            break;
        }
    }
}
BENCHMARK(BM_verify)->Unit(benchmark::kMicrosecond);

// Long messages: signing reads the message twice (the randomizer, then the
// digest), verification once, each a sponge of one permutation per 32
// bytes. The byte rate is the figure; 64 MiB keeps a run short.
constexpr std::size_t LONG_MESSAGE = std::size_t{64} << 20;

void BM_sign_long(benchmark::State &state) {
    fixture f;
    // Allocated and filled ahead of the loop, so writing the 64 * 2^20 = 67,108,864 bytes is not
    // timed.
    std::vector<std::uint8_t> msg(LONG_MESSAGE, 0x5A);
    unsigned long long siglen = 0;
    for (auto _ : state) {
        crypto_sign_signature(f.sig.data(), &siglen, msg.data(), msg.size(), f.sk.data());
        benchmark::DoNotOptimize(f.sig);
    }
    // Ten iterations, for example, count as 671,088,640 bytes, from which the library derives the
    // byte rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_sign_long)->Unit(benchmark::kMillisecond);

void BM_verify_long(benchmark::State &state) {
    fixture f;
    std::vector<std::uint8_t> msg(LONG_MESSAGE, 0x5A);
    unsigned long long siglen = 0;
    // Replaces the fixture's signature, which covers the 33-byte message and would not verify over
    // this one.
    crypto_sign_signature(f.sig.data(), &siglen, msg.data(), msg.size(), f.sk.data());
    for (auto _ : state) {
        if (crypto_sign_verify(f.sig.data(), f.sig.size(), msg.data(), msg.size(), f.pk.data()) !=
            0) {
            state.SkipWithError("a genuine signature did not verify");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_verify_long)->Unit(benchmark::kMillisecond);

}  // namespace

// Every report names the Haraka backend it measured (KELVARIS_HARAKA picks it).
int main(int argc, char **argv) {
    benchmark::AddCustomContext(
        "haraka_backend", kelvaris::haraka::backend_name(kelvaris::haraka::active_backend()));
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so anything left over is unknown and
    // ends the program with 1 before a measurement starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
