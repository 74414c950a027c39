// Constant-time check of the Haraka core, run under valgrind memcheck
// (tests/ct/ct.cmake): every input and every round-constant table is marked
// secret, then each entry point runs once. memcheck fails the run if any
// branch or memory address depends on the marked bytes.
#include <array>
#include <cstdint>

#include "ct_support.h"
#include "hash/haraka.h"
#include "hash/haraka_internal.h"

namespace {

namespace hk = kelvaris::haraka;
using kelvaris::ct::secret;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t seed) {
  std::array<std::uint8_t, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(seed + 29 * i);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  // Round constants: converted from secret bytes, as seeding does, then the
  // tables themselves are marked secret as a whole.
  const auto rc512 = filled<64>(1);
  const auto rc256 = filled<32>(2);
  secret(rc512);
  secret(rc256);
  for (std::size_t e = 0; e < 10; ++e) {
    interleave_constant(hk::tweaked512_rc64[e].data(), rc512.data());
    interleave_constant32(hk::tweaked256_rc32[e].data(), rc256.data());
    interleave_constant32(hk::tweaked256_rc32_sseed[e].data(), rc256.data());
  }
  secret(hk::tweaked512_rc64);
  secret(hk::tweaked256_rc32);
  secret(hk::tweaked256_rc32_sseed);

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
  return 0;
}
