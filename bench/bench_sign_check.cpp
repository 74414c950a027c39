// The cost of the check every signature passes before it is released: the
// verifier's digest of R and the message (verifier_digest) and the check of
// the signature against it (check_signature). Signing with it, as callers
// get it; signing without it; and the check alone, on the same key over
// many distinct messages and random bytes, so that every signature differs.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#include "common/params.h"
#include "hash/haraka_context.h"
#include "sign/api.h"
#include "sign/sign_internal.h"

namespace {

using namespace kelvaris::params;
namespace ks = kelvaris::sign;

constexpr std::size_t MESSAGES = 32;
constexpr std::size_t MESSAGE_LEN = 33;

using message = std::array<std::uint8_t, MESSAGE_LEN>;
using randomness = std::array<std::uint8_t, 16>;

struct fixture {
    std::array<std::uint8_t, CRYPTO_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, CRYPTO_SECRETKEYBYTES> sk{};
    std::array<std::uint8_t, CRYPTO_BYTES> sig{};
    std::vector<message> msgs = std::vector<message>(MESSAGES);
    std::vector<randomness> optrands = std::vector<randomness>(MESSAGES);

    fixture() {
        std::array<std::uint8_t, CRYPTO_SEEDBYTES> seed{};
        std::iota(seed.begin(), seed.end(), 0);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        for (std::size_t i = 0; i < MESSAGES; ++i) {
            std::iota(msgs[i].begin(), msgs[i].end(), static_cast<std::uint8_t>(7 * i + 1));
            std::iota(optrands[i].begin(), optrands[i].end(), static_cast<std::uint8_t>(5 * i + 2));
        }
    }
    const std::uint8_t *pub() const { return sk.data() + ks::SK_PUB_SEED_OFFSET; }
    const std::uint8_t *pk_root() const { return sk.data() + ks::SK_ROOT_OFFSET; }

    // Signing as the exported call does it, less the check: the context,
    // the digest (with the i-th random bytes), the signature into `sig`.
    void sign_unchecked(std::span<const std::uint8_t> m, std::size_t i, ks::root_values &roots) {
        const kelvaris::haraka::operation_context ctx(pub(), sk.data() + ks::SK_SEED_OFFSET);
        const ks::message_digest d =
            ks::digest_message(ctx, m.data(), m.size(), sk.data(), optrands[i].data());
        ks::write_signature(ctx, sig.data(), d, roots);
        benchmark::DoNotOptimize(sig);
    }
};

void BM_sign_unchecked(benchmark::State &state) {
    fixture f;
    ks::root_values roots;
    std::size_t i = 0;
    for (auto _ : state) {
        f.sign_unchecked(f.msgs[i], i, roots);
        i = (i + 1) % MESSAGES;
    }
}
BENCHMARK(BM_sign_unchecked)->Unit(benchmark::kMillisecond);

// The same on a 64 MiB message, beside BM_sign_long (bench_sign.cpp), which
// signs it as callers get it: the check reads the message once more.
void BM_sign_unchecked_long(benchmark::State &state) {
    fixture f;
    const std::vector<std::uint8_t> msg(std::size_t{64} << 20, 0x5A);
    ks::root_values roots;
    std::size_t i = 0;
    for (auto _ : state) {
        f.sign_unchecked(msg, i, roots);
        i = (i + 1) % MESSAGES;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_sign_unchecked_long)->Unit(benchmark::kMillisecond);

// Signing as callers get it: kelvaris_sign_signature_with_randomness, the
// check included.
void BM_sign_checked(benchmark::State &state) {
    fixture f;
    unsigned long long siglen = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        kelvaris_sign_signature_with_randomness(f.sig.data(), &siglen, f.msgs[i].data(),
                                                MESSAGE_LEN, f.sk.data(), f.optrands[i].data());
        benchmark::DoNotOptimize(f.sig);
        i = (i + 1) % MESSAGES;
    }
}
BENCHMARK(BM_sign_checked)->Unit(benchmark::kMillisecond);

// The check alone, on signatures made beforehand: the verifier's digest and
// the check against it, as the signer runs them.
void BM_sign_check(benchmark::State &state) {
    fixture f;
    const kelvaris::haraka::operation_context ctx(f.pub(), f.sk.data() + ks::SK_SEED_OFFSET);
    struct made {
        std::array<std::uint8_t, CRYPTO_BYTES> sig;
        ks::root_values roots;
    };
    std::vector<made> sigs(MESSAGES);
    for (std::size_t i = 0; i < MESSAGES; ++i) {
        const ks::message_digest d = ks::digest_message(ctx, f.msgs[i].data(), MESSAGE_LEN,
                                                        f.sk.data(), f.optrands[i].data());
        ks::write_signature(ctx, sigs[i].sig.data(), d, sigs[i].roots);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const made &s = sigs[i];
        const ks::message_digest v =
            ks::verifier_digest(ctx, s.sig.data(), f.pub(), f.msgs[i].data(), MESSAGE_LEN);
        const int status =
            ks::check_signature(ctx, s.sig.data(), v, ks::signed_by(s.roots), f.pk_root());
        if (status != 0) {
            state.SkipWithError("a genuine signature failed the check");
            break;
        }
        i = (i + 1) % MESSAGES;
    }
}
BENCHMARK(BM_sign_check)->Unit(benchmark::kMillisecond);

}  // namespace
