// Key generation, signing, verification and opening through the exported
// interface. Buffers are std::vectors of exactly the stated sizes so that the
// sanitizer build catches any read or write past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "common/params.h"
#include "common/rng.h"
#include "hash/haraka_context.h"
#include "hash/hash_haraka.h"
#include "sign/api.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using namespace kelvaris::params;

// Values count up from `first` and wrap modulo 256, because `std::iota` increments a
// `std::uint8_t`. For example, iota_bytes(48, 0x40) gives 0x40 to 0x6F, and a 5000-byte message
// runs through every byte value many times.
bytes iota_bytes(std::size_t n, std::uint8_t first) {
    bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// Puts the shared random generator into a state fixed by `first`. Two calls with the same value
// make the draws after them repeat, so a test that compares two signatures calls this directly
// before each one. Any draw in between would shift the sequence.
void instantiate(std::uint8_t first) {
    const bytes entropy = iota_bytes(48, first);
    randombytes_init(entropy.data(), nullptr, 256);
}

struct key_pair {
    bytes pk = bytes(CRYPTO_PUBLICKEYBYTES);
    bytes sk = bytes(CRYPTO_SECRETKEYBYTES);
};

// EXPECT_EQ is used here, not ASSERT_EQ, because the fatal form can only stand in a function that
// returns void. After a failure the caller still gets a pair of the right sizes.
key_pair seed_keypair(const bytes &seed) {
    key_pair kp;
    EXPECT_EQ(crypto_sign_seed_keypair(kp.pk.data(), kp.sk.data(), seed.data()), 0);
    return kp;
}

// Takes its randomness from the generator, so each call advances the generator state and a second
// call with equal arguments gives another signature. Call instantiate() first where the exact
// bytes matter.
bytes sign_detached(const bytes &msg, const bytes &sk) {
    bytes sig(CRYPTO_BYTES);
    unsigned long long siglen = 0;
    EXPECT_EQ(crypto_sign_signature(sig.data(), &siglen, msg.data(), msg.size(), sk.data()), 0);
    EXPECT_EQ(siglen, static_cast<unsigned long long>(CRYPTO_BYTES));
    return sig;
}

// Returns the raw status, 0 for accepted and -1 for rejected. The length passed is the vector's
// own, so a test tries a wrong length simply by resizing `sig`.
int verify(const bytes &sig, const bytes &msg, const bytes &pk) {
    return crypto_sign_verify(sig.data(), sig.size(), msg.data(), msg.size(), pk.data());
}

TEST(SignSizes, QueriesMatchLayout) {
    EXPECT_EQ(crypto_sign_secretkeybytes(), 64u);
    EXPECT_EQ(crypto_sign_publickeybytes(), 32u);
    EXPECT_EQ(crypto_sign_bytes(), 17088u);
    EXPECT_EQ(crypto_sign_seedbytes(), 48u);
    // The randomizer, then 33 FORS trees of 112 bytes, then 22 hypertree layers of 608 bytes: 16 +
    // 3696 + 13376 = 17088. The region tests below compute their offsets from this same layout.
    EXPECT_EQ(crypto_sign_bytes(), 16u + 33u * 112u + 22u * 608u);
    EXPECT_EQ(CRYPTO_SECRETKEYBYTES, SECRET_KEY_LEN);
    EXPECT_EQ(CRYPTO_PUBLICKEYBYTES, PUBLIC_KEY_LEN);
    EXPECT_EQ(CRYPTO_BYTES, SIGNATURE_LEN);
    EXPECT_EQ(CRYPTO_SEEDBYTES, KEY_SEED_LEN);
}

TEST(KeyGeneration, SeedDeterminesKeysAndLayout) {
    const bytes seed = iota_bytes(48, 0x40);
    const key_pair a = seed_keypair(seed);
    // Runs between the two generations from `seed`, so any state that key generation left behind
    // would make `c` differ from `a`.
    const key_pair b = seed_keypair(iota_bytes(48, 0x90));  // something else in between
    const key_pair c = seed_keypair(seed);

    EXPECT_EQ(a.pk, c.pk);
    EXPECT_EQ(a.sk, c.sk);
    EXPECT_NE(a.pk, b.pk);
    // The secret key is the 48-byte seed followed by the 16-byte root. The public key repeats its
    // last 32 bytes, public seed and then root, which the next check reads from offset 32.
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), a.sk.begin()));
    EXPECT_TRUE(std::equal(a.pk.begin(), a.pk.end(), a.sk.begin() + 32));

    // The message PRF key (seed bytes 16-31) plays no part in the public key.
    bytes other_prf = seed;
    // Bytes 16-31 of this seed are 0x50 to 0x5F, so the fill with 0xA5 changes every byte of the
    // part.
    std::fill(other_prf.begin() + 16, other_prf.begin() + 32, 0xA5);
    EXPECT_EQ(seed_keypair(other_prf).pk, a.pk);

    // The secret seed and the public seed both do.
    for (std::size_t at : {0u, 32u}) {
        bytes changed = seed;
        changed[at] ^= 1;
        EXPECT_NE(seed_keypair(changed).pk, a.pk) << "seed byte " << at;
    }
}

