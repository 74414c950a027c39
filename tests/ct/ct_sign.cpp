// Constant-time check of key generation and signing, run under valgrind
// memcheck (tests/ct/ct.cmake). The secret seed and the message PRF key are
// marked secret; signing itself declassifies only what the signature
// publishes (R, and the roots its WOTS+ keys sign, from which the tree and
// leaf numbers, the FORS indices and the chain positions follow). memcheck
// then fails the run on any branch or memory address that depends on the
// secrets, on every backend the CPU (as valgrind presents it) has.
#include <array>
#include <cstdint>
#include <cstdio>

#include "ct_support.h"
#include "hash/haraka_backend.h"
#include "common/rng.h"
#include "sign/api.h"

namespace hk = kelvaris::haraka;
using kelvaris::ct::secret;

int main(int argc, char** argv) {
  std::array<std::uint8_t, 48> entropy{};
  for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(i);
  randombytes_init(entropy.data(), nullptr, 256);

  std::array<std::uint8_t, CRYPTO_SEEDBYTES> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
  std::array<std::uint8_t, 33> msg{};
  std::array<std::uint8_t, CRYPTO_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, CRYPTO_SECRETKEYBYTES> sk{};
  std::array<std::uint8_t, CRYPTO_BYTES> sig{};
  unsigned long long siglen = 0;

  for (const hk::backend b : {hk::backend::portable, hk::backend::aesni, hk::backend::vaes}) {
    if (!hk::use_backend(b)) continue;
    std::printf("checking the %s backend\n", hk::backend_name(b));
    // Secret seed and message PRF key: seed bytes 0-31.
    secret(seed.data(), 32);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    // The public key is published: the root may be branched on.
    VALGRIND_MAKE_MEM_DEFINED(pk.data(), pk.size());
    VALGRIND_MAKE_MEM_DEFINED(sk.data() + 32, 32);
    secret(sk.data(), 32);
    if (kelvaris::ct::canary_requested(argc, argv)) kelvaris::ct::plant_canary(&sk[3]);
    crypto_sign_signature(sig.data(), &siglen, msg.data(), msg.size(), sk.data());
  }
  return 0;
}
