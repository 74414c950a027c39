// The C++ interface: length checks on bytes from outside, agreement with the
// C functions, fresh system entropy for keys and signatures that leaves the
// deterministic generator alone, wiping of secret keys, and use from several
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/rng.h"
#include "sign/api.h"
#include "sign/kelvaris.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// Values wrap modulo 256, so long runs stay well defined: 300 bytes from 7 reach 255 at index 248
// and go on with 0 at index 249. A length of 0 gives an empty vector.
bytes iota_bytes(std::size_t n, std::uint8_t first) {
    bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// Copies the viewed bytes into a vector because spans have no operator==; the copy can then be
// compared, printed by gtest on a mismatch, or damaged without touching the source object.
bytes to_vector(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// Calling this again with the same `first` rewinds the generator to the start of the same stream.
// The tests below rely on that to compare two runs from an identical state.
void instantiate_generator(std::uint8_t first) {
    const bytes entropy = iota_bytes(48, first);
    randombytes_init(entropy.data(), nullptr, 256);
}

// No stream output for secret keys, and no mixing of the three kinds.
template <class T>
concept streamable = requires(std::ostream &os, const T &t) { os << t; };
// Checked at compile time: adding an operator<< that accepts a secret key breaks the build here,
// before any test runs.
static_assert(!streamable<kelvaris::secret_key>);
static_assert(!std::equality_comparable_with<kelvaris::public_key, kelvaris::signature>);
static_assert(!std::is_default_constructible_v<kelvaris::secret_key>);

// Holds one seed, key pair, message and signature for the whole suite, so key generation and
// signing are paid for once. The tests share these objects and must leave them unchanged; a test
// that needs a damaged key, message or signature alters its own copy.
class CppApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The order matters: the pair is derived from the seed, and the signature needs both the
        // message and the pair's secret key. The pair is the same on every run, but the signature
        // is not, since this form of sign() takes fresh randomness.
        seed_ = new bytes(iota_bytes(kelvaris::seed_size, 0x40));
        pair_ = new kelvaris::key_pair(kelvaris::keypair_from_seed(*seed_));
        message_ = new bytes(iota_bytes(300, 7));
        signature_ = new kelvaris::signature(kelvaris::sign(*message_, pair_->secret_key));
    }
    static void TearDownTestSuite() {
        delete signature_;
        delete message_;
        delete pair_;
        delete seed_;
    }

    // Static because gtest builds a new fixture object for each test, while these must outlive
    // them all. They are pointers so that nothing is constructed before SetUpTestSuite runs.
    static bytes *seed_;
    static kelvaris::key_pair *pair_;
    static bytes *message_;
    static kelvaris::signature *signature_;
};

bytes *CppApi::seed_ = nullptr;
kelvaris::key_pair *CppApi::pair_ = nullptr;
bytes *CppApi::message_ = nullptr;
kelvaris::signature *CppApi::signature_ = nullptr;

// Every way bytes of outside origin enter the interface, with its one good
// length.
struct byte_entry {
    // Also the text the error message must contain when the length is wrong.
    const char *what;
    std::size_t size;
    // Two plain function pointers, one for each span type the interface accepts. The captureless
    // generic lambdas in the table convert to either, with `auto` deduced from the pointer's
    // parameter type.
    void (*take)(std::span<const std::uint8_t>);
    void (*take_std_bytes)(std::span<const std::byte>);
};

// The braces in the lambdas are needed: `kelvaris::public_key(b);` as a statement would declare a
// variable named b instead of constructing a temporary from it.
const byte_entry entries[] = {
    {"public key", 32, [](auto b) { kelvaris::public_key{b}; },
     [](auto b) { kelvaris::public_key{b}; }},
    {"secret key", 64, [](auto b) { kelvaris::secret_key{b}; },
     [](auto b) { kelvaris::secret_key{b}; }},
    {"signature", 17088, [](auto b) { kelvaris::signature{b}; },
     [](auto b) { kelvaris::signature{b}; }},
    {"key seed", 48, [](auto b) { kelvaris::keypair_from_seed(b); },
     [](auto b) { kelvaris::keypair_from_seed(b); }},
};