TEST(KeyGeneration, KeypairDrawsItsSeedFromTheGenerator) {
    // The generator is put in the same state twice. The first time the test draws 48 bytes itself,
    // the second time crypto_sign_keypair draws them, so both key pairs agree only if its seed is
    // exactly that first 48-byte request.
    instantiate(0);
    bytes seed(48);
    ASSERT_EQ(randombytes(seed.data(), seed.size()), 0);

    instantiate(0);
    key_pair drawn;
    ASSERT_EQ(crypto_sign_keypair(drawn.pk.data(), drawn.sk.data()), 0);

    const key_pair expected = seed_keypair(seed);
    EXPECT_EQ(drawn.pk, expected.pk);
    EXPECT_EQ(drawn.sk, expected.sk);
}

// One key and one genuine signature shared by the tests below.
class Signed : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so key generation and signing are not repeated
    // per test. The generator is set to state 7 right before signing;
    // SameGeneratorStateGivesSameSignature depends on that number to reproduce these bytes.
    static void SetUpTestSuite() {
        keys_ = new key_pair(seed_keypair(iota_bytes(48, 0x11)));
        message_ = new bytes{'s', 'i', 'g', 'n', ' ', 'm', 'e'};
        instantiate(7);
        signature_ = new bytes(sign_detached(*message_, keys_->sk));
    }
    static void TearDownTestSuite() {
        delete keys_;
        delete message_;
        delete signature_;
    }

    // The accessors dereference pointers that are null outside the span between set-up and
    // tear-down. They return const references, so a test that wants a damaged key, message or
    // signature has to change its own copy and cannot disturb the tests after it.
    static const key_pair &keys() { return *keys_; }
    static const bytes &message() { return *message_; }
    static const bytes &signature() { return *signature_; }

private:
    static key_pair *keys_;
    static bytes *message_;
    static bytes *signature_;
};

key_pair *Signed::keys_ = nullptr;
bytes *Signed::message_ = nullptr;
bytes *Signed::signature_ = nullptr;

TEST_F(Signed, GenuineSignatureVerifies) {
    EXPECT_EQ(verify(signature(), message(), keys().pk), 0);
}

TEST_F(Signed, SameGeneratorStateGivesSameSignature) {
    // Must be the same value as in SetUpTestSuite, with nothing drawn before the signing call.
    instantiate(7);
    EXPECT_EQ(sign_detached(message(), keys().sk), signature());

    // Without re-instantiation the randomizer, and so almost everything, differs.
    const bytes second = sign_detached(message(), keys().sk);
    // The first 16 bytes of a signature are its randomizer R.
    EXPECT_FALSE(std::equal(second.begin(), second.begin() + 16, signature().begin()));
    std::size_t same = 0;
    for (std::size_t i = 0; i < second.size(); ++i) {
        same += second[i] == signature()[i];
    }
    // Unrelated bytes agree about once in 256, which is some 67 of the 17088. The limit of 1068
    // leaves room for chance but fails if a large part of the signature did not depend on the
    // randomizer.
    EXPECT_LT(same, second.size() / 16);
    EXPECT_EQ(verify(second, message(), keys().pk), 0);
}

