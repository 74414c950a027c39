// Constant-time check of the Haraka core, run under valgrind memcheck
// (tests/ct/ct.cmake): every input and every round-constant table is marked
// secret, then each entry point runs once. memcheck fails the run if any
// branch or memory address depends on the marked bytes.
#include <algorithm>
#include <array>
#include <cstdint>

#include "ct_support.h"
#include <cstdio>

#include "hash/haraka.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_context.h"
#include "hash/haraka_internal.h"
#include "hash/haraka_portable_batch.h"

namespace {

namespace hk = kelvaris::haraka;
using kelvaris::ct::secret;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t seed) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(seed + 29 * i);
  return a;
}

// Every hash entry point once, on the active backend.
void run_hashes(std::array<std::uint8_t, 64>& in64, const std::array<std::uint8_t, 32>& in32,
                const std::array<std::uint8_t, 200>& msg) {

  std::array<std::uint8_t, 64> out64{};
  std::array<std::uint8_t, 32> out32{};
  haraka512_perm(out64.data(), in64.data());
  haraka512_perm(in64.data(), in64.data());
  haraka512(out32.data(), in64.data());
  haraka256(out32.data(), in32.data());
  haraka256_sk(out32.data(), in32.data());

  // The sponge: public lengths, secret contents; lengths chosen to cover the
  // padding cases (empty, 31, a whole block) and partial output blocks.
  std::array<std::uint8_t, 640> stream{};
  haraka_S(stream.data(), stream.size(), msg.data(), 16);
  haraka_S(stream.data(), 34, msg.data(), 0);
  haraka_S(stream.data(), 31, msg.data(), 31);
  haraka_S(stream.data(), 32, msg.data(), 32);
  haraka_S(stream.data(), 100, msg.data(), msg.size());

  haraka_S_inc_state st;
  haraka_S_inc_init(st);
  haraka_S_inc_absorb(st, msg.data(), 16);
  haraka_S_inc_absorb(st, msg.data() + 16, 17);
  haraka_S_inc_absorb(st, msg.data() + 33, 167);
  haraka_S_inc_finalize(st);
  haraka_S_inc_squeeze(stream.data(), 10, st);
  haraka_S_inc_squeeze(stream.data() + 10, 40, st);

  // The batches the scheme's hot paths use, with whole passes of both builds
  // of the portable batches, a part-filled pass and a single hash.
  constexpr std::size_t jobs = 37;
  std::array<std::uint8_t, 16 * jobs> values{};
  std::array<hk::thash1_job, jobs> thash_jobs;
  std::array<hk::prf_job, jobs> prf_jobs;
  for (std::size_t i = 0; i < jobs; ++i) {
    const std::uint8_t* m = msg.data() + (5 * i) % (msg.size() - 40);  // 35 bytes read
    thash_jobs[i] = {values.data() + 16 * i, m, m + 3};
    prf_jobs[i] = {values.data() + 16 * i, m + 1};
  }
  hk::prf_many(hk::thread_context(), prf_jobs);
  hk::thash1_many(hk::thread_context(), thash_jobs);
  std::array<std::uint8_t, 64 * 21> states{};
  for (std::size_t i = 0; i < states.size(); ++i) states[i] = msg[i % msg.size()];
  hk::perm512_many(hk::thread_context(), states.data(), 21);
}

}  // namespace

int main(int argc, char** argv) {
  // Round constants: the calling thread's context (on which the exported
  // functions run) takes secret bytes; the forms every backend derives from
  // them when it is chosen below inherit the marking.
  hk::context& ctx = hk::thread_context();
  const auto rc512 = filled<64>(1);
  const auto rc256 = filled<32>(2);
  for (std::size_t e = 0; e < 10; ++e) {
    std::copy(rc512.begin(), rc512.end(), ctx.rc.rc512[4 * e]);
    std::copy(rc256.begin(), rc256.end(), ctx.rc.rc256[2 * e]);
    std::copy(rc256.begin(), rc256.end(), ctx.rc.rc256_sk[2 * e]);
  }
  secret(ctx.rc);

  auto in64 = filled<64>(3);
  auto in32 = filled<32>(4);
  auto msg = filled<200>(5);
  std::array<std::uint32_t, 8> words{};
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = 0x9E3779B9U * static_cast<std::uint32_t>(i + 1);
  secret(in64);
  secret(in32);
  secret(msg);
  secret(words);

  if (kelvaris::ct::canary_requested(argc, argv)) kelvaris::ct::plant_canary(&msg[7]);

  br_aes_ct_bitslice_Sbox(words.data());
  br_aes_ct_ortho(words.data());

  // Every backend this CPU (as valgrind presents it) runs.
  for (const hk::backend b : hk::all_backends) {
    if (!hk::use_backend(b)) {
      kelvaris::ct::not_checked(b);
      continue;
    }
    std::printf("checking the %s backend\n", hk::backend_name(b));
    run_hashes(in64, in32, msg);
  }
  // The portable batches' baseline build, when the AVX2 one ran above.
  if (hk::use_backend(hk::backend::portable) && hk::portable::batch_uses_avx2() &&
      hk::portable::batch_use_avx2(false)) {
    std::printf("checking the portable backend's baseline batches\n");
    run_hashes(in64, in32, msg);
  }
  return 0;
}