TEST(CppApiLengths, WrongLengthsThrowTheLibraryError) {
    for (const byte_entry &e : entries) {
        // Covers empty, tiny, one off on either side, doubled, and a signature with 32 more bytes.
        // For the public key this gives 0, 1, 31, 33, 64 and 17120, where 64 is also the good
        // length of a secret key.
        for (const std::size_t len : {std::size_t{0}, std::size_t{1}, e.size - 1, e.size + 1,
                                      2 * e.size, std::size_t{17088 + 32}}) {
            if (len == e.size) {
                continue;
            }
            SCOPED_TRACE(std::string(e.what) + ", length " + std::to_string(len));
            const bytes b(len, 0xA5);
            // A try block rather than EXPECT_THROW, because the message is examined too. A 31-byte
            // public key must produce a text holding "public key", "32" and "got 31".
            try {
                e.take(b);
                ADD_FAILURE() << "no exception";
            } catch (const kelvaris::error &err) {
                const std::string msg = err.what();
                EXPECT_NE(msg.find(e.what), std::string::npos) << msg;
                EXPECT_NE(msg.find(std::to_string(e.size)), std::string::npos) << msg;
                EXPECT_NE(msg.find("got " + std::to_string(len)), std::string::npos) << msg;
            }
            EXPECT_THROW(e.take_std_bytes(std::as_bytes(std::span(b))), kelvaris::error);
        }
        SCOPED_TRACE(e.what);
        // The filler is no real key or signature, so acceptance here shows that the length alone
        // decides whether these bytes are taken.
        const bytes good(e.size, 0x5A);
        EXPECT_NO_THROW(e.take(good));
        EXPECT_NO_THROW(e.take_std_bytes(std::as_bytes(std::span(good))));
    }
}

TEST(CppApiLengths, ErrorIsARuntimeError) {
    const bytes b(3);
    // Callers who catch only the standard exception type still see the library's length errors.
    EXPECT_THROW(kelvaris::public_key{b}, std::runtime_error);
}

TEST_F(CppApi, BytesRoundTripThroughBothSpanKinds) {
    const bytes pk = iota_bytes(32, 1), sk = iota_bytes(64, 2);
    const bytes sig = to_vector(signature_->bytes());

    EXPECT_EQ(to_vector(kelvaris::public_key(pk).bytes()), pk);
    EXPECT_EQ(to_vector(kelvaris::secret_key(sk).bytes()), sk);
    EXPECT_EQ(kelvaris::signature(sig), *signature_);
    EXPECT_EQ(kelvaris::public_key(std::as_bytes(std::span(pk))), kelvaris::public_key(pk));
    EXPECT_EQ(kelvaris::secret_key(std::as_bytes(std::span(sk))), kelvaris::secret_key(sk));

    bytes other = pk;
    // The change sits in the last byte (32 becomes 33), so a comparison that stopped short of the
    // end would wrongly call the keys equal.
    other[31] ^= 1;
    EXPECT_FALSE(kelvaris::public_key(other) == kelvaris::public_key(pk));
}

TEST_F(CppApi, SeedKeyPairMatchesTheCFunction) {
    bytes pk(CRYPTO_PUBLICKEYBYTES), sk(CRYPTO_SECRETKEYBYTES);
    ASSERT_EQ(crypto_sign_seed_keypair(pk.data(), sk.data(), seed_->data()), 0);

    EXPECT_EQ(to_vector(pair_->public_key.bytes()), pk);
    EXPECT_EQ(to_vector(pair_->secret_key.bytes()), sk);
    EXPECT_EQ(pair_->secret_key.public_key(), pair_->public_key);

    // The std::byte overload must derive the same pair from the same seed as the std::uint8_t one
    // used in the fixture.
    const kelvaris::key_pair again =
        kelvaris::keypair_from_seed(std::as_bytes(std::span(*seed_)));
    EXPECT_EQ(again.secret_key, pair_->secret_key);
}