TEST_F(Signed, SignedMessageIsSignatureThenMessage) {
    const bytes msg = iota_bytes(100, 3);
    // The generator is set to 9 before each of the three signing calls in this test. With equal
    // randomness the detached signature, the signed message and the one made in place must match
    // byte for byte.
    instantiate(9);
    const bytes detached = sign_detached(msg, keys().sk);

    instantiate(9);
    bytes sm(CRYPTO_BYTES + msg.size());
    unsigned long long smlen = 0;
    ASSERT_EQ(crypto_sign(sm.data(), &smlen, msg.data(), msg.size(), keys().sk.data()), 0);
    EXPECT_EQ(smlen, CRYPTO_BYTES + msg.size());
    EXPECT_TRUE(std::equal(detached.begin(), detached.end(), sm.begin()));
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), sm.begin() + CRYPTO_BYTES));

    // A message already in place behind the signature is signed in place.
    instantiate(9);
    bytes in_place(CRYPTO_BYTES + msg.size());
    std::copy(msg.begin(), msg.end(), in_place.begin() + CRYPTO_BYTES);
    ASSERT_EQ(crypto_sign(in_place.data(), &smlen, in_place.data() + CRYPTO_BYTES, msg.size(),
                          keys().sk.data()),
              0);
    EXPECT_EQ(in_place, sm);

    // Sized for the whole signed message, although only 100 bytes come out: a failing
    // crypto_sign_open clears as many bytes as the signed input has, so the output buffer has to
    // be that long.
    bytes opened(sm.size());
    unsigned long long mlen = 0;
    ASSERT_EQ(crypto_sign_open(opened.data(), &mlen, sm.data(), sm.size(), keys().pk.data()), 0);
    ASSERT_EQ(mlen, msg.size());
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), opened.begin()));
}

// The message may lie anywhere in the output buffer: it is read in full (and,
// for crypto_sign, moved to its place) before the signature is written. A
// table of placements: over the start of the signature, inside it, straddling
// its end, and a detached signature written over the message itself.
TEST_F(Signed, OverlappingBuffersGiveTheSameBytes) {
    const bytes msg = iota_bytes(5000, 11);
    instantiate(4);
    const bytes detached = sign_detached(msg, keys().sk);
    bytes expected_sm = detached;
    expected_sm.insert(expected_sm.end(), msg.begin(), msg.end());

    // With 5000 message bytes, offset 1000 ends at 6000, well inside the signature, while 16988
    // runs across its end at 17088. The last offset, 17095, is seven bytes behind the final place,
    // so the message has to move down over itself.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{16}, std::size_t{1000},
                                     std::size_t{CRYPTO_BYTES - 100}, std::size_t{CRYPTO_BYTES + 7}}) {
        SCOPED_TRACE("message at sm + " + std::to_string(offset));
        // Has room for both the message where it starts, ending at offset + 5000, and the output
        // of 22088 bytes. At offset 17095 the message ends at 22095, seven bytes past the output.
        bytes buf(CRYPTO_BYTES + msg.size() + 7 + offset);
        std::copy(msg.begin(), msg.end(), buf.begin() + offset);
        unsigned long long smlen = 0;
        instantiate(4);
        ASSERT_EQ(crypto_sign(buf.data(), &smlen, buf.data() + offset, msg.size(),
                              keys().sk.data()),
                  0);
        ASSERT_EQ(smlen, expected_sm.size());
        // Only the output's length is compared, since remains of the original message may lie
        // behind it.
        EXPECT_TRUE(std::equal(expected_sm.begin(), expected_sm.end(), buf.begin()));
    }

    // crypto_sign_signature with `sig` over the message.
    bytes buf(CRYPTO_BYTES + msg.size());
    std::copy(msg.begin(), msg.end(), buf.begin());
    unsigned long long siglen = 0;
    instantiate(4);
    ASSERT_EQ(crypto_sign_signature(buf.data(), &siglen, buf.data(), msg.size(), keys().sk.data()),
              0);
    EXPECT_TRUE(std::equal(detached.begin(), detached.end(), buf.begin()));

    // crypto_sign_open into a buffer overlapping the signed message.
    bytes opened(2 * expected_sm.size());
    // The input occupies bytes 100 to 22187 and the opened message goes to bytes 0 to 4999, on top
    // of the signature's beginning. Writing the message before verification has read the signature
    // would make a genuine input fail.
    std::copy(expected_sm.begin(), expected_sm.end(), opened.begin() + 100);
    unsigned long long mlen = 0;
    ASSERT_EQ(crypto_sign_open(opened.data(), &mlen, opened.data() + 100, expected_sm.size(),
                               keys().pk.data()),
              0);
    ASSERT_EQ(mlen, msg.size());
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), opened.begin()));
}

