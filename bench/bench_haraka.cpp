// Throughput of the constant-time Haraka core: the permutations, the hashes
// and the Haraka-S sponge per byte absorbed or squeezed.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hash/haraka.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_context.h"
#include "hash/haraka_internal.h"

namespace {

namespace hk = kelvaris::haraka;

// Runs on the default Haraka-512 constants and on Haraka-256 tables made from
// them; the figures do not depend on the constant values.
// The exported functions run on the calling thread's context.
void load_tables() {
  hk::bitsliced_tables t;
  t.rc512 = hk::haraka512_rc64;
  std::array<std::uint8_t, 32> rc{};
  for (std::size_t e = 0; e < 10; ++e) {
    for (std::size_t i = 0; i < rc.size(); ++i) rc[i] = static_cast<std::uint8_t>(e * 32 + i);
    interleave_constant32(t.rc256[e].data(), rc.data());
  }
  t.rc256_sk = t.rc256;
  hk::set_tables(hk::thread_context(), t, hk::active_backend());
}

template <std::size_t N>
std::array<std::uint8_t, N> pattern() {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(7 * i + 1);
  return a;
}

// Each call permutes the previous result, so calls cannot overlap.
void BM_haraka512_perm(benchmark::State& state) {
  load_tables();
  auto buf = pattern<64>();
  for (auto _ : state) {
    haraka512_perm(buf.data(), buf.data());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_haraka512_perm);

void BM_haraka512(benchmark::State& state) {
  load_tables();
  auto buf = pattern<64>();
  for (auto _ : state) {
    haraka512(buf.data(), buf.data());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_haraka512);

void BM_haraka256(benchmark::State& state) {
  load_tables();
  auto in = pattern<32>();
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    haraka256(out.data(), in.data());
    in = out;
    benchmark::DoNotOptimize(in.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_haraka256);

void BM_haraka256_sk(benchmark::State& state) {
  load_tables();
  auto in = pattern<32>();
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    haraka256_sk(out.data(), in.data());
    in = out;
    benchmark::DoNotOptimize(in.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_haraka256_sk);

// Absorbing: Arg = input length, 32 bytes out; bytes counted are input bytes.
void BM_haraka_S_absorb(benchmark::State& state) {
  load_tables();
  const auto len = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> in(len, 0x5A);
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    haraka_S(out.data(), out.size(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(len));
}
BENCHMARK(BM_haraka_S_absorb)->Arg(64)->Arg(1024)->Arg(16384);

// Squeezing: Arg = output length from a 16-byte input (640 is the constant
// seeding); bytes counted are output bytes.
void BM_haraka_S_squeeze(benchmark::State& state) {
  load_tables();
  const auto len = static_cast<std::size_t>(state.range(0));
  const auto seed = pattern<16>();
  std::vector<std::uint8_t> out(len);
  for (auto _ : state) {
    haraka_S(out.data(), out.size(), seed.data(), seed.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(len));
}
BENCHMARK(BM_haraka_S_squeeze)->Arg(640)->Arg(16384);

}  // namespace