TEST_F(CppApi, SignatureVerifiesAndAnyChangeIsRejected) {
    EXPECT_TRUE(kelvaris::verify(*message_, *signature_, pair_->public_key));
    EXPECT_TRUE(kelvaris::verify(std::as_bytes(std::span(*message_)), *signature_,
                                 pair_->public_key));
    EXPECT_EQ(crypto_sign_verify(signature_->bytes().data(), CRYPTO_BYTES, message_->data(),
                                 message_->size(), pair_->public_key.bytes().data()),
              0);

    bytes sig = to_vector(signature_->bytes());
    // The first byte, one near the start and the very last of the 17088. The second XOR below
    // restores the byte, so each round tests exactly one damaged position.
    for (const std::size_t at : {std::size_t{0}, std::size_t{100}, std::size_t{17087}}) {
        sig[at] ^= 0x10;
        EXPECT_FALSE(kelvaris::verify(*message_, kelvaris::signature(sig), pair_->public_key))
            << "signature byte " << at;
        sig[at] ^= 0x10;
    }

    bytes msg = *message_;
    msg[150] ^= 1;
    EXPECT_FALSE(kelvaris::verify(msg, *signature_, pair_->public_key));
    // Dropping the last byte and undoing the flip leaves the first 299 bytes of the signed message
    // intact. The next check therefore fails on the length alone, not on a changed byte.
    msg.pop_back();
    msg[150] ^= 1;
    EXPECT_FALSE(kelvaris::verify(msg, *signature_, pair_->public_key));

    bytes pk = to_vector(pair_->public_key.bytes());
    pk[20] ^= 0x80;
    EXPECT_FALSE(kelvaris::verify(*message_, *signature_, kelvaris::public_key(pk)));
}

// A signature that fails the check before release is not returned: a
// damaged secret key (here its root) makes both forms of sign throw.
TEST_F(CppApi, DamagedSecretKeyThrowsInsteadOfSigning) {
    bytes sk = to_vector(pair_->secret_key.bytes());
    // The secret key ends with the 32-byte public key, so index 60 is byte 28 of that copy. What
    // gets signed then no longer matches the key stored beside it.
    sk[60] ^= 0x02;
    const kelvaris::secret_key damaged(sk);
    const bytes randomness = iota_bytes(16, 4);
    EXPECT_THROW(kelvaris::sign(*message_, damaged, randomness), kelvaris::error);
    EXPECT_THROW(kelvaris::sign(*message_, damaged), kelvaris::error);
}

TEST_F(CppApi, BatchAnswersAsVerifyOneByOne) {
    const kelvaris::key_pair other = kelvaris::keypair_from_seed(iota_bytes(48, 3));
    const bytes good = to_vector(signature_->bytes());
    bytes flipped = good;
    flipped[5000] ^= 1;
    // One byte too short to become a kelvaris::signature, whose constructor would throw. The batch
    // call takes raw spans, so it can be handed such an item and must answer false for it.
    const bytes short_sig(good.begin(), good.end() - 1);
    bytes changed = *message_;
    changed[0] ^= 1;
    const bytes empty;
    const kelvaris::signature empty_sig = kelvaris::sign(empty, other.secret_key);
    const bytes empty_sig_bytes = to_vector(empty_sig.bytes());
    // These spans own nothing: they point into the named vectors above, which must stay alive and
    // unresized until the last batch call.
    std::vector<std::span<const std::uint8_t>> msgs, sigs;
    std::vector<kelvaris::public_key> keys;
    // Pass only named vectors for the message and signature; a temporary would leave a dangling
    // span behind once the call returns.
    const auto add = [&](const bytes &m, const bytes &sig, const kelvaris::public_key &pk) {
        msgs.emplace_back(m);
        sigs.emplace_back(sig);
        keys.push_back(pk);
    };
    // Three rounds of six cases make 18 items. Only the first and last case of a round are valid,
    // so the expected true answers are at 0, 5, 6, 11, 12 and 17, and an answer written to the
    // wrong slot shows up.
    for (int round = 0; round < 3; ++round) {
        add(*message_, good, pair_->public_key);
        add(*message_, flipped, pair_->public_key);
        add(*message_, short_sig, pair_->public_key);
        add(changed, good, pair_->public_key);
        add(*message_, good, other.public_key);
        add(empty, empty_sig_bytes, other.public_key);
    }
    std::vector<char> expected;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The size test must come first: && then skips constructing a signature from the short
        // item, which would throw.
        expected.push_back(sigs[i].size() == kelvaris::signature_size &&
                           kelvaris::verify(msgs[i], kelvaris::signature(sigs[i]), keys[i]));
    }
    // The thread count may change how the work is done but never the answers.
    for (unsigned threads : {1u, 0u, 3u}) {
        // A bool array, since std::vector<bool> packs its bits and cannot be viewed as a span of
        // bool. Its elements start uninitialized, so verify_batch has to write each one.
        std::unique_ptr<bool[]> ok(new bool[keys.size()]);
        kelvaris::verify_batch(msgs, sigs, keys, {ok.get(), keys.size()}, threads);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(ok[i], expected[i] != 0) << "item " << i << ", threads " << threads;
        }
    }
    std::unique_ptr<bool[]> ok(new bool[keys.size()]);
    // Two messages against 18 signatures and keys: mismatched counts are an error for the whole
    // call, unlike a bad item, which only gets a false.
    EXPECT_THROW(kelvaris::verify_batch(std::span(msgs).first(2), sigs, keys,
                                        {ok.get(), keys.size()}),
                 kelvaris::error);
}

