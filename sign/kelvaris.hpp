// KELVARIS C++ interface: value types for keys and signatures, and key
// generation, signing and verification over byte spans.
//
//   #include <kelvaris/kelvaris.hpp>
//
//   const kelvaris::key_pair kp = kelvaris::keypair();
//   const kelvaris::signature sig = kelvaris::sign(message, kp.secret_key);
//   if (!kelvaris::verify(message, sig, kp.public_key)) { /* reject */ }
//
// Keys and signatures are fixed-size byte strings (32, 64 and 17088 bytes);
// `bytes()` gives their exact encoding, and the constructors taking a span
// accept exactly that encoding back. A span of any other length throws
// kelvaris::error: bytes that arrive from outside are checked, never trusted.
// Messages are byte spans of any length, of std::uint8_t or std::byte.
//
// Randomness. keypair() and sign() take fresh bytes from the operating
// system (getrandom(2)) for every key and every signature and hand them to
// the core directly: they never use or disturb the library's deterministic
// generator (randombytes), whatever state a caller set up with
// randombytes_init. Reproducible output is made with keypair_from_seed() and
// with sign() given its 16 random bytes. If the system cannot deliver
// entropy, kelvaris::error is thrown and nothing is produced.
//
// Threads. Every function here may be called from any number of threads at
// once, with the same or different keys; each call gives exactly what it
// would give alone. Objects are values: one object may be read from several
// threads at once, as any const C++ object.
#pragma once

// One clear message instead of a cascade of errors about std::span.
#if __cplusplus < 202002L
#error "kelvaris.hpp needs C++20: compile with -std=c++20 or later (C programs use <kelvaris/api.h>)"
#else

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "api.h"

#ifndef KELVARIS_EXPORT
#define KELVARIS_EXPORT __attribute__((visibility("default")))
#endif

namespace kelvaris {

inline constexpr std::size_t public_key_size = CRYPTO_PUBLICKEYBYTES;
inline constexpr std::size_t secret_key_size = CRYPTO_SECRETKEYBYTES;
inline constexpr std::size_t signature_size = CRYPTO_BYTES;
inline constexpr std::size_t seed_size = CRYPTO_SEEDBYTES;
// The per-signature random bytes.
inline constexpr std::size_t randomness_size = 16;

// Thrown for bytes of the wrong length and when no system entropy is available.
class KELVARIS_EXPORT error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    ~error() override;
};

namespace detail {

// Throws kelvaris::error naming `what` unless `got == expected`.
KELVARIS_EXPORT void check_length(const char *what, std::size_t expected, std::size_t got);
// Overwrites `size` bytes at `p` with zeros in a way the compiler keeps.
KELVARIS_EXPORT void wipe(void *p, std::size_t size) noexcept;
// Compares in time that depends only on `size`.
KELVARIS_EXPORT bool equal_bytes(const std::uint8_t *a, const std::uint8_t *b,
                                 std::size_t size) noexcept;

inline std::span<const std::uint8_t> as_u8(std::span<const std::byte> b) noexcept {
    return {reinterpret_cast<const std::uint8_t *>(b.data()), b.size()};
}

// A fixed-size byte string; `Tag` keeps the three kinds apart. Comparison
// takes the same time whatever the contents.
template <class Tag, std::size_t N>
class fixed_bytes {
public:
    static constexpr std::size_t size = N;

    std::span<const std::uint8_t, N> bytes() const noexcept { return bytes_; }

    friend bool operator==(const fixed_bytes &a, const fixed_bytes &b) noexcept {
        return equal_bytes(a.bytes_.data(), b.bytes_.data(), N);
    }

protected:
    fixed_bytes(const char *what, std::span<const std::uint8_t> b) {
        check_length(what, N, b.size());
        std::copy(b.begin(), b.end(), bytes_.begin());
    }
    std::span<std::uint8_t, N> mutable_bytes() noexcept { return bytes_; }

private:
    std::array<std::uint8_t, N> bytes_{};
};

}  // namespace detail

class public_key : public detail::fixed_bytes<public_key, public_key_size> {
public:
    // The 32 bytes public seed | root. Throws kelvaris::error for another length.
    explicit public_key(std::span<const std::uint8_t> b) : fixed_bytes("public key", b) {}
    explicit public_key(std::span<const std::byte> b) : public_key(detail::as_u8(b)) {}
};

