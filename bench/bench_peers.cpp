// A peer for scale: Ed25519 through OpenSSL's EVP interface, key generation,
// signing and verifying a 33-byte message, the operations bench_sign.cpp
// times for this library. bench/run prints this library's times as ratios to
// these.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <numeric>

namespace {

// Holds OpenSSL's key and context handles in unique_ptrs so that early returns and loop breaks
// still free them. The key generation benchmark makes a key per iteration, while signing and
// verifying each make one key before the loop and use the same fixed message. Failures come back
// as a null key or false, and the benchmark then marks its run as failed and stops.
struct pkey_free {
    void operator()(EVP_PKEY *k) const noexcept { EVP_PKEY_free(k); }
};
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX *c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX *c) const noexcept { EVP_MD_CTX_free(c); }
};
using pkey = std::unique_ptr<EVP_PKEY, pkey_free>;
using pkey_ctx = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;
using md_ctx = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

// Null means that one of the three steps failed; otherwise the caller owns the key.
pkey ed25519_key() {
    const pkey_ctx ctx{EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr)};
    EVP_PKEY *key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
        return nullptr;
    }
    return pkey{key};
}

std::array<std::uint8_t, 33> message() {
    std::array<std::uint8_t, 33> msg{};
    std::iota(msg.begin(), msg.end(), 1);
    return msg;
}

// One Ed25519 signature of msg (64 bytes); false when OpenSSL fails.
bool ed25519_sign(EVP_PKEY *key, const std::array<std::uint8_t, 33> &msg,
                  std::array<std::uint8_t, 64> &sig) {
    const md_ctx ctx{EVP_MD_CTX_new()};
    std::size_t len = sig.size();
    // Ed25519 does its own hashing, so the digest type must be null and the message goes through
    // the one-shot call, not through updates. len enters as the buffer's capacity, 64, and comes
    // back as the length written.
    return ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) == 1 &&
           len == sig.size();
}

void BM_ed25519_keypair(benchmark::State &state) {
    for (auto _ : state) {
        // The key is freed at the end of each pass, so its release is timed along with its
        // creation.
        pkey key = ed25519_key();
        if (!key) {
            state.SkipWithError("OpenSSL could not make an Ed25519 key");
            break;
        }
        benchmark::DoNotOptimize(key.get());
    }
}
BENCHMARK(BM_ed25519_keypair)->Unit(benchmark::kMicrosecond);

void BM_ed25519_sign(benchmark::State &state) {
    const pkey key = ed25519_key();
    const auto msg = message();
    std::array<std::uint8_t, 64> sig{};
    for (auto _ : state) {
        if (!key || !ed25519_sign(key.get(), msg, sig)) {
            state.SkipWithError("OpenSSL could not sign with Ed25519");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_ed25519_sign)->Unit(benchmark::kMicrosecond);

void BM_ed25519_verify(benchmark::State &state) {
    const pkey key = ed25519_key();
    const auto msg = message();
    std::array<std::uint8_t, 64> sig{};
    // Signing happens once, ahead of the loop, so only verification is timed.
    if (!key || !ed25519_sign(key.get(), msg, sig)) {
        state.SkipWithError("OpenSSL could not sign with Ed25519");
        return;
    }
    for (auto _ : state) {
        const md_ctx ctx{EVP_MD_CTX_new()};
        // EVP_DigestVerify returns 1 only for a valid signature; 0 is a mismatch and a negative
        // value can signal another error, so testing for nonzero would accept failures.
        if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) != 1) {
            state.SkipWithError("a genuine Ed25519 signature did not verify");
            break;
        }
    }
}
BENCHMARK(BM_ed25519_verify)->Unit(benchmark::kMicrosecond);

}  // namespace