TEST_F(CppApi, StreamingVerifierAnswersAsVerify) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{32}, std::size_t{77}}) {
        kelvaris::verifier v(*signature_, pair_->public_key);
        for (std::size_t at = 0; at < message_->size(); at += piece) {
            // The last piece is cut to what remains. With pieces of 77 the 300 bytes arrive as 77,
            // 77, 77 and 69.
            v.update(std::span(*message_).subspan(at, std::min(piece, message_->size() - at)));
        }
        EXPECT_TRUE(v.valid()) << "pieces of " << piece;
        // Asking for the answer ends the verifier: neither more input nor a second valid() is
        // accepted afterwards, so each signature check needs a new object.
        EXPECT_THROW(v.update(std::span(*message_)), kelvaris::error);
        EXPECT_THROW(v.valid(), kelvaris::error);
    }
    kelvaris::verifier cut(*signature_, pair_->public_key);
    // Leaves out only the final byte, so a verifier that ignored missing input at the end would
    // fail here.
    cut.update(std::as_bytes(std::span(*message_).first(299)));
    EXPECT_FALSE(cut.valid());
}

TEST_F(CppApi, EmptyMessageSignsAndVerifies) {
    const bytes empty;
    const kelvaris::signature sig = kelvaris::sign(empty, pair_->secret_key);
    EXPECT_TRUE(kelvaris::verify(empty, sig, pair_->public_key));
    EXPECT_FALSE(kelvaris::verify(*message_, sig, pair_->public_key));
    EXPECT_FALSE(kelvaris::verify(empty, *signature_, pair_->public_key));
}

// A caller (or the known-answer driver) may leave the generator in a state
// anyone can reproduce. Keys and signatures made here must not depend on it.
TEST_F(CppApi, FreshKeysIgnoreTheDeterministicGenerator) {
    instantiate_generator(9);
    bytes pk(CRYPTO_PUBLICKEYBYTES), sk(CRYPTO_SECRETKEYBYTES);
    ASSERT_EQ(crypto_sign_keypair(pk.data(), sk.data()), 0);

    // Rewound before each call: had keypair() drawn from the generator, `first` would equal the C
    // function's pair and `second` would equal `first`.
    instantiate_generator(9);
    const kelvaris::key_pair first = kelvaris::keypair();
    instantiate_generator(9);
    const kelvaris::key_pair second = kelvaris::keypair();

    EXPECT_NE(to_vector(first.secret_key.bytes()), sk);
    EXPECT_NE(to_vector(first.public_key.bytes()), pk);
    EXPECT_FALSE(first.secret_key == second.secret_key);
    EXPECT_EQ(first.secret_key.public_key(), first.public_key);

    // A fresh pair is a working pair.
    const kelvaris::signature sig = kelvaris::sign(*message_, first.secret_key);
    EXPECT_TRUE(kelvaris::verify(*message_, sig, first.public_key));
    EXPECT_FALSE(kelvaris::verify(*message_, sig, second.public_key));
}

TEST_F(CppApi, SignaturesIgnoreTheDeterministicGenerator) {
    const bytes sk = to_vector(pair_->secret_key.bytes());
    bytes c_sig(CRYPTO_BYTES);
    unsigned long long siglen = 0;
    instantiate_generator(3);
    ASSERT_EQ(crypto_sign_signature(c_sig.data(), &siglen, message_->data(), message_->size(),
                                    sk.data()),
              0);

    // The same state the C signature started from. Equal bytes here would mean sign() had taken
    // its randomness from the generator.
    instantiate_generator(3);
    const kelvaris::signature first = kelvaris::sign(*message_, pair_->secret_key);
    instantiate_generator(3);
    const kelvaris::signature second = kelvaris::sign(*message_, pair_->secret_key);

    EXPECT_NE(to_vector(first.bytes()), c_sig);
    EXPECT_FALSE(first == second);
    EXPECT_TRUE(kelvaris::verify(*message_, first, pair_->public_key));
    EXPECT_TRUE(kelvaris::verify(*message_, second, pair_->public_key));
}

