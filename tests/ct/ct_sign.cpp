// Constant-time check of the generator, key generation and signing, run
// under valgrind memcheck (tests/ct/ct.cmake). Marked secret: the
// generator's state (so the key seed it hands to crypto_sign_keypair and the
// random bytes of each signature), the secret seed and the message PRF key,
// and the random bytes a caller hands to signing, serial or parallel.
// Signing itself declassifies only what the signature publishes (R, and the
// roots its WOTS+ keys sign, from which the tree and leaf numbers, the FORS
// indices and the chain positions follow). memcheck then fails the run on
// any branch or memory address that depends on the secrets, on every backend
// the CPU (as valgrind presents it) has; the others (valgrind runs neither
// VAES nor AVX-512) are named as not checked here, and the MemorySanitizer
// check (ct_msan.cpp) covers them.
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

  // The generator on a secret state (its key and counter block; the request
  // count is public): requests of every shape, empty, a partial block and
  // whole blocks, each followed by the update step.
  const auto secret_generator = [] {
    secret(DRBG_ctx.key);
    secret(DRBG_ctx.v);
  };
  std::printf("checking the generator (randombytes and its update step)\n");
  secret_generator();
  std::array<std::uint8_t, 48> drawn{};
  for (const std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{48}}) {
    randombytes(drawn.data(), n);
  }

  for (const hk::backend b : hk::all_backends) {
    if (!hk::use_backend(b)) {
      kelvaris::ct::not_checked(b);
      continue;
    }
    std::printf("checking the %s backend\n", hk::backend_name(b));
    // A key pair from the secret generator state.
    secret_generator();
    crypto_sign_keypair(pk.data(), sk.data());
    // Secret seed and message PRF key: seed bytes 0-31.
    secret(seed.data(), 32);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    // The public key is published: the root may be branched on.
    VALGRIND_MAKE_MEM_DEFINED(pk.data(), pk.size());
    VALGRIND_MAKE_MEM_DEFINED(sk.data() + 32, 32);
    secret(sk.data(), 32);
    if (kelvaris::ct::canary_requested(argc, argv)) kelvaris::ct::plant_canary(&sk[3]);
    secret_generator();
    crypto_sign_signature(sig.data(), &siglen, msg.data(), msg.size(), sk.data());
    // The caller's random bytes, secret.
    std::array<std::uint8_t, 16> optrand{};
    secret(optrand);
    kelvaris_sign_signature_with_randomness(sig.data(), &siglen, msg.data(), msg.size(),
                                            sk.data(), optrand.data());
    // The same signature made on several threads, its jobs in whatever order
    // they run.
    kelvaris_sign_signature_parallel(sig.data(), &siglen, msg.data(), msg.size(), sk.data(),
                                     optrand.data(), 4);
  }
  return 0;
}
