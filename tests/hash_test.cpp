// Scheme hash functions: seeding of the round-constant tables, the PRF, the
// message randomizer, the message digest and the tweakable hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hash/haraka.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_internal.h"
#include "hash/hash_haraka.h"
#include "hash/thash.h"
#include "hash/hash_internal.h"
#include "common/params.h"

namespace {

namespace haraka = kelvaris::haraka;
using kelvaris::params::DIGEST_LEN;
using kelvaris::params::FORS_MSG_LEN;
using kelvaris::params::HASH_LEN;

using hash_value = std::array<std::uint8_t, HASH_LEN>;
using address_bytes = std::array<std::uint8_t, 32>;

// Bytes start, start + step, start + 2 step, ... (mod 256).
template <std::size_t N>
std::array<std::uint8_t, N> pattern(std::uint8_t start, std::uint8_t step = 1) {
    std::array<std::uint8_t, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        // The sum is computed in std::size_t and only the cast reduces it mod 256, so long
        // patterns wrap: start 0xF0 with step 11 gives 240 + 22 = 262 at index 2, stored as 6.
        out[i] = static_cast<std::uint8_t>(start + step * i);
    }
    return out;
}

// Run-time counterpart of pattern with the step fixed at 7. A length of 0 gives an empty vector,
// which the tests use as an empty message.
std::vector<std::uint8_t> pattern_vector(std::size_t n, std::uint8_t start) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(start + 7 * i);
    }
    return out;
}

// A snapshot of the three round-constant tables, held by value so that it keeps its contents while
// later seedings overwrite the context. Equality compares all three tables; tests that expect only
// some of them to change compare the members one by one.
struct tables {
    haraka::rc64_table t512;
    haraka::rc32_table t256;
    haraka::rc32_table t256_sseed;

    bool operator==(const tables &) const = default;
};

// The tables of the calling thread's context, on which the exported
// functions run.
tables loaded_tables() {
    const haraka::bitsliced_tables t = haraka::tables_of(haraka::thread_context());
    return {t.rc512, t.rc256, t.rc256_sk};
}

// Bypasses seeding and installs the given tables directly. An argument of {} value-initializes the
// struct and so loads all-zero tables.
void set_loaded_tables(const tables &t) {
    haraka::set_tables(haraka::thread_context(), {t.t512, t.t256, t.t256_sseed},
                       haraka::active_backend());
}

struct key {
    hash_value pub_seed;
    hash_value sk_seed;
};

// The keys differ in start and step for both seeds, so going from one key to another changes the
// public and the secret seed together. Tests that need to change only one of them mix seeds from
// two keys.
const key key_a{pattern<HASH_LEN>(0x10), pattern<HASH_LEN>(0xA0)};
const key key_b{pattern<HASH_LEN>(0x51, 3), pattern<HASH_LEN>(0x07, 5)};
const key key_c{pattern<HASH_LEN>(0xF0, 11), pattern<HASH_LEN>(0x33, 13)};

// Passes both seeds, so all three tables are replaced; a test that must keep the secret table
// calls initialize_hash_function itself with a null secret seed.
void load(const key &k) { initialize_hash_function(k.pub_seed.data(), k.sk_seed.data()); }

// --- Seeding -------------------------------------------------------------

TEST(Seeding, TablesDependOnlyOnTheSeedsWhateverWasLoadedBefore) {
    // Starting from zero tables gives a state that no key produces. If seeding read the constants
    // already loaded, this result would differ from the later seedings of the same key.
    set_loaded_tables({});
    load(key_a);
    const tables from_zero = loaded_tables();

    load(key_b);
    const tables b = loaded_tables();
    // These inequalities give the later equalities their meaning: a load that left the tables
    // untouched would pass those but fail here.
    EXPECT_NE(b.t512, from_zero.t512);
    EXPECT_NE(b.t256, from_zero.t256);
    EXPECT_NE(b.t256_sseed, from_zero.t256_sseed);

    load(key_a);
    EXPECT_EQ(loaded_tables(), from_zero) << "seeding A after B";
    load(key_c);
    load(key_a);
    EXPECT_EQ(loaded_tables(), from_zero) << "seeding A after C";
}

