// The microcontroller verifier, compiled for the host, against the library:
// the same verdicts on the table of cases and on randomly changed
// signatures, the same hashes, and its own rules for calls out of order.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <set>

#include <kelvaris/api.h>
#include <kelvaris/files.hpp>
#include <kelvaris/haraka.h>
#include <kelvaris/hash_haraka.h>
#include <kelvaris/thash.h>

#include "mcu/haraka.h"
#include "mcu/kelvaris_mcu.h"
#include "common/sha2.h"
#include "mcu/tests/cases.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using kelvaris::mcu_test::verification_case;

// Each byte takes the low 8 bits of one generator step, so n bytes move the generator on by n
// steps. The seeds in this file are fixed, and the same keys, messages and changes come back on
// each run; one extra draw anywhere shifts everything drawn after it.
bytes random_bytes(std::mt19937 &rng, std::size_t n) {
    bytes out(n);
    for (auto &b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// The first 16 bytes of pk are the public seed, from which the verifier makes its round keys; the
// last 16 are the root it compares with at the end.
struct key_pair {
    bytes pk = bytes(32), sk = bytes(64);
};

key_pair random_key(std::mt19937 &rng) {
    const bytes seed = random_bytes(rng, 48);
    key_pair k;
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
    return k;
}

// The randomness of the signature is passed in from rng, not drawn by the signer, so a failing
// round can be repeated exactly. EXPECT is used because ASSERT needs a function that returns void.
bytes sign(const bytes &m, const key_pair &k, std::mt19937 &rng) {
    const bytes optrand = random_bytes(rng, 16);
    bytes sig(KELVARIS_MCU_SIGNATURE_BYTES);
    unsigned long long len = 0;
    EXPECT_EQ(kelvaris_sign_signature_with_randomness(sig.data(), &len, m.data(), m.size(),
                                                      k.sk.data(), optrand.data()),
              0);
    return sig;
}

TEST(McuVerifier, GivesTheLibrarysVerdictOnEveryCase) {
    const std::vector<verification_case> cases = kelvaris::mcu_test::build_cases({});
    std::set<int> verdicts;
    for (const verification_case &c : cases) {
        EXPECT_EQ(kelvaris::mcu_test::verifier_verdict(c), c.expected) << c.name;
        // The expected verdict is collected, not the one obtained, so the check after the loop is
        // about the table alone: it fails when a verdict has no case left, and also when the table
        // gains one that is not listed there.
        verdicts.insert(c.expected);
    }
    // The table holds an acceptance and every refusal, so that it can tell.
    EXPECT_EQ(verdicts, (std::set<int>{KELVARIS_MCU_OK, KELVARIS_MCU_BAD_SIGNATURE,
                                       KELVARIS_MCU_NOT_A_SIGNATURE_FILE,
                                       KELVARIS_MCU_UNKNOWN_VERSION, KELVARIS_MCU_DAMAGED,
                                       KELVARIS_MCU_WRONG_KEY, KELVARIS_MCU_WRONG_NAMESPACE,
                                       KELVARIS_MCU_BAD_ARGUMENT}));
}

// Signatures of many keys and messages, each changed at a random bit (or
// not), give the library's verdict.
TEST(McuVerifier, AgreesOnRandomlyChangedSignatures) {
    std::mt19937 rng(20240531);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 12; ++round) {
        const key_pair k = random_key(rng);
        // Lengths run from 0 to 199, so an empty message can occur.
        const bytes m = random_bytes(rng, rng() % 200);
        const bytes good = sign(m, k, rng);
        // Each of the four kinds comes twice per signature, which makes 12 * 8 = 96 comparisons,
        // 24 of them on unchanged input. The changes are made to copies, so they do not add up.
        for (int change = 0; change < 8; ++change) {
            bytes sig = good, msg = m, pk = k.pk;
            switch (change % 4) {
                case 0:
                    break;
                case 1:
                    // The mask has exactly one bit set, so the chosen byte is sure to differ
                    // afterwards.
                    sig[rng() % sig.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                    break;
                case 2:
                    // An empty message has no byte to change, and the remainder by its size would
                    // divide by zero. It then stays valid, which is one reason why the expected
                    // verdict is asked of the library and not derived from the kind of change.
                    if (!msg.empty()) msg[rng() % msg.size()] ^= 1;
                    break;
                case 3:
                    // A bit in the first half changes the seed and with it the round constants; a
                    // bit in the second half changes the root, which goes into the digest and into
                    // the final comparison.
                    pk[rng() % pk.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                    break;
            }
            // Any failure code of the library is mapped to -1, the one refusal value of
            // kelvaris_mcu_verify, so that the two can be compared for equality.
            const int library = crypto_sign_verify(sig.data(), sig.size(), msg.data(), msg.size(),
                                                   pk.data()) == 0
                                    ? 0
                                    : -1;
            EXPECT_EQ(kelvaris_mcu_verify(sig.data(), sig.size(), msg.data(), msg.size(),
                                          pk.data()),
                      library)
                << "round " << round << ", change " << change;
            (library == 0 ? accepted : refused) += 1;
        }
    }
    // Agreement would prove little if both sides gave the same answer throughout, so both verdicts
    // must have occurred.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

// The hashes under the verification: the library's exported building blocks
// on the calling thread's tables, seeded from the same public seed.
TEST(McuVerifier, HashesAsTheLibraryDoes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 4; ++round) {
        const bytes seed = random_bytes(rng, 16);
        // This has to come before haraka512_perm and thash, which take no round keys as an
        // argument. The microcontroller code gets its keys passed in explicitly, so both sides
        // must be seeded again in each round.
        initialize_hash_function(seed.data(), nullptr);
        kelvaris::mcu::round_keys keys;
        kelvaris::mcu::seed_keys(keys, seed.data());

        // The permutation on the seeded constants.
        const bytes state = random_bytes(rng, 64);
        std::array<std::uint8_t, 64> library{};
        haraka512_perm(library.data(), state.data());
        kelvaris::mcu::word w[16];
        // Word i holds bytes 4i to 4i + 3, lowest first: word 3 comes from bytes 12 to 15. perm512
        // then works in place, and byte_of reads the words back in the same byte order, whatever
        // the host's own is.
        for (int i = 0; i < 16; ++i) w[i] = kelvaris::mcu::load_le32(state.data() + 4 * i);
        kelvaris::mcu::perm512(w, keys.w);
        for (int i = 0; i < 64; ++i) EXPECT_EQ(kelvaris::mcu::byte_of(w, i), library[i]) << i;

        // The tweakable hash of 1, 2, 33 and 35 blocks.
        for (const std::uint32_t blocks : {1u, 2u, 33u, 35u}) {
            const bytes in = random_bytes(rng, 16 * blocks);
            hash_address addr;
            // All 32 address bytes are random, so bytes that verification leaves at zero are
            // compared as well.
            const bytes a = random_bytes(rng, 32);
            std::memcpy(addr.bytes, a.data(), 32);
            std::array<std::uint8_t, 16> expected{};
            thash(expected.data(), in.data(), blocks, seed.data(), addr.bytes);
            kelvaris::mcu::word out[4];
            // One block has its own path, with a prefix prepared from the address before the hash;
            // the stream serves the other counts.
            if (blocks == 1) {
                kelvaris::mcu::word v[4];
                kelvaris::mcu::load_value(v, in.data());
                kelvaris::mcu::thash1_prefix prefix;
                kelvaris::mcu::thash1_prepare(prefix, addr, keys);
                kelvaris::mcu::thash1(out, v, addr, prefix, keys);
            } else {
                kelvaris::mcu::thash_stream ts;
                // The stream needs one start, then one absorb per block in order, then one finish.
                // Nothing tells it the number of blocks in advance.
                kelvaris::mcu::thash_start(ts, addr, keys);
                for (std::uint32_t b = 0; b < blocks; ++b) {
                    kelvaris::mcu::word v[4];
                    // Block b starts at byte 16 * b; with 35 blocks the last one covers bytes 544
                    // to 559.
                    kelvaris::mcu::load_value(v, in.data() + 16 * b);
                    kelvaris::mcu::thash_absorb(ts, v, keys);
                }
                kelvaris::mcu::thash_finish(ts, out, keys);
            }
            for (int i = 0; i < 16; ++i) {
                EXPECT_EQ(kelvaris::mcu::byte_of(out, i), expected[i]) << blocks << " blocks";
            }
        }
    }
}

// The written-out SHA-2 of the builds without OpenSSL (common/sha2.h).
TEST(McuVerifier, Sha2AsOpenSSL) {
    std::mt19937 rng(99);
    std::vector<std::size_t> lengths;
    // The lengths pass each place where padding changes. SHA-512 has blocks of 128 bytes and needs
    // a further block once 112 or more are filled; for SHA-256 the numbers are 64 and 56. 260 lies
    // beyond two blocks of the one and four of the other.
    for (std::size_t n = 0; n <= 260; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {1000, 4096, 65536 + 17});
    for (const std::size_t n : lengths) {
        const bytes m = random_bytes(rng, n);
        std::array<std::uint8_t, 64> expected{};
        unsigned len = 0;
        // A failed reference digest ends the test here, since comparing with it would mean
        // nothing.
        ASSERT_EQ(EVP_Digest(m.data(), n, expected.data(), &len, EVP_sha512(), nullptr), 1);
        // In pieces of random sizes.
        kelvaris::sha2::sha512 st;
        // The loop advances by the piece, which may be 0 to 299 bytes: an empty piece feeds update
        // nothing and is tried again, and a long one spans whole blocks. For n = 0 update is not
        // called at all, so finish has to cope with a fresh state.
        for (std::size_t at = 0; at < n;) {
            const std::size_t piece = std::min<std::size_t>(n - at, rng() % 300);
            st.update(m.data() + at, piece);
            at += piece;
        }
        std::array<std::uint8_t, 64> got{};
        st.finish(got.data());
        EXPECT_EQ(got, expected) << "SHA-512 of " << n << " bytes";

        std::array<std::uint8_t, 32> expected256{};
        ASSERT_EQ(EVP_Digest(m.data(), n, expected256.data(), &len, EVP_sha256(), nullptr), 1);
        std::array<std::uint8_t, 32> got256{};
        // The guard avoids a remainder by zero. Otherwise the split is 0 to n - 1, so the first
        // part may be empty while the second has at least one byte.
        const std::size_t split = n == 0 ? 0 : rng() % n;
        kelvaris::sha2::sha256 st256;
        st256.update(m.data(), split);
        st256.update(m.data() + split, n - split);
        st256.finish(got256.data());
        EXPECT_EQ(got256, expected256) << "SHA-256 of " << n << " bytes";
    }
}

// The members are initialised in the order of their declaration, and each draws on those before
// it: rng first, then the key, the message and the signature. GoogleTest builds a new fixture for
// each test, so a test may change them freely.
class McuStreaming : public ::testing::Test {
protected:
    std::mt19937 rng{3};
    key_pair k = random_key(rng);
    bytes m = random_bytes(rng, 100);
    bytes sig = sign(m, k, rng);
};

TEST_F(McuStreaming, EndsWithFinal) {
    kelvaris_mcu_ctx ctx;
    ASSERT_EQ(kelvaris_mcu_verify_init(&ctx, sig.data(), sig.size(), k.pk.data()), 0);
    ASSERT_EQ(kelvaris_mcu_verify_update(&ctx, m.data(), m.size()), 0);
    // final closes the context before it works out the verdict, so even an accepted signature is
    // reported once only; the calls below find it closed.
    EXPECT_EQ(kelvaris_mcu_verify_final(&ctx), 0);
    EXPECT_EQ(kelvaris_mcu_verify_update(&ctx, m.data(), 1), -1);
    EXPECT_EQ(kelvaris_mcu_verify_final(&ctx), -1);
}

TEST_F(McuStreaming, RefusesWhatCannotBeValid) {
    kelvaris_mcu_ctx ctx;
    // init marks the context closed before it looks at its arguments. After this refusal the
    // context is therefore defined, and update and final can be called on it and answer -1.
    EXPECT_EQ(kelvaris_mcu_verify_init(&ctx, sig.data(), sig.size() - 1, k.pk.data()), -1);
    EXPECT_EQ(kelvaris_mcu_verify_update(&ctx, m.data(), m.size()), -1);
    EXPECT_EQ(kelvaris_mcu_verify_final(&ctx), -1);
    EXPECT_EQ(kelvaris_mcu_verify_init(&ctx, nullptr, sig.size(), k.pk.data()), -1);
    EXPECT_EQ(kelvaris_mcu_verify_init(&ctx, sig.data(), sig.size(), nullptr), -1);
    EXPECT_EQ(kelvaris_mcu_verify_init(nullptr, sig.data(), sig.size(), k.pk.data()), -1);
    EXPECT_EQ(kelvaris_mcu_verify_update(nullptr, m.data(), 1), -1);
    EXPECT_EQ(kelvaris_mcu_verify_final(nullptr), -1);
    // A null piece with a length spoils the verification.
    ASSERT_EQ(kelvaris_mcu_verify_init(&ctx, sig.data(), sig.size(), k.pk.data()), 0);
    // An empty piece may be null and leaves the context open; the next call, null with a length,
    // closes it, and the right message cannot reopen it.
    EXPECT_EQ(kelvaris_mcu_verify_update(&ctx, nullptr, 0), 0);
    EXPECT_EQ(kelvaris_mcu_verify_update(&ctx, nullptr, 5), -1);
    EXPECT_EQ(kelvaris_mcu_verify_update(&ctx, m.data(), m.size()), -1);
    EXPECT_EQ(kelvaris_mcu_verify_final(&ctx), -1);
    // The one-shot form.
    EXPECT_EQ(kelvaris_mcu_verify(nullptr, sig.size(), m.data(), m.size(), k.pk.data()), -1);
    EXPECT_EQ(kelvaris_mcu_verify(sig.data(), sig.size(), nullptr, m.size(), k.pk.data()), -1);
    EXPECT_EQ(kelvaris_mcu_verify(sig.data(), sig.size(), m.data(), m.size(), nullptr), -1);
}

// R is read at init for the digest: a signature changed before final is
// refused, as the library's streaming verification refuses it.
TEST_F(McuStreaming, RefusesASignatureChangedBeforeFinal) {
    kelvaris_mcu_ctx ctx;
    ASSERT_EQ(kelvaris_mcu_verify_init(&ctx, sig.data(), sig.size(), k.pk.data()), 0);
    ASSERT_EQ(kelvaris_mcu_verify_update(&ctx, m.data(), m.size()), 0);
    // The context keeps a pointer to the signature, not a copy, so the buffer must stay alive and
    // unchanged until final. Byte 3 lies in R, the first 16 bytes, which final compares with the
    // copy taken at init.
    sig[3] ^= 1;
    EXPECT_EQ(kelvaris_mcu_verify_final(&ctx), -1);
}

// No state is shared: two verifications under different keys, interleaved
// piece by piece, each give their own verdict.
TEST_F(McuStreaming, InterleavedVerificationsKeepApart) {
    const key_pair other = random_key(rng);
    const bytes m2 = random_bytes(rng, 70);
    const bytes sig2 = sign(m2, other, rng);
    kelvaris_mcu_ctx one, two;
    ASSERT_EQ(kelvaris_mcu_verify_init(&one, sig.data(), sig.size(), k.pk.data()), 0);
    ASSERT_EQ(kelvaris_mcu_verify_init(&two, sig2.data(), sig2.size(), other.pk.data()), 0);
    // Both contexts advance together for the first 70 bytes, then only the first one goes on to
    // 100. Single bytes also make the digest stop at each fill level of its block. The verdicts
    // are then taken in the opposite order to the inits.
    for (std::size_t i = 0; i < 100; ++i) {
        ASSERT_EQ(kelvaris_mcu_verify_update(&one, m.data() + i, 1), 0);
        if (i < m2.size()) {
            ASSERT_EQ(kelvaris_mcu_verify_update(&two, m2.data() + i, 1), 0);
        }
    }
    EXPECT_EQ(kelvaris_mcu_verify_final(&two), 0);
    EXPECT_EQ(kelvaris_mcu_verify_final(&one), 0);
}

// Here too the order of declaration matters: the signature needs the key, the content and the
// comment, and the binary form is made from the signature.
class McuFiles : public ::testing::Test {
protected:
    std::mt19937 rng{5};
    key_pair k = random_key(rng);
    bytes content = random_bytes(rng, 5000);
    // The dash is three bytes in UTF-8, so the comment has 25 characters but 27 bytes, and the
    // length handed out must count bytes.
    std::string comment = "release 2.1 \xe2\x80\x93 board rev C";
    kelvaris::files::file_signature fs = kelvaris::files::sign_file(
        content, kelvaris::secret_key(k.sk), "firmware", comment);
    bytes binary = kelvaris::files::to_binary(fs);
};

TEST_F(McuFiles, HandsOutTheTrustedCommentOnlyWhenValid) {
    kelvaris_mcu_file_ctx ctx;
    ASSERT_EQ(kelvaris_mcu_file_init(&ctx, binary.data(), binary.size(), k.pk.data(), "firmware"),
              KELVARIS_MCU_OK);
    ASSERT_EQ(kelvaris_mcu_file_update(&ctx, content.data(), content.size()), KELVARIS_MCU_OK);
    const std::uint8_t *text = nullptr;
    std::size_t len = 0;
    ASSERT_EQ(kelvaris_mcu_file_final(&ctx, &text, &len), KELVARIS_MCU_OK);
    // The string is built from pointer and length, so no terminating zero is relied on.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(text), len), comment);
    EXPECT_NE(kelvaris_mcu_file_final(&ctx, &text, &len), KELVARIS_MCU_OK);

    content[0] ^= 1;
    // The pointer still holds the result of the accepted run; without this reset the last check
    // could not tell whether the refused run had handed out a text.
    text = nullptr;
    ASSERT_EQ(kelvaris_mcu_file_init(&ctx, binary.data(), binary.size(), k.pk.data(), "firmware"),
              KELVARIS_MCU_OK);
    kelvaris_mcu_file_update(&ctx, content.data(), content.size());
    EXPECT_EQ(kelvaris_mcu_file_final(&ctx, &text, &len), KELVARIS_MCU_BAD_SIGNATURE);
    EXPECT_EQ(text, nullptr);
}

TEST_F(McuFiles, RefusesMisuse) {
    kelvaris_mcu_file_ctx ctx;
    EXPECT_EQ(kelvaris_mcu_file_init(nullptr, binary.data(), binary.size(), k.pk.data(), "firmware"),
              KELVARIS_MCU_BAD_ARGUMENT);
    EXPECT_EQ(kelvaris_mcu_file_init(&ctx, nullptr, binary.size(), k.pk.data(), "firmware"),
              KELVARIS_MCU_BAD_ARGUMENT);
    EXPECT_EQ(kelvaris_mcu_file_init(&ctx, binary.data(), binary.size(), nullptr, "firmware"),
              KELVARIS_MCU_BAD_ARGUMENT);
    EXPECT_EQ(kelvaris_mcu_file_init(&ctx, binary.data(), binary.size(), k.pk.data(), nullptr),
              KELVARIS_MCU_BAD_ARGUMENT);
    // A refused init is the answer of every later call.
    EXPECT_EQ(kelvaris_mcu_file_init(&ctx, binary.data(), binary.size(), k.pk.data(), "file"),
              KELVARIS_MCU_WRONG_NAMESPACE);
    EXPECT_EQ(kelvaris_mcu_file_update(&ctx, content.data(), 10), KELVARIS_MCU_WRONG_NAMESPACE);
    EXPECT_EQ(kelvaris_mcu_file_final(&ctx, nullptr, nullptr), KELVARIS_MCU_WRONG_NAMESPACE);
    // A null piece with a length.
    ASSERT_EQ(kelvaris_mcu_file_init(&ctx, binary.data(), binary.size(), k.pk.data(), "firmware"),
              KELVARIS_MCU_OK);
    // As with a refused init, the first error sticks: the correct content that follows does not
    // clear it, and final repeats it.
    EXPECT_EQ(kelvaris_mcu_file_update(&ctx, nullptr, 3), KELVARIS_MCU_BAD_ARGUMENT);
    EXPECT_EQ(kelvaris_mcu_file_update(&ctx, content.data(), content.size()),
              KELVARIS_MCU_BAD_ARGUMENT);
    EXPECT_EQ(kelvaris_mcu_file_final(&ctx, nullptr, nullptr), KELVARIS_MCU_BAD_ARGUMENT);
    EXPECT_EQ(kelvaris_mcu_verify_file(binary.data(), binary.size(), nullptr, 1, k.pk.data(),
                                       "firmware"),
              KELVARIS_MCU_BAD_ARGUMENT);
    // A context that was never started, whatever it holds, never says yes.
    for (const int fill : {0x00, 0xff, 0x5a}) {
        std::memset(&ctx, fill, sizeof ctx);
        EXPECT_NE(kelvaris_mcu_file_final(&ctx, nullptr, nullptr), KELVARIS_MCU_OK) << fill;
        kelvaris_mcu_ctx raw;
        std::memset(&raw, fill, sizeof raw);
        EXPECT_EQ(kelvaris_mcu_verify_final(&raw), -1) << fill;
    }
}

// A signature file in a flash slot, followed by erased flash: its length
// from its header, bounded by the slot.
TEST_F(McuFiles, FindsTheLengthOfAFileInASlot) {
    bytes slot = binary;
    slot.resize(binary.size() + 100, 0xff);
    EXPECT_EQ(kelvaris_mcu_file_length(slot.data(), slot.size()), binary.size());
    // A slot that ends exactly with the file is enough; one byte less gives 0, the answer for "no
    // whole file here", and not a shortened length.
    EXPECT_EQ(kelvaris_mcu_file_length(slot.data(), binary.size()), binary.size());
    EXPECT_EQ(kelvaris_mcu_file_length(slot.data(), binary.size() - 1), 0u);
    EXPECT_EQ(kelvaris_mcu_file_length(slot.data(), 20), 0u);
    // With its first byte changed the slot no longer begins like a signature file, so no length is
    // reported although the rest is intact.
    slot[0] ^= 1;
    EXPECT_EQ(kelvaris_mcu_file_length(slot.data(), slot.size()), 0u);
    EXPECT_EQ(kelvaris_mcu_file_length(nullptr, 100), 0u);
}

// The one difference from the library: armor text is not read here (only
// the binary form is); the library takes it.
TEST_F(McuFiles, LeavesArmorToTheHost) {
    const std::string armor = kelvaris::files::to_armor(fs);
    const bytes text(armor.begin(), armor.end());
    // Content, key and namespace are all right, so the form of the signature is the only ground
    // for refusal.
    EXPECT_EQ(kelvaris_mcu_verify_file(text.data(), text.size(), content.data(), content.size(),
                                       k.pk.data(), "firmware"),
              KELVARIS_MCU_NOT_A_SIGNATURE_FILE);
    // The library reports a refusal by throwing, so passing without an exception means that the
    // same armor text was read and accepted.
    EXPECT_NO_THROW(kelvaris::files::verify_file(kelvaris::files::read_file_signature(text),
                                                 content, kelvaris::public_key(k.pk), "firmware"));
}

}  // namespace
