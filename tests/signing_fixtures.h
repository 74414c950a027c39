// Keys, messages and signatures for the tests that compare signatures made
// in different ways (threads, the parallel signer) with the serial ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sign/api.h"

namespace kelvaris::test {

using bytes = std::vector<std::uint8_t>;

// n bytes that differ with `salt`.
inline bytes pattern(std::size_t n, std::uint32_t salt) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>((i * 131 + salt * 7919 + (i >> 8)) & 0xFF);
    }
    return b;
}

struct key_pair {
    bytes pk = bytes(CRYPTO_PUBLICKEYBYTES);
    bytes sk = bytes(CRYPTO_SECRETKEYBYTES);
};

// The key pair of the seed pattern(48, salt).
inline key_pair seeded_pair(std::uint32_t salt) {
    key_pair kp;
    const bytes seed = pattern(CRYPTO_SEEDBYTES, salt);
    crypto_sign_seed_keypair(kp.pk.data(), kp.sk.data(), seed.data());
    return kp;
}

// The serial signature of `msg` under `kp` with the 16 random bytes `optrand`.
inline bytes sign_serial(const bytes &msg, const key_pair &kp, const bytes &optrand) {
    bytes sig(CRYPTO_BYTES);
    unsigned long long siglen = 0;
    kelvaris_sign_signature_with_randomness(sig.data(), &siglen, msg.data(), msg.size(),
                                            kp.sk.data(), optrand.data());
    return sig;
}

}  // namespace kelvaris::test