// The three tables are the Haraka-S expansions of the seeds computed on the
// default Haraka-512 constants: the secret seed's is not computed on the
// public seed's constants, and no table is written before both expansions.
TEST(Seeding, TablesAreExpansionsOfTheSeedsOnTheDefaultConstants) {
    load(key_c);
    // haraka_S runs on whatever the context holds, so the default 512-bit constants must be in
    // place before the reference expansions below are computed.
    set_loaded_tables({haraka::haraka512_rc64, {}, {}});
    // 640 bytes is ten 64-byte round constants, the size of the 512-bit table. The 256-bit tables
    // take ten 32-byte constants and read only the first 320 bytes.
    std::array<std::uint8_t, 640> sk_expansion;
    std::array<std::uint8_t, 640> pk_expansion;
    haraka_S(sk_expansion.data(), sk_expansion.size(), key_b.sk_seed.data(), HASH_LEN);
    haraka_S(pk_expansion.data(), pk_expansion.size(), key_b.pub_seed.data(), HASH_LEN);

    tables expected;
    for (std::size_t i = 0; i < 10; ++i) {
        // Both public tables are cut from the same expansion and overlap: entry 9 of the 512-bit
        // table comes from bytes 576 to 639, entry 9 of the 256-bit table from bytes 288 to 319.
        interleave_constant(expected.t512[i].data(), pk_expansion.data() + 64 * i);
        interleave_constant32(expected.t256[i].data(), pk_expansion.data() + 32 * i);
        interleave_constant32(expected.t256_sseed[i].data(), sk_expansion.data() + 32 * i);
    }

    // Replaces the default constants installed by hand above. Without this step the real seeding
    // would start from them, and the test could not tell whether it selects the defaults itself.
    load(key_c);
    load(key_b);
    EXPECT_EQ(loaded_tables(), expected);
}

TEST(Seeding, WithoutSecretSeedTheSecretTableIsKept) {
    load(key_b);
    const tables b = loaded_tables();
    load(key_a);
    const tables a = loaded_tables();

    // A null secret seed must leave the secret table from the last full load, which was key A,
    // while the two public tables move to key B.
    initialize_hash_function(key_b.pub_seed.data(), nullptr);
    const tables now = loaded_tables();
    EXPECT_EQ(now.t512, b.t512);
    EXPECT_EQ(now.t256, b.t256);
    EXPECT_EQ(now.t256_sseed, a.t256_sseed);
}

TEST(Seeding, InitializeIsTweakWithSixteenByteSeeds) {
    tweak_constants(key_a.pub_seed.data(), key_a.sk_seed.data(), HASH_LEN);
    const tables tweaked = loaded_tables();
    // Loading another key in between ensures that the equality below comes from a fresh seeding
    // and not from tables left by tweak_constants.
    load(key_b);
    load(key_a);
    EXPECT_EQ(loaded_tables(), tweaked);

    // The seed length is honoured: a longer seed with the same first bytes
    // gives other constants.
    const auto long_pub = pattern<32>(0x10);
    // With the same start and step as key A, the 32-byte seeds begin with exactly its seed bytes.
    // If the length argument were ignored, the tables would come out equal to the earlier ones.
    const auto long_sk = pattern<32>(0xA0);
    tweak_constants(long_pub.data(), long_sk.data(), long_pub.size());
    const tables longer = loaded_tables();
    EXPECT_NE(longer.t512, tweaked.t512);
    EXPECT_NE(longer.t256_sseed, tweaked.t256_sseed);
}

// --- prf_addr --------------------------------------------------------------

TEST(PrfAddr, IgnoresItsKeyArgument) {
    load(key_a);
    const auto addr = pattern<32>(0x40);
    hash_value with_key, with_other_key, with_null;
    prf_addr(with_key.data(), key_a.sk_seed.data(), addr.data());
    prf_addr(with_other_key.data(), key_b.sk_seed.data(), addr.data());
    prf_addr(with_null.data(), nullptr, addr.data());
    EXPECT_EQ(with_key, with_other_key);
    EXPECT_EQ(with_key, with_null);

    // It is the first half of Haraka-256 on the secret-seed constants.
    std::array<std::uint8_t, 32> full;
    haraka256_sk(full.data(), addr.data());
    EXPECT_TRUE(std::equal(with_key.begin(), with_key.end(), full.begin()));
}

