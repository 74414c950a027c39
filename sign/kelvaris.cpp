// The C++ interface over the exported C functions: length checks, and fresh
// system entropy for every key and signature, handed to the core directly so
// that the library's deterministic generator is never touched.
#include "sign/kelvaris.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "sign/api.h"
#include "sign/verify_internal.h"

namespace kelvaris {

// Puts typed keys, signatures and exceptions over the C core. Key generation and signing each have
// a form that draws its bytes from the system and passes them to the form that takes them from the
// caller, so both give the same result for the same bytes. Wrong seed, randomness or batch sizes
// and failed signing throw error, while a signature that does not hold is just false. A verifier
// takes its pieces through update and then gives one answer through valid.
static_assert(public_key_size == CRYPTO_PUBLICKEYBYTES);
// The arrays below are sized by the C++ constants but filled by the core, so a mismatch would
// overrun them; it stops the build instead.
static_assert(secret_key_size == CRYPTO_SECRETKEYBYTES);
static_assert(signature_size == CRYPTO_BYTES);
static_assert(seed_size == CRYPTO_SEEDBYTES);

error::~error() = default;

namespace detail {

// With "key seed", 48 and 47 the message reads "kelvaris: a key seed is 48 bytes, got 47".
void check_length(const char *what, std::size_t expected, std::size_t got) {
    if (got != expected) {
        throw error(std::string("kelvaris: a ") + what + " is " + std::to_string(expected) +
                    " bytes, got " + std::to_string(got));
    }
}

// A plain memset of memory about to die may be optimised away; OPENSSL_cleanse is not.
void wipe(void *p, std::size_t size) noexcept { OPENSSL_cleanse(p, size); }

// The time depends on size alone, not on where the first difference lies. Both pointers must hold
// size bytes.
bool equal_bytes(const std::uint8_t *a, const std::uint8_t *b, std::size_t size) noexcept {
    return CRYPTO_memcmp(a, b, size) == 0;
}

}  // namespace detail

namespace {

// A buffer that wipes itself, for seeds and generator input.
template <std::size_t N>
struct secret_buffer {
    std::array<std::uint8_t, N> bytes{};
    secret_buffer() = default;
    // A copy would leave the secret in a second place.
    secret_buffer(const secret_buffer &) = delete;
    secret_buffer &operator=(const secret_buffer &) = delete;
    // Also runs when an exception unwinds, such as a failed entropy read or signing.
    ~secret_buffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Fills `out` from the operating system's entropy pool, blocking until it is
// initialised.
void system_entropy(std::span<std::uint8_t> out) {
    // getrandom may deliver less than asked: if 20 of 48 bytes arrive, the next round asks for the
    // remaining 28.
    while (!out.empty()) {
        const ssize_t n = getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            // A signal came before any byte was delivered, so the same request is repeated.
            if (errno == EINTR) {
                continue;
            }
            throw error(std::string("kelvaris: no entropy from the operating system: ") +
                        std::strerror(errno));
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
}

// The message pointer handed to the core: never null, even for an empty
// message, since the core passes it on to memory functions.
const std::uint8_t *message_data(std::span<const std::uint8_t> message) {
    // Static, so that the pointer stays valid after the return; the callers pass it with a length
    // of 0.
    static constexpr std::uint8_t none = 0;
    return message.empty() ? &none : message.data();
}

key_pair pair_of(const std::array<std::uint8_t, public_key_size> &pk,
                   const secret_buffer<secret_key_size> &sk) {
    return key_pair{public_key(pk), secret_key(sk.bytes)};
}

}  // namespace

key_pair keypair() {
    secret_buffer<seed_size> seed;
    system_entropy(seed.bytes);
    return keypair_from_seed(seed.bytes);
}

key_pair keypair_from_seed(std::span<const std::uint8_t> seed) {
    // The core gets a bare pointer and would read past the end of a shorter seed.
    detail::check_length("key seed", seed_size, seed.size());
    std::array<std::uint8_t, public_key_size> pk;
    secret_buffer<secret_key_size> sk;
    crypto_sign_seed_keypair(pk.data(), sk.bytes.data(), seed.data());
    return pair_of(pk, sk);
}

signature sign(std::span<const std::uint8_t> message, const secret_key &sk) {
    secret_buffer<16> optrand;
    system_entropy(optrand.bytes);
    return sign(message, sk, optrand.bytes);
}

signature sign(std::span<const std::uint8_t> message, const secret_key &sk,
               std::span<const std::uint8_t> randomness) {
    // Checked here because the core takes no length for the randomness.
    detail::check_length("signature randomness", randomness_size, randomness.size());
    std::array<std::uint8_t, signature_size> sig;
    unsigned long long siglen = 0;
    if (kelvaris_sign_signature_with_randomness(sig.data(), &siglen, message_data(message),
                                                message.size(), sk.bytes().data(),
                                                randomness.data()) != 0) {
        throw error(
            "kelvaris: the signature failed its check before release (a fault while signing, "
            "or a damaged secret key); nothing was signed");
    }
    return signature(std::span<const std::uint8_t>(sig.data(), siglen));
}

bool verify(std::span<const std::uint8_t> message, const signature &sig, const public_key &pk) {
    return crypto_sign_verify(sig.bytes().data(), sig.bytes().size(), message_data(message),
                              message.size(), pk.bytes().data()) == 0;
}

namespace {

// The spans of verify_batch as a batch.
class span_items final : public batch::batch_items {
public:
    span_items(std::span<const std::span<const std::uint8_t>> m,
               std::span<const std::span<const std::uint8_t>> sig,
               std::span<const public_key> pk, std::span<bool> out)
        : m_(m), sig_(sig), pk_(pk), out_(out) {}
    // The results set the batch size; get indexes the other spans unchecked, relying on the
    // comparison in verify_batch.
    std::size_t size() const override { return out_.size(); }
    batch::batch_item get(std::size_t i) const override {
        return {sig_[i].data(), sig_[i].size(), message_data(m_[i]), m_[i].size(),
                pk_[i].bytes().data()};
    }
    // Const because only the caller's array changes, not the span. Each bool is its own object, so
    // different items can be stored from different threads.
    void put(std::size_t i, bool valid) const override { out_[i] = valid; }

private:
    std::span<const std::span<const std::uint8_t>> m_;
    std::span<const std::span<const std::uint8_t>> sig_;
    std::span<const public_key> pk_;
    std::span<bool> out_;
};

}  // namespace

void verify_batch(std::span<const std::span<const std::uint8_t>> messages,
                  std::span<const std::span<const std::uint8_t>> signatures,
                  std::span<const public_key> keys, std::span<bool> results, unsigned threads) {
    // Three messages with two keys throw here, before any result is written.
    if (messages.size() != results.size() || signatures.size() != results.size() ||
        keys.size() != results.size()) {
        throw error("verify_batch: " + std::to_string(messages.size()) + " messages, " +
                    std::to_string(signatures.size()) + " signatures, " +
                    std::to_string(keys.size()) + " keys and " + std::to_string(results.size()) +
                    " results");
    }
    batch::verify_batch(span_items(messages, signatures, keys, results), threads);
}

verifier::verifier(const signature &sig, const public_key &pk) : sig_(sig) {
    // The return value can be dropped: a signature that cannot be valid still leaves a usable
    // context, and valid() then gives false.
    kelvaris_verify_init(&ctx_, sig_.bytes().data(), sig_.bytes().size(), pk.bytes().data());
}

void verifier::update(std::span<const std::uint8_t> piece) {
    if (done_) {
        throw error("verifier: update after valid()");
    }
    // A refusal here is not lost either, since the final check fails too.
    kelvaris_verify_update(&ctx_, message_data(piece), piece.size());
}

bool verifier::valid() {
    if (done_) {
        throw error("verifier: valid() called twice");
    }
    // Set before the final call, which finishes the context whatever the outcome. A second call
    // would otherwise return false even for a valid signature.
    done_ = true;
    return kelvaris_verify_final(&ctx_, sig_.bytes().data(), sig_.bytes().size()) == 0;
}

}  // namespace kelvaris