TEST_F(Signed, EmptyMessage) {
    bytes sm(CRYPTO_BYTES);
    unsigned long long smlen = 0;
    // Gives the calls a readable address for a message of length 0. The buffers hold exactly one
    // signature, so treating the length as anything but 0 would run past them.
    const std::uint8_t nothing = 0;
    ASSERT_EQ(crypto_sign(sm.data(), &smlen, &nothing, 0, keys().sk.data()), 0);
    EXPECT_EQ(smlen, static_cast<unsigned long long>(CRYPTO_BYTES));

    EXPECT_EQ(crypto_sign_verify(sm.data(), sm.size(), &nothing, 0, keys().pk.data()), 0);

    bytes out(CRYPTO_BYTES, 0xEE);
    // Starts at a value other than 0, so the check below shows that the length was written and not
    // just left alone.
    unsigned long long mlen = 99;
    EXPECT_EQ(crypto_sign_open(out.data(), &mlen, sm.data(), sm.size(), keys().pk.data()), 0);
    EXPECT_EQ(mlen, 0u);
}

TEST_F(Signed, OpenInPlaceMovesMessageToFront) {
    bytes sm = signature();
    sm.insert(sm.end(), message().begin(), message().end());
    unsigned long long mlen = 0;
    // Input and output are the same buffer. The seven message bytes move from offset 17088 to
    // offset 0 and overwrite the start of the signature, which is therefore no longer intact after
    // this call.
    ASSERT_EQ(crypto_sign_open(sm.data(), &mlen, sm.data(), sm.size(), keys().pk.data()), 0);
    ASSERT_EQ(mlen, message().size());
    EXPECT_TRUE(std::equal(message().begin(), message().end(), sm.begin()));
}

// The signature operations hash on contexts of their own: the tables that
// the exported building blocks use on this thread stay as they were.
TEST_F(Signed, WrongSignatureLengthsAreRejectedWithoutTouchingTables) {
    const bytes seeds = iota_bytes(32, 0xC0);
    // Gives this thread's tables known seeds, different from those of the fixture's key, before
    // the snapshot is taken. An operation that loaded its own seeds into the thread context would
    // then show up in the final comparison.
    initialize_hash_function(seeds.data(), seeds.data() + 16);
    const auto tables = kelvaris::haraka::tables_of(kelvaris::haraka::thread_context());

    for (std::size_t len : {std::size_t{0}, std::size_t{1}, SIGNATURE_LEN - 1, SIGNATURE_LEN + 1,
                            2 * SIGNATURE_LEN}) {
        bytes sig(len);
        // Each candidate carries as much of the genuine signature as fits, and zeros behind it if
        // it is longer. What is wrong with it is the length alone, even where the first 17088
        // bytes would verify.
        std::copy_n(signature().begin(), std::min(len, SIGNATURE_LEN), sig.begin());
        EXPECT_EQ(verify(sig, message(), keys().pk), -1) << "length " << len;
    }
    EXPECT_EQ(verify(signature(), message(), keys().pk), 0);
    // Called for its effect only. Together with the accepted verification above, the comparison
    // covers successful operations as well as the rejected ones.
    seed_keypair(iota_bytes(48, 0xC1));
    EXPECT_TRUE(kelvaris::haraka::tables_of(kelvaris::haraka::thread_context()) == tables);
}