// The interface never draws from the library's generator: a caller's stream
// goes on exactly as if keypair() and sign() had not run.
TEST_F(CppApi, LeavesTheGeneratorsStreamAlone) {
    instantiate_generator(5);
    bytes expected(100);
    randombytes(expected.data(), expected.size());

    // Back to the start of the stream. A single draw inside keypair() or sign() would shift the
    // 100 bytes read afterwards away from `expected`.
    instantiate_generator(5);
    const kelvaris::key_pair fresh = kelvaris::keypair();
    const kelvaris::signature sig = kelvaris::sign(*message_, fresh.secret_key);
    bytes got(100);
    randombytes(got.data(), got.size());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(kelvaris::verify(*message_, sig, fresh.public_key));
}

// With its 16 random bytes given, sign() is the C function with those bytes,
// and crypto_sign_signature with the generator's bytes.
TEST_F(CppApi, GivenRandomnessSignsDeterministically) {
    const bytes sk = to_vector(pair_->secret_key.bytes());
    instantiate_generator(11);
    bytes optrand(16);
    // Reads the 16 bytes that crypto_sign_signature will draw, then the generator is rewound so
    // that the C call receives those same bytes.
    randombytes(optrand.data(), optrand.size());
    instantiate_generator(11);
    bytes c_sig(CRYPTO_BYTES);
    unsigned long long siglen = 0;
    ASSERT_EQ(crypto_sign_signature(c_sig.data(), &siglen, message_->data(), message_->size(),
                                    sk.data()),
              0);

    const kelvaris::signature sig = kelvaris::sign(*message_, pair_->secret_key, optrand);
    EXPECT_EQ(to_vector(sig.bytes()), c_sig);
    EXPECT_EQ(kelvaris::sign(*message_, pair_->secret_key, optrand), sig);
    // One flipped bit of randomness must change the signature, which shows that the argument is
    // really used.
    optrand[15] ^= 1;
    EXPECT_FALSE(kelvaris::sign(*message_, pair_->secret_key, optrand) == sig);

    // An empty span is refused like any other wrong length; it does not fall back to fresh
    // randomness.
    for (const std::size_t n : {std::size_t{0}, std::size_t{15}, std::size_t{17}}) {
        EXPECT_THROW(kelvaris::sign(*message_, pair_->secret_key, bytes(n)), kelvaris::error) << n;
    }
}

TEST(CppApiSecretKey, WipesItsBytesWhenDestroyed) {
    const bytes sk = iota_bytes(64, 0x81);
    // The key is built inside storage that outlives it, so its bytes can still be inspected after
    // destruction. The alignment is needed for the placement new below.
    alignas(kelvaris::secret_key) std::array<std::byte, sizeof(kelvaris::secret_key)> storage;
    auto *key = new (storage.data()) kelvaris::secret_key(sk);
    ASSERT_EQ(to_vector(key->bytes()), sk);
    // Called by hand because placement new has no matching delete here. The key's bytes ran from
    // 0x81 to 0xC0, none of them zero, so any that were left behind would show in the comparison.
    key->~secret_key();

    const std::array<std::byte, sizeof(kelvaris::secret_key)> zero{};
    EXPECT_EQ(storage, zero);
}

// Threads signing under different keys at once each get valid signatures
// (the concurrency test checks the bytes themselves).
TEST(CppApiThreads, ConcurrentUseGivesValidSignatures) {
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 2;
    std::vector<kelvaris::key_pair> pairs;
    for (int t = 0; t < THREADS; ++t) {
        // The seeds start at 0, 16, 32 and 48, which gives every thread a different key. All pairs
        // exist before the first thread starts and are only read after that.
        pairs.push_back(kelvaris::keypair_from_seed(
            iota_bytes(kelvaris::seed_size, static_cast<std::uint8_t>(16 * t))));
    }
    std::array<int, THREADS> good{};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // `t` is captured by value because the loop goes on changing it. Each thread writes only
        // its own slot of `good`, so the counters need no lock.
        threads.emplace_back([&, t] {
            const bytes msg = iota_bytes(64, static_cast<std::uint8_t>(t));
            for (int r = 0; r < ROUNDS; ++r) {
                const kelvaris::signature sig = kelvaris::sign(msg, pairs[t].secret_key);
                good[t] += kelvaris::verify(msg, sig, pairs[t].public_key) ? 1 : 0;
            }
        });
    }
    // Joining comes before the counts are read, both to see the finished values and because
    // destroying a joinable std::thread ends the program.
    for (std::thread &th : threads) {
        th.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(good[t], ROUNDS) << "thread " << t;
    }
}

}  // namespace
