// The cost of the check every signature passes before it is released
// (check_signature): signing with it, as callers get it, signing without
// it, and the check alone, on the same key, message and randomness.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <numeric>

#include "common/params.h"
#include "hash/haraka_context.h"
#include "sign/api.h"
#include "sign/sign_internal.h"

namespace {

using namespace kelvaris::params;
namespace ks = kelvaris::sign;

struct fixture {
    std::array<std::uint8_t, CRYPTO_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, CRYPTO_SECRETKEYBYTES> sk{};
    std::array<std::uint8_t, CRYPTO_BYTES> sig{};
    std::array<std::uint8_t, 33> msg{};
    std::array<std::uint8_t, 16> optrand{};

    fixture() {
        std::array<std::uint8_t, CRYPTO_SEEDBYTES> seed{};
        std::iota(seed.begin(), seed.end(), 0);
        std::iota(msg.begin(), msg.end(), 1);
        std::iota(optrand.begin(), optrand.end(), 2);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
};

// Signing as the exported call does it, less the check: the context, the
// digest, the signature.
void BM_sign_unchecked(benchmark::State &state) {
    fixture f;
    ks::root_values roots;
    for (auto _ : state) {
        const kelvaris::haraka::operation_context ctx(f.sk.data() + ks::SK_PUB_SEED_OFFSET,
                                                      f.sk.data() + ks::SK_SEED_OFFSET);
        const ks::message_digest d =
            ks::digest_message(ctx, f.msg.data(), f.msg.size(), f.sk.data(), f.optrand.data());
        ks::write_signature(ctx, f.sig.data(), d, roots);
        benchmark::DoNotOptimize(f.sig);
    }
}
BENCHMARK(BM_sign_unchecked)->Unit(benchmark::kMillisecond);

// Signing as callers get it: kelvaris_sign_signature_with_randomness, the
// check included.
void BM_sign_checked(benchmark::State &state) {
    fixture f;
    unsigned long long siglen = 0;
    for (auto _ : state) {
        kelvaris_sign_signature_with_randomness(f.sig.data(), &siglen, f.msg.data(), f.msg.size(),
                                                f.sk.data(), f.optrand.data());
        benchmark::DoNotOptimize(f.sig);
    }
}
BENCHMARK(BM_sign_checked)->Unit(benchmark::kMillisecond);

// The check alone, on a signature made once.
void BM_sign_check(benchmark::State &state) {
    fixture f;
    const kelvaris::haraka::operation_context ctx(f.sk.data() + ks::SK_PUB_SEED_OFFSET,
                                                  f.sk.data() + ks::SK_SEED_OFFSET);
    const ks::message_digest d =
        ks::digest_message(ctx, f.msg.data(), f.msg.size(), f.sk.data(), f.optrand.data());
    ks::root_values roots;
    ks::write_signature(ctx, f.sig.data(), d, roots);
    const ks::signed_roots signed_values = ks::signed_by(roots);
    for (auto _ : state) {
        const int status = ks::check_signature(ctx, f.sig.data(), d, signed_values,
                                               f.sk.data() + ks::SK_ROOT_OFFSET);
        if (status != 0) {
            state.SkipWithError("a genuine signature failed the check");
            break;
        }
    }
}
BENCHMARK(BM_sign_check)->Unit(benchmark::kMillisecond);

}  // namespace