TEST_F(Signed, EveryRegionIsBound) {
    struct region {
        std::string name;
        std::size_t first;
        std::size_t size;
    };
    std::vector<region> regions = {
        {"R", 0, HASH_LEN},
        {"FORS tree 0 secret value", HASH_LEN, HASH_LEN},
        {"FORS tree 0 path", 2 * HASH_LEN, FORS_TREE_HEIGHT * HASH_LEN},
        {"FORS tree 17", HASH_LEN + 17 * (FORS_TREE_HEIGHT + 1) * HASH_LEN,
         (FORS_TREE_HEIGHT + 1) * HASH_LEN},
        {"FORS tree 32", HASH_LEN + 32 * (FORS_TREE_HEIGHT + 1) * HASH_LEN,
         (FORS_TREE_HEIGHT + 1) * HASH_LEN},
    };
    for (std::size_t layer = 0; layer < HYPERTREE_LAYERS; ++layer) {
        // Layers start behind R and the FORS part, at 16 + 3696 = 3712, and follow each other
        // every 608 bytes. Layer 21 starts at 16480 and ends with the signature at 17088.
        const std::size_t at = HASH_LEN + FORS_SIG_LEN + layer * LAYER_SIG_LEN;
        regions.push_back({"layer " + std::to_string(layer) + " WOTS+", at, WOTS_SIG_LEN});
        regions.push_back({"layer " + std::to_string(layer) + " path", at + WOTS_SIG_LEN,
                           SUBTREE_HEIGHT * HASH_LEN});
    }

    for (std::size_t r = 0; r < regions.size(); ++r) {
        const region &reg = regions[r];
        // A different byte and bit in each region, from first to last byte.
        const std::size_t byte = reg.first + (r * 37) % reg.size;
        bytes sig = signature();
        // Region 1, for instance, is 16 bytes long and starts at 16: 37 % 16 = 5 selects byte 21,
        // and bit 1 is flipped there. Changing a single bit is the smallest damage possible.
        sig[byte] ^= static_cast<std::uint8_t>(1u << (r % 8));
        EXPECT_EQ(verify(sig, message(), keys().pk), -1) << reg.name << ", byte " << byte;
    }
    // The stride above need not land on the final byte, so it is tried separately.
    bytes last = signature();
    last.back() ^= 0x80;
    EXPECT_EQ(verify(last, message(), keys().pk), -1) << "last byte";
}

TEST_F(Signed, ChangedMessageOrKeyIsRejected) {
    bytes longer = message();
    // An appended zero byte must count as a different message, which would not hold if the hash
    // padded the message with zeros and left out its length.
    longer.push_back(0);
    const bytes shorter(message().begin(), message().end() - 1);
    bytes flipped = message();
    flipped[0] ^= 0x01;
    for (const bytes &msg : {longer, shorter, flipped}) {
        EXPECT_EQ(verify(signature(), msg, keys().pk), -1);
    }

    // First and last byte of each half of the public key: 0 and 15 belong to the public seed, 16
    // and 31 to the root.
    for (std::size_t at : {0u, 15u, 16u, 31u}) {
        bytes pk = keys().pk;
        pk[at] ^= 0x40;
        EXPECT_EQ(verify(signature(), message(), pk), -1) << "public key byte " << at;
    }
}