// A secret key overwrites its bytes with zeros when it is destroyed. It has no
// stream output and no conversion to text; bytes() is the one way to its
// contents, for storing it.
class secret_key : public detail::fixed_bytes<secret_key, secret_key_size> {
public:
    // The 64 bytes secret seed | message PRF key | public seed | root.
    // Throws kelvaris::error for another length.
    explicit secret_key(std::span<const std::uint8_t> b) : fixed_bytes("secret key", b) {}
    explicit secret_key(std::span<const std::byte> b) : secret_key(detail::as_u8(b)) {}

    secret_key(const secret_key &) = default;
    secret_key &operator=(const secret_key &) = default;
    ~secret_key() { detail::wipe(mutable_bytes().data(), size); }

    // The public key of the pair: the secret key's last 32 bytes.
    kelvaris::public_key public_key() const {
        return kelvaris::public_key(bytes().subspan(secret_key_size - public_key_size));
    }
};

class signature : public detail::fixed_bytes<signature, signature_size> {
public:
    // A detached signature of 17088 bytes. Throws kelvaris::error for another
    // length.
    explicit signature(std::span<const std::uint8_t> b) : fixed_bytes("signature", b) {}
    explicit signature(std::span<const std::byte> b) : signature(detail::as_u8(b)) {}
};

struct key_pair {
    kelvaris::public_key public_key;
    kelvaris::secret_key secret_key;
};

// A fresh key pair from the operating system's entropy (see Randomness above).
KELVARIS_EXPORT key_pair keypair();

// The key pair of a 48-byte seed (secret seed | message PRF key | public
// seed): the same seed always gives the same pair. The seed is as secret as
// the key. Throws kelvaris::error for a seed of another length.
KELVARIS_EXPORT key_pair keypair_from_seed(std::span<const std::uint8_t> seed);
inline key_pair keypair_from_seed(std::span<const std::byte> seed) {
    return keypair_from_seed(detail::as_u8(seed));
}

// The detached signature of `message` under `sk`, randomized with fresh bytes
// from the operating system (see Randomness above).
KELVARIS_EXPORT signature sign(std::span<const std::uint8_t> message, const secret_key &sk);
inline signature sign(std::span<const std::byte> message, const secret_key &sk) {
    return sign(detail::as_u8(message), sk);
}

// The same with the signature's 16 random bytes given: the same message, key
// and randomness always give the same signature (the bytes
// kelvaris_sign_signature_with_randomness writes). Throws kelvaris::error
// unless `randomness` has 16 bytes. Both forms throw kelvaris::error, and
// give no signature, when the signature fails the check it passes before it
// is released (a fault while signing, or a damaged secret key).
KELVARIS_EXPORT signature sign(std::span<const std::uint8_t> message, const secret_key &sk,
                               std::span<const std::uint8_t> randomness);

// Whether `sig` is a valid signature of `message` under `pk`.
KELVARIS_EXPORT bool verify(std::span<const std::uint8_t> message, const signature &sig,
                            const public_key &pk);
inline bool verify(std::span<const std::byte> message, const signature &sig,
                   const public_key &pk) {
    return verify(detail::as_u8(message), sig, pk);
}

// Whether each signature is valid: results[i] = verify(messages[i],
// signatures[i], keys[i]), several verified at once (kelvaris_verify_batch)
// on up to `threads` cores (0: all the process may use; 1: the calling
// thread). Signatures are raw bytes here, as they arrive: one of another
// length than 17088 is invalid, not an error. Throws kelvaris::error unless
// the four spans have the same length.
KELVARIS_EXPORT void verify_batch(std::span<const std::span<const std::uint8_t>> messages,
                                  std::span<const std::span<const std::uint8_t>> signatures,
                                  std::span<const public_key> keys, std::span<bool> results,
                                  unsigned threads = 1);

// Verification of a message that arrives in pieces, in constant memory
// (kelvaris_verify_init/update/final): the signature is given first, since
// the message digest begins with it.
//
//   kelvaris::verifier v(sig, pk);
//   while (...) v.update(piece);
//   if (!v.valid()) { /* reject */ }
//
// valid() ends the verification; update() after it throws kelvaris::error.
class verifier {
public:
    KELVARIS_EXPORT verifier(const signature &sig, const public_key &pk);
    KELVARIS_EXPORT void update(std::span<const std::uint8_t> piece);
    void update(std::span<const std::byte> piece) { update(detail::as_u8(piece)); }
    KELVARIS_EXPORT bool valid();

private:
    signature sig_;
    bool done_ = false;
    kelvaris_verify_ctx ctx_;
};

}  // namespace kelvaris

#endif  // C++20