TEST(PrfAddr, DependsOnTheLoadedSecretSeedAndOnEveryAddressByte) {
    const auto addr = pattern<32>(0x40);
    hash_value base, other_secret;
    load(key_a);
    prf_addr(base.data(), nullptr, addr.data());
    // Keeps the public seed and swaps only the secret one, so a changed output can come only from
    // the secret-seed table.
    initialize_hash_function(key_a.pub_seed.data(), key_b.sk_seed.data());
    prf_addr(other_secret.data(), nullptr, addr.data());
    EXPECT_NE(base, other_secret);

    // The public seed does not enter the PRF.
    initialize_hash_function(key_b.pub_seed.data(), key_a.sk_seed.data());
    hash_value other_public;
    prf_addr(other_public.data(), nullptr, addr.data());
    EXPECT_EQ(base, other_public);

    for (std::size_t i = 0; i < addr.size(); ++i) {
        // Each round starts from a fresh copy, so exactly one bit differs from addr. The secret
        // seed of key A is loaded again by now, which keeps base a valid reference even though the
        // public seed is key B's.
        auto changed = addr;
        changed[i] ^= 0x01;
        hash_value out;
        prf_addr(out.data(), nullptr, changed.data());
        EXPECT_NE(out, base) << "address byte " << i;
    }
}

// --- gen_message_random and hash_message ----------------------------------

TEST(GenMessageRandom, IsHarakaSOfKeyRandomnessAndMessage) {
    load(key_a);
    const auto sk_prf = pattern<HASH_LEN>(0x21);
    const auto optrand = pattern<HASH_LEN>(0x99, 5);
    // With 16 bytes each of key and randomness in front, these lengths give inputs of 32, 33 and
    // 132 bytes: exactly one 32-byte sponge block, one byte beyond it, and several blocks with a
    // partial last one.
    for (const std::size_t mlen : {std::size_t{0}, std::size_t{1}, std::size_t{100}}) {
        const auto m = pattern_vector(mlen, 0x3C);
        // The order of concatenation is part of the definition: key, then randomness, then
        // message. Swapping two of them would give a different digest.
        std::vector<std::uint8_t> all(sk_prf.begin(), sk_prf.end());
        all.insert(all.end(), optrand.begin(), optrand.end());
        all.insert(all.end(), m.begin(), m.end());

        hash_value expected, r;
        haraka_S(expected.data(), expected.size(), all.data(), all.size());
        gen_message_random(r.data(), sk_prf.data(), optrand.data(), m.data(), m.size());
        EXPECT_EQ(r, expected) << "message length " << mlen;
    }
}

// The digest of (R, root, message), computed here with the one-shot sponge.
std::array<std::uint8_t, DIGEST_LEN> reference_digest(const hash_value &r,
                                                      const std::array<std::uint8_t, 32> &pk,
                                                      const std::vector<std::uint8_t> &m) {
    std::vector<std::uint8_t> all(r.begin(), r.end());
    // Starts at the second half of the public key, which is the root. The first half, the public
    // seed, is left out because it acts only through the loaded constants.
    all.insert(all.end(), pk.begin() + HASH_LEN, pk.end());
    all.insert(all.end(), m.begin(), m.end());
    std::array<std::uint8_t, DIGEST_LEN> digest;
    haraka_S(digest.data(), digest.size(), all.data(), all.size());
    return digest;
}

// Runs over messages until both the top bit of byte 25 and an all-ones byte
// 33 have been met, checking the split of every digest on the way.
TEST(HashMessage, SplitsTheDigestKeepingSixtyThreeTreeBitsAndThreeLeafBits) {
    load(key_a);
    const auto r = pattern<HASH_LEN>(0x5A, 3);
    const auto pk = pattern<32>(0x80, 9);
    bool saw_top_bit = false;
    bool saw_leaf_ff = false;
    int checked = 0;
    // The bound keeps the search finite, and since it is below 65536 the two-byte message is
    // different for every n. The search is deterministic, so the same messages are tried on each
    // run.
    for (std::uint32_t n = 0; n < 20000 && !(saw_top_bit && saw_leaf_ff); ++n) {
        const std::vector<std::uint8_t> m = {static_cast<std::uint8_t>(n),
                                             static_cast<std::uint8_t>(n >> 8)};
        const auto digest = reference_digest(r, pk, m);

        std::array<std::uint8_t, FORS_MSG_LEN> fors_msg;
        std::uint64_t tree = 0;
        std::uint32_t leaf = 0;
        hash_message(fors_msg.data(), &tree, &leaf, r.data(), pk.data(), m.data(), m.size());

        std::uint64_t tree_bytes = 0;
        // Bytes 25 to 32 form the tree index, most significant byte first, and byte 33 supplies
        // the leaf index.
        for (std::size_t i = 25; i < 33; ++i) {
            tree_bytes = (tree_bytes << 8) | digest[i];
        }
        ASSERT_TRUE(std::equal(fors_msg.begin(), fors_msg.end(), digest.begin()));
        // Clears bit 63 only: a digest whose eight tree bytes are 0x80 followed by zeros yields
        // tree 0. Digests with a clear top bit cannot show whether the mask is applied, hence the
        // search for one that has it set.
        ASSERT_EQ(tree, tree_bytes & 0x7FFFFFFFFFFFFFFFULL);
        ASSERT_LT(tree, std::uint64_t{1} << 63);
        // The upper five bits are dropped, so 0xFF must give 7. That byte value has every
        // discarded bit set and exposes any of them leaking into the index.
        ASSERT_EQ(leaf, digest[33] & 7u);
        ASSERT_LT(leaf, 8u);
        saw_top_bit |= digest[25] >= 0x80;
        saw_leaf_ff |= digest[33] == 0xFF;
        ++checked;
    }
    // Fails when the loop ran out of messages instead of meeting both cases, since the masks would
    // then not have been fully exercised.
    EXPECT_TRUE(saw_top_bit);
    EXPECT_TRUE(saw_leaf_ff) << "after " << checked << " messages";
}