TEST_F(Signed, FailedOpenClearsOutputOverSignedLength) {
    bytes sm = signature();
    sm.insert(sm.end(), message().begin(), message().end());

    struct opening {
        std::string name;
        bytes input;
    };
    bytes bad_sig = sm;
    bad_sig[100] ^= 1;
    bytes bad_msg = sm;
    bad_msg.back() ^= 1;
    const std::vector<opening> cases = {
        {"too short by one", bytes(sm.begin(), sm.begin() + SIGNATURE_LEN - 1)},
        {"truncated message", bytes(sm.begin(), sm.end() - 1)},
        {"flipped signature bit", bad_sig},
        {"flipped message bit", bad_msg},
        {"empty", bytes{}},
    };
    for (const opening &c : cases) {
        // Filled with 0xEE so that cleared bytes can be told from untouched ones. For the empty
        // input the buffer is the guard byte alone, the all-zero check covers an empty range, and
        // the guard and `mlen` carry the case.
        bytes out(c.input.size() + 1, 0xEE);  // one guard byte behind
        unsigned long long mlen = 12345;
        EXPECT_EQ(crypto_sign_open(out.data(), &mlen, c.input.data(), c.input.size(),
                                   keys().pk.data()),
                  -1)
            << c.name;
        EXPECT_EQ(mlen, 0u) << c.name;
        EXPECT_TRUE(std::all_of(out.begin(), out.end() - 1, [](std::uint8_t b) { return b == 0; }))
            << c.name;
        EXPECT_EQ(out.back(), 0xEE) << c.name;
    }
}

}  // namespace

// Every signature is checked before it is released, and a damaged secret key
// fails that check: its secret seed, public seed and root (bytes 0-15 and
// 32-63) must agree, so each signing function refuses, reports no length and
// leaves its buffer zeroed. The message PRF key (bytes 16-31) only makes the
// randomizer; a damaged one still gives a valid signature.
TEST_F(Signed, DamagedSecretKeyCannotSign) {
    const bytes msg = iota_bytes(40, 5);
    // Passed explicitly, so the loop's first signing call does not depend on the generator.
    const bytes optrand = iota_bytes(16, 0x60);
    for (std::size_t at = 0; at < SECRET_KEY_LEN; ++at) {
        bytes sk = keys().sk;
        sk[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
        const bool checkable = at < 16 || at >= 32;

        bytes sig(CRYPTO_BYTES, 0xA5);
        unsigned long long siglen = 7;
        const int status = kelvaris_sign_signature_with_randomness(
            sig.data(), &siglen, msg.data(), msg.size(), sk.data(), optrand.data());
        if (!checkable) {
            EXPECT_EQ(status, 0) << "secret key byte " << at;
            EXPECT_EQ(verify(sig, msg, keys().pk), 0) << "secret key byte " << at;
            continue;
        }
        EXPECT_EQ(status, -1) << "secret key byte " << at;
        EXPECT_EQ(siglen, 0u) << "secret key byte " << at;
        EXPECT_EQ(sig, bytes(CRYPTO_BYTES, 0)) << "secret key byte " << at;

        // Of the bytes that reach this point, 0, 32 and 48 qualify: one each in the secret seed,
        // the public seed and the root.
        if (at % 16 == 0) {  // the other signing functions, one byte per part
            instantiate(3);
            // Refilled before each call, because the previous failure left zeros that would
            // otherwise pass for this call's clearing.
            sig.assign(CRYPTO_BYTES, 0xA5);
            EXPECT_EQ(crypto_sign_signature(sig.data(), &siglen, msg.data(), msg.size(),
                                            sk.data()),
                      -1);
            EXPECT_EQ(siglen, 0u);
            EXPECT_EQ(sig, bytes(CRYPTO_BYTES, 0));

            bytes sm(CRYPTO_BYTES + msg.size(), 0xA5);
            unsigned long long smlen = 7;
            EXPECT_EQ(crypto_sign(sm.data(), &smlen, msg.data(), msg.size(), sk.data()), -1);
            EXPECT_EQ(smlen, 0u);
            EXPECT_EQ(sm, bytes(sm.size(), 0)) << "the message is not handed out either";

            sig.assign(CRYPTO_BYTES, 0xA5);
            siglen = 7;
            EXPECT_EQ(kelvaris_sign_signature_parallel(sig.data(), &siglen, msg.data(),
                                                       msg.size(), sk.data(), optrand.data(), 3),
                      -1);
            EXPECT_EQ(siglen, 0u);
            EXPECT_EQ(sig, bytes(CRYPTO_BYTES, 0));
        }
    }
}