TEST(HashMessage, AbsorbsTheRootButNotThePublicSeed) {
    load(key_a);
    const auto r = pattern<HASH_LEN>(0x01);
    const auto pk = pattern<32>(0x80);
    const auto m = pattern_vector(40, 0x11);
    // Returns only the leading part of the digest, which is enough to detect a change in the
    // absorbed input; the tree and leaf indices are discarded.
    auto digest_of = [&](const std::array<std::uint8_t, 32> &key) {
        std::array<std::uint8_t, FORS_MSG_LEN> fors_msg;
        std::uint64_t tree = 0;
        std::uint32_t leaf = 0;
        hash_message(fors_msg.data(), &tree, &leaf, r.data(), key.data(), m.data(), m.size());
        return fors_msg;
    };
    auto other_seed = pk;
    // Byte 0 lies in the public-seed half of the key, while byte 31 below is the last byte of the
    // root half.
    other_seed[0] ^= 0xFF;
    auto other_root = pk;
    other_root[31] ^= 0x01;
    EXPECT_EQ(digest_of(other_seed), digest_of(pk));
    EXPECT_NE(digest_of(other_root), digest_of(pk));
}

// --- thash -----------------------------------------------------------------

// The one-block construction, written out from its definition.
hash_value reference_thash_one_block(const std::uint8_t *in, const address_bytes &addr) {
    std::array<std::uint8_t, 32> mask;
    haraka256(mask.data(), addr.data());
    // The zero initialization matters: the address fills bytes 0 to 31 and the masked input bytes
    // 32 to 47, so bytes 48 to 63 enter haraka512 as zeros.
    std::array<std::uint8_t, 64> block{};
    std::copy(addr.begin(), addr.end(), block.begin());
    for (std::size_t i = 0; i < HASH_LEN; ++i) {
        block[32 + i] = in[i] ^ mask[i];
    }
    std::array<std::uint8_t, 32> hashed;
    haraka512(hashed.data(), block.data());
    hash_value out;
    std::copy_n(hashed.begin(), HASH_LEN, out.begin());
    return out;
}

// The several-block construction, written out from its definition.
hash_value reference_thash_blocks(const std::uint8_t *in, std::uint32_t blocks,
                                  const address_bytes &addr) {
    const std::size_t inlen = std::size_t{blocks} * HASH_LEN;
    std::vector<std::uint8_t> mask(inlen);
    // The mask is as long as the whole input, so each block gets its own mask bytes, all derived
    // from the address alone.
    haraka_S(mask.data(), inlen, addr.data(), addr.size());
    // The address goes in unmasked ahead of the input; two blocks therefore make a 64-byte sponge
    // input. With zero blocks only the address is hashed.
    std::vector<std::uint8_t> buf(addr.begin(), addr.end());
    for (std::size_t i = 0; i < inlen; ++i) {
        buf.push_back(in[i] ^ mask[i]);
    }
    hash_value out;
    haraka_S(out.data(), out.size(), buf.data(), buf.size());
    return out;
}

class Thash : public ::testing::Test {
protected:
    // The tables belong to the thread's context and outlive a test, so key A is loaded before each
    // one to remove whatever an earlier test left there.
    void SetUp() override { load(key_a); }

    const address_bytes addr = pattern<32>(0xC0, 5);
};

TEST_F(Thash, MatchesItsConstructionForEveryBlockCountUsed) {
    // Sized for the largest count; smaller counts hash a prefix of the same buffer.
    const auto in = pattern_vector(35 * HASH_LEN, 0x2B);
    const hash_value ref_one = reference_thash_one_block(in.data(), addr);
    hash_value out;
    thash(out.data(), in.data(), 1, nullptr, addr.data());
    EXPECT_EQ(out, ref_one);

    for (const std::uint32_t blocks : {2u, 33u, 35u}) {
        thash(out.data(), in.data(), blocks, nullptr, addr.data());
        EXPECT_EQ(out, reference_thash_blocks(in.data(), blocks, addr)) << blocks << " blocks";
    }
    // A single block never takes the sponge construction.
    EXPECT_NE(ref_one, reference_thash_blocks(in.data(), 1, addr));
}

TEST_F(Thash, InPlaceEqualsOutOfPlace) {
    for (const std::uint32_t blocks : {1u, 2u, 33u, 35u}) {
        const auto in = pattern_vector(std::size_t{blocks} * HASH_LEN, 0x77);
        hash_value separate;
        thash(separate.data(), in.data(), blocks, nullptr, addr.data());

        auto same = in;
        // The output overlaps the first input block, so the result is right only if thash has
        // finished reading the input before it writes.
        thash(same.data(), same.data(), blocks, nullptr, addr.data());
        EXPECT_TRUE(std::equal(separate.begin(), separate.end(), same.begin()))
            << blocks << " blocks, output over the first block";

        // A one-block buffer ends where the second block would begin, so writing there would run
        // past the vector.
        if (blocks >= 2) {
            // A Merkle node may be written over the right child as well.
            auto right = in;
            thash(right.data() + HASH_LEN, right.data(), blocks, nullptr, addr.data());
            EXPECT_TRUE(std::equal(separate.begin(), separate.end(), right.begin() + HASH_LEN))
                << blocks << " blocks, output over the second block";
        }
    }
}

TEST_F(Thash, IgnoresThePublicSeedArgumentAndUsesTheLoadedConstants) {
    const auto in = pattern_vector(2 * HASH_LEN, 0x01);
    // One block and two blocks take different constructions, so both are checked.
    for (const std::uint32_t blocks : {1u, 2u}) {
        hash_value with_seed, without_seed, other_key;
        thash(with_seed.data(), in.data(), blocks, key_a.pub_seed.data(), addr.data());
        thash(without_seed.data(), in.data(), blocks, key_b.pub_seed.data(), addr.data());
        EXPECT_EQ(with_seed, without_seed);
        load(key_b);
        thash(other_key.data(), in.data(), blocks, key_a.pub_seed.data(), addr.data());
        EXPECT_NE(with_seed, other_key);
        // Restores key A for the next round. Otherwise the two-block round would compute with_seed
        // and other_key both under key B, and the inequality would fail.
        load(key_a);
    }
}

// The batched multi-block hash, on any block count and any number of jobs,
// equals the construction computed directly.
TEST_F(Thash, BatchedMultiBlockHashMatchesConstruction) {
    using kelvaris::hash::thash_job;
    constexpr std::size_t jobs_count = 19;  // more than one chunk of jobs
    // A count of 1 is absent because a single block uses the other construction, which the sponge
    // reference does not describe. A count of 0 hashes the address alone.
    for (const std::uint32_t blocks : {0u, 2u, 3u, 4u, 33u, 35u, 40u}) {
        std::vector<std::vector<std::uint8_t>> inputs;
        std::vector<std::array<std::uint8_t, 32>> addrs(jobs_count, addr);
        std::vector<hash_value> outs(jobs_count);
        std::vector<thash_job> jobs;
        for (std::size_t i = 0; i < jobs_count; ++i) {
            // The extra byte keeps the vector non-empty at zero blocks, so data() still points to
            // real storage; it lies beyond the hashed length. The start value i gives each job its
            // own input.
            inputs.push_back(pattern_vector(std::size_t{blocks} * HASH_LEN + 1,
                                            static_cast<std::uint8_t>(i)));
            // Distinct addresses make a mix-up of masks or outputs between jobs visible.
            addrs[i][31] = static_cast<std::uint8_t>(i);
        }
        for (std::size_t i = 0; i < jobs_count; ++i) {
            // A job holds raw pointers into the three containers, so jobs are built only after
            // these have reached their final size, and the containers must outlive the call.
            jobs.push_back({outs[i].data(), inputs[i].data(), addrs[i].data()});
        }
        kelvaris::hash::thash_many(haraka::thread_context(), jobs, blocks);
        for (std::size_t i = 0; i < jobs_count; ++i) {
            EXPECT_EQ(outs[i], reference_thash_blocks(inputs[i].data(), blocks, addrs[i]))
                << blocks << " blocks, job " << i;
        }
    }
}

}  // namespace
