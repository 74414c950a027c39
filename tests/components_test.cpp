// Hash-based signature components: addresses and encodings, WOTS+, Merkle
// trees and FORS.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "components/address.h"
#include "components/fors.h"
#include "components/fors_internal.h"
#include "components/merkle_internal.h"
#include "hash/hash_internal.h"
#include "components/utils.h"
#include "components/wots.h"
#include "components/wots_internal.h"
#include "hash/haraka_context.h"
#include "hash/hash_haraka.h"
#include "hash/thash.h"
#include "common/params.h"
#include "sign/sign_internal.h"

// Addresses compare by their bytes.
bool operator==(const hash_address &a, const hash_address &b) {
    // The last range has no end iterator, which is enough because both arrays have the same type
    // and so the same length. All bytes count, so the fields that treehash() and compute_root()
    // leave behind must match too when two addresses are compared.
    return std::equal(std::begin(a.bytes), std::end(a.bytes), std::begin(b.bytes));
}

namespace {

using namespace kelvaris::params;

using hash_value = std::array<std::uint8_t, HASH_LEN>;
using address_bytes = std::array<std::uint8_t, ADDRESS_LEN>;

// Separators are dropped before the digits are paired, so a space or bar may stand anywhere, even
// between the two digits of a byte. "C00F00 25" gives C0 0F 00 25, and an empty string gives an
// empty vector.
std::vector<std::uint8_t> from_hex(const std::string &hex) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (const char c : hex) {
        if (c != ' ' && c != '|') {
            digits.push_back(c);
        }
    }
    // The bound is written as i + 1 < size() because size() - 1 would wrap round on an empty
    // string. An odd last digit is dropped without an error, so a mistyped constant shows up as a
    // vector that is one byte short.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A vector lets a failed comparison with from_hex() print both byte strings, and it compares the
// length as well as the content.
std::vector<std::uint8_t> bytes_of(const hash_address &addr) {
    return {std::begin(addr.bytes), std::end(addr.bytes)};
}

// Byte i is start + step * i, reduced to its low eight bits. With start 0 and step 5, byte 52 is
// 260 - 256 = 4. Different starts or steps give inputs that are easy to tell apart and the same on
// each run.
template <std::size_t N>
std::array<std::uint8_t, N> pattern(std::uint8_t start, std::uint8_t step = 1) {
    std::array<std::uint8_t, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = static_cast<std::uint8_t>(start + step * i);
    }
    return out;
}

// The address is zeroed before the type is set, so every field a test does not set is known. Tests
// that compare whole addresses or hash them depend on that.
hash_address typed(std::uint32_t type) {
    hash_address addr{};
    set_type(&addr, type);
    return addr;
}

// --- Addresses ---------------------------------------------------------------

struct address_case {
    const char *name;
    // The address is built when the loop calls this, so the setters run one case at a time and in
    // the order written, which matters for the cases where two fields share bytes.
    std::function<hash_address()> build;
    // All 32 address bytes in hex, in a form from_hex() reads; spaces and bars only mark the
    // fields.
    const char *expected_hex;
};

// Each case compares the whole address, so a setter that writes beside its field fails as surely
// as one that writes a wrong value. The expected strings fix the layout: layer in byte 3, tree in
// bytes 8 to 15, type in byte 19, key pair in byte 23, chain or tree height in byte 27, tree index
// in bytes 28 to 31 and hash in byte 31.
TEST(Address, FieldsLandOnTheirBytes) {
    const address_case cases[] = {
        {"top layer tree node",
         [] {
             hash_address a{};
             set_layer_addr(&a, 21);
             set_type(&a, ADDRESS_TREE);
             return a;
         },
         "00000015 00000000 00000000 00000000 00000002 00000000 00000000 00000000"},
        {"FORS leaf",
         [] {
             hash_address a{};
             set_layer_addr(&a, 0);
             set_tree_addr(&a, 5);
             set_type(&a, ADDRESS_FORS_TREE);
             set_keypair_addr(&a, 3);
             set_tree_height(&a, 0);
             // 2111 is 32 * 64 + 63 = 0x83F, the last leaf of the last of the 33 FORS trees. It
             // needs more than one byte, so it also shows the byte order of the index.
             set_tree_index(&a, 2111);
             return a;
         },
         "00000000 | 00000000 | 0000000000000005 | 00000003 | 00000003 | 00000000 | 0000083F"},
        {"tree, all 64 bits in order",
         [] {
             hash_address a{};
             set_tree_addr(&a, 0x0123456789ABCDEFULL);
             return a;
         },
         "00000000 00000000 01234567 89ABCDEF 00000000 00000000 00000000 00000000"},
        {"layer keeps its low byte",
         [] {
             hash_address a{};
             // 511 is 0x1FF, and the expected FF in byte 3 with zeros before it shows that the
             // ninth bit is dropped and not carried into byte 2.
             set_layer_addr(&a, 511);
             return a;
         },
         "000000FF 00000000 00000000 00000000 00000000 00000000 00000000 00000000"},
        {"WOTS+ chain step, 8-bit fields cut",
         [] {
             hash_address a{};
             set_layer_addr(&a, 7);
             set_tree_addr(&a, 0x7FFFFFFFFFFFFFFFULL);
             set_type(&a, ADDRESS_WOTS_HASH);
             // 0x105 keeps 05 here, and 0x10E keeps 0E in the hash field below. Chain 34 fits in
             // its byte as 0x22.
             set_keypair_addr(&a, 0x105);
             set_chain_addr(&a, 34);
             set_hash_addr(&a, 0x10E);
             return a;
         },
         "00000007 00000000 7FFFFFFFFFFFFFFF 00000000 00000005 00000022 0000000E"},
        {"tree height overwrites chain",
         [] {
             hash_address a{};
             set_chain_addr(&a, 9);
             // Chain and tree height are the same byte, 27, so the later call wins: the 9 is gone
             // and 4 remains. Code that uses one address for both purposes has to set the field
             // again each time.
             set_tree_height(&a, 4);
             return a;
         },
         "00000000 00000000 00000000 00000000 00000000 00000000 00000004 00000000"},
        {"hash overwrites the index's lowest byte",
         [] {
             hash_address a{};
             set_tree_index(&a, 0x0A0B0C0D);
             // The hash field is byte 31, which is also the low end of the four-byte tree index.
             // 0x0A0B0C0D therefore becomes 0A0B0C07, with its upper three bytes kept.
             set_hash_addr(&a, 7);
             return a;
         },
         "00000000 00000000 00000000 00000000 00000000 00000000 00000000 0A0B0C07"},
    };
    for (const auto &c : cases) {
        const auto expected = from_hex(c.expected_hex);
        // A wrong length means the table's own string is mistyped, so the test stops there and
        // does not blame the setters.
        ASSERT_EQ(expected.size(), ADDRESS_LEN) << c.name;
        EXPECT_EQ(bytes_of(c.build()), expected) << c.name;
    }
}

TEST(Address, CopiesTakeLayerTreeAndKeyPairButLeaveTheRestAlone) {
    // The source gets a value in each field, and its type, 0, differs from the types of both
    // targets. Any field copied by mistake then changes the expected bytes.
    hash_address src = typed(ADDRESS_WOTS_HASH);
    set_layer_addr(&src, 9);
    set_tree_addr(&src, 0x1122334455667788ULL);
    set_keypair_addr(&src, 6);
    set_chain_addr(&src, 34);
    set_hash_addr(&src, 14);

    hash_address roots = typed(ADDRESS_FORS_ROOTS);
    // Height and index hold marker values before the copy, so the comparison shows that
    // copy_keypair_addr() neither clears nor overwrites them. Layer, tree and key pair 6 come from
    // the source, while type 4 stays.
    set_tree_height(&roots, 0x5A);
    set_tree_index(&roots, 0xA1B2C3D4);
    copy_keypair_addr(&roots, &src);
    EXPECT_EQ(bytes_of(roots),
              from_hex("00000009 00000000 1122334455667788 00000004 00000006 0000005A A1B2C3D4"));

    hash_address subtree = typed(ADDRESS_WOTS_PK);
    // The target has key pair 2 and the source 6. The 2 must survive, since copy_subtree_addr()
    // takes layer and tree alone; this is the difference from copy_keypair_addr().
    set_keypair_addr(&subtree, 2);
    copy_subtree_addr(&subtree, &src);
    EXPECT_EQ(bytes_of(subtree),
              from_hex("00000009 00000000 1122334455667788 00000001 00000002 00000000 00000000"));
}

// --- Encodings ------------------------------------------------------------------

TEST(Encoding, UllToBytesWritesTheLowBytesBigEndian) {
    struct ull_case {
        std::uint32_t len;
        std::uint64_t value;
        const char *expected_hex;  // the 12-byte buffer afterwards, pre-filled with AA
    };
    // The rows cover a value that fits (7680 is 0x1E00), a full eight bytes, a length above eight,
    // which must give leading zeros, a length that cuts the value to its low 24 bits, and length
    // 0, which must write nothing.
    const ull_case cases[] = {
        {2, 7680, "1E00 AAAAAAAAAAAAAAAAAAAA"},
        {8, 0x0102030405060708ULL, "0102030405060708 AAAAAAAA"},
        {10, 0x0102030405060708ULL, "00000102030405060708 AAAA"},
        {3, 0xFFFFFFFFFF123456ULL, "123456 AAAAAAAAAAAAAAAAAA"},
        {0, 0xFFFFFFFFFFFFFFFFULL, "AAAAAAAAAAAAAAAAAAAAAAAA"},
    };
    for (const auto &c : cases) {
        // The AA filling makes a write past the requested length visible, because the comparison
        // takes in all 12 bytes.
        std::vector<std::uint8_t> buf(12, 0xAA);
        ull_to_bytes(buf.data(), c.len, c.value);
        EXPECT_EQ(buf, from_hex(c.expected_hex)) << "length " << c.len;
    }

    std::array<std::uint8_t, 4> word;
    u32_to_bytes(word.data(), 0xDEADBEEF);
    EXPECT_EQ(word, (std::array<std::uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST(Encoding, BytesToUllReadsBigEndian) {
    const auto top_and_one = from_hex("8000000000000001");
    // The top bit and the lowest bit are both set, so a byte shifted in a type narrower than 64
    // bits, or read in the opposite order, gives another number.
    EXPECT_EQ(bytes_to_ull(top_and_one.data(), 8), (std::uint64_t{1} << 63) + 1);
    const std::uint8_t ff = 0xFF;
    EXPECT_EQ(bytes_to_ull(&ff, 1), 255u);
    const auto three = from_hex("012345");
    EXPECT_EQ(bytes_to_ull(three.data(), 3), 0x012345u);
    // Length 0 reads no byte and gives 0, although the pointer is to real data.
    EXPECT_EQ(bytes_to_ull(three.data(), 0), 0u);

    std::array<std::uint8_t, 8> round_trip;
    ull_to_bytes(round_trip.data(), 8, 0xFEDCBA9876543210ULL);
    // The eight bytes all differ, so a swap of any two in either direction of the round trip would
    // be noticed.
    EXPECT_EQ(bytes_to_ull(round_trip.data(), 8), 0xFEDCBA9876543210ULL);
}

// --- Keys loaded for the hashing tests ---------------------------------------------

class Seeded : public ::testing::Test {
protected:
    // Runs before each test body. Several helpers, such as gen_chain() and fors_gen_sk(), are
    // given a context and an address but no seed, so the keys have to be loaded before they are
    // called.
    void SetUp() override { initialize_hash_function(pub_seed.data(), sk_seed.data()); }

    // The two seeds use different starts and steps, so that mixing up public and secret seed
    // changes the results. They are constants because the reference and the tested calls must hash
    // under the same keys.
    const hash_value pub_seed = pattern<HASH_LEN>(0x31, 7);
    const hash_value sk_seed = pattern<HASH_LEN>(0xC4, 3);
};

// --- WOTS+ ------------------------------------------------------------------------

using kelvaris::wots::chain_lengths;
using kelvaris::wots::chain_positions;
using kelvaris::wots::gen_chain;
using kelvaris::wots::wots_gen_sk;
using wots_value = std::array<std::uint8_t, WOTS_SIG_LEN>;

// The 16-byte message gives 32 digits of four bits, and the checksum adds three more. The sums
// noted in the table add up 15 minus each message digit; written in base 16 they are the checksum
// digits, so 463 = 0x1CF gives 1, 12, 15.
TEST(WotsDigits, MessageDigitsThenChecksumDigits) {
    struct digits_case {
        const char *name;
        std::vector<std::uint8_t> msg;
        std::uint32_t first_digits[2];  // digits 0 and 1
        std::uint32_t csum[3];          // digits 32 to 34
    };
    const digits_case cases[] = {
        // Sum 480 = 0x1E0.
        {"all zero", std::vector<std::uint8_t>(16, 0x00), {0, 0}, {1, 14, 0}},
        // Sum 0.
        {"all 0xFF", std::vector<std::uint8_t>(16, 0xFF), {15, 15}, {0, 0, 0}},
        // Digits 0..15 twice: sum 2 * 120 = 240 = 0x0F0.
        {"0123...EF twice", from_hex("0123456789ABCDEF0123456789ABCDEF"), {0, 1}, {0, 15, 0}},
        // One digit 10, one 7, the rest 0: sum 480 - 17 = 463 = 0x1CF.
        {"A7 then zeros", from_hex("A7000000000000000000000000000000"), {10, 7}, {1, 12, 15}},
    };
    for (const auto &c : cases) {
        chain_positions lengths;
        chain_lengths(lengths, c.msg.data());
        for (std::size_t k = 0; k < WOTS_MSG_DIGITS; ++k) {
            const std::uint8_t byte = c.msg[k / 2];
            // Two digits come from byte k / 2, the high half first: for A7, digit 0 is 10 and
            // digit 1 is 7.
            ASSERT_EQ(lengths[k], static_cast<std::uint32_t>(k % 2 == 0 ? byte >> 4 : byte & 15)) << c.name << " digit " << k;
        }
        // These two digits are written out by hand in the table, so the order of the halves is
        // also checked without the formula used in the loop.
        EXPECT_EQ(lengths[0], c.first_digits[0]) << c.name;
        EXPECT_EQ(lengths[1], c.first_digits[1]) << c.name;
        EXPECT_EQ(lengths[32], c.csum[0]) << c.name;
        EXPECT_EQ(lengths[33], c.csum[1]) << c.name;
        EXPECT_EQ(lengths[34], c.csum[2]) << c.name;
    }
}

class Wots : public Seeded {
protected:
    // The type is the one for WOTS+ chain steps, and chain and hash fields start at zero. The
    // three arguments are what names a key pair.
    hash_address key_addr(std::uint32_t layer, std::uint64_t tree, std::uint32_t keypair) const {
        hash_address a = typed(ADDRESS_WOTS_HASH);
        set_layer_addr(&a, layer);
        set_tree_addr(&a, tree);
        set_keypair_addr(&a, keypair);
        return a;
    }

    // The address is taken by value because wots_gen_pk() gets a pointer it may write through. The
    // fixture's own address thus stays the same from one call to the next, as it does for sign()
    // and pk_from_sig() below.
    wots_value gen_pk(hash_address a) const {
        wots_value pk;
        wots_gen_pk(pk.data(), sk_seed.data(), pub_seed.data(), &a);
        return pk;
    }

    wots_value sign(const std::uint8_t *msg, hash_address a) const {
        wots_value sig;
        wots_sign(sig.data(), msg, sk_seed.data(), pub_seed.data(), &a);
        return sig;
    }

    wots_value pk_from_sig(const wots_value &sig, const std::uint8_t *msg, hash_address a) const {
        wots_value pk;
        wots_pk_from_sig(pk.data(), sig.data(), msg, pub_seed.data(), &a);
        return pk;
    }

    // Computes one chain alone, as the reference for the batch of chains in a signature or key: it
    // derives the secret value for the chain and then walks it in place from position 0. With 0
    // steps the result is the secret value itself. The chain number must be set first, as both
    // calls read it from the address.
    hash_value chain_value(hash_address a, std::uint32_t chain, std::uint32_t steps) const {
        hash_value v;
        set_chain_addr(&a, chain);
        wots_gen_sk(kelvaris::haraka::thread_context(), v.data(), &a);
        gen_chain(kelvaris::haraka::thread_context(), v.data(), v.data(), 0, steps, &a);
        return v;
    }

    // Values are stored one after another in chain order, so with 16-byte values chain 34 starts
    // at byte 544.
    static hash_value value_at(const wots_value &values, std::size_t chain) {
        hash_value v;
        std::copy_n(values.begin() + chain * HASH_LEN, HASH_LEN, v.begin());
        return v;
    }

    // The tree number needs 33 bits, so results also depend on the upper half of the tree field.
    const hash_address addr = key_addr(3, 0x123456789ULL, 5);
};

TEST_F(Wots, GenChainStopsAtTheLastPosition) {
    const hash_value start = pattern<HASH_LEN>(0x10);
    hash_address a = addr;
    set_chain_addr(&a, 4);
    // All walks share one address by reference. The equalities below therefore also require that
    // the result does not depend on what an earlier walk left in the hash field.
    auto walk = [&](const hash_value &in, std::uint32_t from, std::uint32_t steps) {
        hash_value out;
        gen_chain(kelvaris::haraka::thread_context(), out.data(), in.data(), from, steps, &a);
        return out;
    };
    // Start 10 with 10 steps takes the 6 steps of hash fields 10 to 15.
    EXPECT_EQ(walk(start, 10, 10), walk(start, 10, 6));
    // Without this, the check above would also pass if the last step had no effect or the walk
    // stopped one position too early.
    EXPECT_NE(walk(start, 10, 6), walk(start, 10, 5));
    // No step from position 16 on.
    EXPECT_EQ(walk(start, 16, 3), start);
    // Zero steps must still copy the input, since the output here is a separate buffer that has
    // not been filled.
    EXPECT_EQ(walk(start, 3, 0), start);
    // Walks compose: 0 -> 7 -> 15 is 0 -> 15.
    EXPECT_EQ(walk(walk(start, 0, 7), 7, 8), walk(start, 0, 15));
    // In place equals out of place.
    hash_value same = start;
    // Input and output are the same buffer, as in chain_value(). Nine steps from position 2 end at
    // 11, so the end of the chain plays no part.
    gen_chain(kelvaris::haraka::thread_context(), same.data(), same.data(), 2, 9, &a);
    EXPECT_EQ(same, walk(start, 2, 9));
}

TEST_F(Wots, PublicKeyFromSignatureEqualsGeneratedKey) {
    // The key is made once and does not depend on a message, so every signature below has to lead
    // back to the same bytes.
    const wots_value pk = gen_pk(addr);
    const std::vector<std::vector<std::uint8_t>> messages = {
        std::vector<std::uint8_t>(16, 0x00),
        std::vector<std::uint8_t>(16, 0xFF),
        from_hex("0123456789ABCDEF0123456789ABCDEF"),
        from_hex("F00F55AA3CC3E71881247BDE9669A55A"),
    };
    for (const auto &m : messages) {
        const wots_value sig = sign(m.data(), addr);
        EXPECT_EQ(pk_from_sig(sig, m.data(), addr), pk);

        // The signature does not open under another message.
        auto other = m;
        // Flips the lowest bit of the high half of byte 7, which is digit 14, and so changes the
        // checksum digits too. The verifier then walks some chains by a wrong number of steps and
        // ends at other values.
        other[7] ^= 0x10;
        EXPECT_NE(pk_from_sig(sig, other.data(), addr), pk);

        // pk_from_sig may write over the signature.
        wots_value in_place = sig;
        // A fresh copy, since the call takes a pointer to an address it may change, and the
        // fixture's address is constant.
        hash_address a = addr;
        wots_pk_from_sig(in_place.data(), in_place.data(), m.data(), pub_seed.data(), &a);
        EXPECT_EQ(in_place, pk);
    }
}

TEST_F(Wots, SignatureValuesSitAtTheDigitsPositions) {
    const wots_value pk = gen_pk(addr);

    // All-zero message: digits 0 except checksum 1, 14, 0.
    const std::vector<std::uint8_t> zeros(16, 0x00);
    // A signature value is its chain walked as many steps as the digit says. Digit 0 leaves the
    // secret value unhashed, which makes this message a direct check of the chain starts.
    const wots_value sig0 = sign(zeros.data(), addr);
    for (std::uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(value_at(sig0, i), chain_value(addr, i, 0)) << "chain " << i;
    }
    // The checksum chains follow the message chains: 480 = 0x1E0 puts chain 32 at position 1,
    // chain 33 at position 14 and chain 34 at position 0.
    EXPECT_EQ(value_at(sig0, 32), chain_value(addr, 32, 1));
    EXPECT_EQ(value_at(sig0, 33), chain_value(addr, 33, 14));
    EXPECT_EQ(value_at(sig0, 34), chain_value(addr, 34, 0));

    // All-0xFF message: digits 15 except checksum 0, 0, 0.
    const std::vector<std::uint8_t> ones(16, 0xFF);
    const wots_value sig_ff = sign(ones.data(), addr);
    for (std::uint32_t i = 0; i < 32; ++i) {
        // Digit 15 is the last position, where the public key's values lie, so the signature
        // already holds those values.
        EXPECT_EQ(value_at(sig_ff, i), value_at(pk, i)) << "chain " << i;
    }
    // With each message digit at 15 the checksum is 0, so these three chains show their secret
    // values. Message and checksum digits move in opposite directions.
    for (std::uint32_t i = 32; i < 35; ++i) {
        EXPECT_EQ(value_at(sig_ff, i), chain_value(addr, i, 0)) << "chain " << i;
    }
    // A chain at position 15 goes to the public key unchanged.
    wots_value tampered = sig_ff;
    tampered[0] ^= 1;
    // Chain 0 has digit 15, so no hashing hides the flipped bit and it appears in the resulting
    // key exactly as it was put in.
    EXPECT_EQ(value_at(pk_from_sig(tampered, ones.data(), addr), 0), value_at(tampered, 0));
}

TEST_F(Wots, KeyDependsOnLayerTreeAndKeyPair) {
    const wots_value pk = gen_pk(addr);
    const std::vector<std::uint8_t> m = from_hex("00112233445566778899AABBCCDDEEFF");
    const wots_value sig = sign(m.data(), addr);
    // Each address differs from the fixture's in a single field: key pair, layer or tree number. A
    // field left out of the hashing would make one of them give the same key.
    const hash_address others[] = {key_addr(3, 0x123456789ULL, 6), key_addr(4, 0x123456789ULL, 5),
                                   key_addr(3, 0x123456788ULL, 5)};
    for (const auto &other : others) {
        EXPECT_NE(gen_pk(other), pk);
        EXPECT_NE(pk_from_sig(sig, m.data(), other), pk);
    }
}

// --- Merkle trees ------------------------------------------------------------------

using kelvaris::fors::fors_gen_leaf;

// Every node of a tree, built level by level from the definition: node (k, j)
// is thash of its two children under tree height k and tree index
// j + (offset >> k).
std::vector<std::vector<hash_value>> reference_tree(const hash_value &sk_seed,
                                                    const hash_value &pub_seed,
                                                    std::uint32_t height, std::uint32_t offset,
                                                    hash_address addr) {
    // levels[0] holds the 2^height leaves and levels[height] the root alone. The address comes in
    // by value, so the fields set here do not reach the caller's copy.
    std::vector<std::vector<hash_value>> levels(height + 1);
    for (std::uint32_t j = 0; j < (1u << height); ++j) {
        hash_value leaf;
        // The leaf's number in the address includes the offset, while its place in levels[0] does
        // not. For offset 64, leaf 0 is made as number 64.
        fors_gen_leaf(leaf.data(), sk_seed.data(), pub_seed.data(), j + offset, &addr);
        levels[0].push_back(leaf);
    }
    for (std::uint32_t k = 1; k <= height; ++k) {
        for (std::uint32_t j = 0; j < (1u << (height - k)); ++j) {
            std::array<std::uint8_t, 2 * HASH_LEN> pair;
            std::copy(levels[k - 1][2 * j].begin(), levels[k - 1][2 * j].end(), pair.begin());
            std::copy(levels[k - 1][2 * j + 1].begin(), levels[k - 1][2 * j + 1].end(),
                      pair.begin() + HASH_LEN);
            set_tree_height(&addr, k);
            // Nodes are numbered across all trees that share the address, so the offset is halved
            // once per level. With offset 64, the first node at height 3 has index 0 + (64 >> 3) =
            // 8. Height and index must both be set before thash(), which hashes them.
            set_tree_index(&addr, j + (offset >> k));
            hash_value node;
            thash(node.data(), pair.data(), 2, pub_seed.data(), addr.bytes);
            levels[k].push_back(node);
        }
    }
    return levels;
}

// What the leaf generator was called with, for the recording generator.
struct leaf_call {
    // The leaf number handed over by treehash(), with the offset already added.
    std::uint32_t addr_idx;
    // Byte 27 of the address at the moment of the call, that is, the height of the last inner node
    // made.
    std::uint8_t height_field;
    std::uint32_t index_field;
};
// A global because the generator is passed as a plain function and has no argument for a test's
// own data. A test has to clear it before use.
std::vector<leaf_call> recorded_calls;

void recording_gen_leaf(std::uint8_t *leaf, const std::uint8_t *sk_seed,
                        const std::uint8_t *pub_seed, std::uint32_t addr_idx,
                        const hash_address *tree_addr) {
    // Records the address as it stands and then calls the real generator, so treehash() still
    // builds a proper tree.
    recorded_calls.push_back({addr_idx, tree_addr->bytes[27],
                              static_cast<std::uint32_t>(bytes_to_ull(tree_addr->bytes + 28, 4))});
    fors_gen_leaf(leaf, sk_seed, pub_seed, addr_idx, tree_addr);
}

class Tree : public Seeded {};

TEST_F(Tree, TreehashAndComputeRootAgreeWithTheFullTreeForEveryLeaf) {
    struct tree_case {
        std::uint32_t height;
        std::uint32_t offset;
        std::uint32_t type;
    };
    // A hypertree layer tree, and the first, second and last FORS trees.
    const tree_case cases[] = {{SUBTREE_HEIGHT, 0, ADDRESS_TREE},
                               {FORS_TREE_HEIGHT, 0, ADDRESS_FORS_TREE},
                               {FORS_TREE_HEIGHT, 64, ADDRESS_FORS_TREE},
                               {FORS_TREE_HEIGHT, 32 * 64, ADDRESS_FORS_TREE}};
    for (const auto &c : cases) {
        hash_address tree_addr = typed(c.type);
        set_layer_addr(&tree_addr, 2);
        set_tree_addr(&tree_addr, 77);
        // The two kinds of tree use the key pair field differently here: FORS trees belong to a
        // key pair, whereas for a hypertree layer it stays 0.
        set_keypair_addr(&tree_addr, c.type == ADDRESS_FORS_TREE ? 4 : 0);
        const auto levels = reference_tree(sk_seed, pub_seed, c.height, c.offset, tree_addr);
        const hash_value &expected_root = levels[c.height][0];

        // Each leaf is tried because the root must not depend on the choice, while the path does
        // at all levels.
        for (std::uint32_t leaf_idx = 0; leaf_idx < (1u << c.height); ++leaf_idx) {
            SCOPED_TRACE("height " + std::to_string(c.height) + " offset " +
                         std::to_string(c.offset) + " leaf " + std::to_string(leaf_idx));
            hash_value root;
            std::vector<std::uint8_t> path(c.height * HASH_LEN);
            treehash(root.data(), path.data(), sk_seed.data(), pub_seed.data(), leaf_idx,
                     c.offset, c.height, fors_gen_leaf, &tree_addr);
            ASSERT_EQ(root, expected_root);
            for (std::uint32_t k = 0; k < c.height; ++k) {
                // The node on the way up at level k is leaf_idx >> k, and flipping its lowest bit
                // gives its sibling. For leaf 5 the siblings are node 4 at level 0, node 3 at
                // level 1 and node 0 at level 2.
                const hash_value &sibling = levels[k][(leaf_idx >> k) ^ 1];
                ASSERT_TRUE(std::equal(sibling.begin(), sibling.end(), path.begin() + k * HASH_LEN))
                    << "path entry " << k;
            }
            // Both leave the tree address at the root's fields.
            EXPECT_EQ(std::uint32_t{tree_addr.bytes[27]}, c.height);
            // At the root the index is the number of the tree itself: 2048 >> 6 = 32 for the last
            // FORS tree, and 0 when the offset is 0.
            EXPECT_EQ(bytes_to_ull(tree_addr.bytes + 28, 4), c.offset >> c.height);

            hash_address verify_addr = tree_addr;
            // Height and index get arbitrary values, so compute_root() can only find the root if
            // it sets both fields before each hash.
            set_tree_height(&verify_addr, 0x55);
            set_tree_index(&verify_addr, 0x12345678);
            hash_value recomputed;
            compute_root(recomputed.data(), levels[0][leaf_idx].data(), leaf_idx, c.offset,
                         path.data(), c.height, pub_seed.data(), &verify_addr);
            ASSERT_EQ(recomputed, expected_root);
            EXPECT_EQ(verify_addr, tree_addr);

            // A wrong leaf position does not verify.
            compute_root(recomputed.data(), levels[0][leaf_idx].data(), leaf_idx ^ 1, c.offset,
                         path.data(), c.height, pub_seed.data(), &verify_addr);
            // Flipping the lowest bit swaps leaf and sibling in the first hash, but leaves all
            // node numbers as they were, since (leaf_idx ^ 1) >> 1 equals leaf_idx >> 1. The
            // difference thus comes from the order of the pair alone.
            EXPECT_NE(recomputed, expected_root);
        }
    }
}

TEST_F(Tree, ForsTreeOneVisitsItsLeavesAndNodesInOrder) {
    hash_address tree_addr = typed(ADDRESS_FORS_TREE);
    // Drops calls left by an earlier run in the same process, for example when the test is
    // repeated.
    recorded_calls.clear();
    hash_value root;
    std::array<std::uint8_t, FORS_TREE_HEIGHT * HASH_LEN> path;
    treehash(root.data(), path.data(), sk_seed.data(), pub_seed.data(), 0, 64, FORS_TREE_HEIGHT,
             recording_gen_leaf, &tree_addr);

    // Has to stop the test on failure, as the loops below index the vector without a check of
    // their own.
    ASSERT_EQ(recorded_calls.size(), 64u);
    for (std::uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(recorded_calls[i].addr_idx, 64 + i);
    }
    // Leaf i is made after the inner nodes completed by leaves 0 .. i - 1:
    // the address still holds the last of them. Nodes (1,32), (1,33), (2,16),
    // (1,34), (1,35), (2,17), (3,8) are made in this order.
    const std::pair<std::uint8_t, std::uint32_t> seen_by_leaf[] = {
        {0, 0}, {0, 0}, {1, 32}, {1, 32}, {2, 16}, {2, 16}, {1, 34}, {1, 34}, {3, 8}};
    for (std::size_t i = 0; i < std::size(seen_by_leaf); ++i) {
        // Leaf 4 sees (2, 16) because leaf 3 completed (1, 33) and then its parent. An even leaf
        // completes no node, so the odd leaf after it sees the same fields. The first two see the
        // zeros from typed().
        EXPECT_EQ(recorded_calls[i].height_field, seen_by_leaf[i].first) << "leaf " << i;
        EXPECT_EQ(recorded_calls[i].index_field, seen_by_leaf[i].second) << "leaf " << i;
    }
    EXPECT_EQ(tree_addr.bytes[27], 6);
    // The root of the tree at offset 64 has index 64 >> 6 = 1.
    EXPECT_EQ(bytes_to_ull(tree_addr.bytes + 28, 4), 1u);
}

TEST_F(Tree, ComputeRootOfHeightOneIsOneNode) {
    hash_address addr = typed(ADDRESS_FORS_TREE);
    const hash_value leaf = pattern<HASH_LEN>(0x01);
    const hash_value sibling = pattern<HASH_LEN>(0x81);
    // A leaf with an even number is the left half of the pair and one with an odd number the right
    // half. The same address object serves both rounds, so the second starts from the fields the
    // first one left.
    for (const std::uint32_t leaf_idx : {0u, 1u}) {
        hash_value root;
        compute_root(root.data(), leaf.data(), leaf_idx, 6, sibling.data(), 1, pub_seed.data(),
                     &addr);
        std::array<std::uint8_t, 2 * HASH_LEN> pair;
        std::copy(leaf_idx == 0 ? leaf.begin() : sibling.begin(),
                  leaf_idx == 0 ? leaf.end() : sibling.end(), pair.begin());
        std::copy(leaf_idx == 0 ? sibling.begin() : leaf.begin(),
                  leaf_idx == 0 ? sibling.end() : leaf.end(), pair.begin() + HASH_LEN);
        hash_address node_addr = typed(ADDRESS_FORS_TREE);
        set_tree_height(&node_addr, 1);
        // Both leaves have the parent 0 within the tree, and the offset adds 6 >> 1 = 3, so the
        // two rounds differ just in the order of the halves.
        set_tree_index(&node_addr, 0 + (6 >> 1));
        hash_value expected;
        thash(expected.data(), pair.data(), 2, pub_seed.data(), node_addr.bytes);
        EXPECT_EQ(root, expected) << "leaf " << leaf_idx;
    }
}

// --- FORS -----------------------------------------------------------------------------

using kelvaris::fors::fors_gen_sk;
using kelvaris::fors::leaf_indices;
using kelvaris::fors::message_to_indices;
using fors_msg = std::array<std::uint8_t, FORS_MSG_LEN>;
using fors_sig = std::array<std::uint8_t, FORS_SIG_LEN>;

// The message whose first bytes are given, the rest zero.
fors_msg message_of(const std::string &hex) {
    fors_msg m{};
    const auto bytes = from_hex(hex);
    EXPECT_LE(bytes.size(), m.size());
    // A failed EXPECT_LE does not leave the function, so the copy is still limited to the array's
    // size and an overlong constant cannot write past its end.
    std::copy_n(bytes.begin(), std::min(bytes.size(), m.size()), m.begin());
    return m;
}

// The message is read as a stream of bits that starts at the lowest bit of byte 0, and tree t
// takes bits 6t to 6t + 5. Bytes 01 02 03 form 0x030201: its low six bits are 1, the next six 8
// and the next 48.
TEST(ForsIndices, SixBitsPerTreeLeastSignificantFirst) {
    struct indices_case {
        const char *name;
        fors_msg msg;
        // Lists just the trees whose index is not 0, since all 33 would be hard to read. The loop
        // starts from zeros and fills these in, so the rest are compared too.
        std::vector<std::pair<std::size_t, std::uint32_t>> nonzero;  // (tree, index); others 0
    };
    fors_msg all_ones;
    all_ones.fill(0xFF);
    const indices_case cases[] = {
        {"zero", message_of(""), {}},
        {"01 02 03", message_of("010203"), {{0, 1}, {1, 8}, {2, 48}}},
        {"FF", message_of("FF"), {{0, 63}, {1, 3}}},
        // Bytes 21..23 give indices 28..31; index 32 is byte 24's low 6 bits.
        {"last group and byte 24",
         message_of("000000 000000 000000 000000 000000 000000 000000 C00F00 25"),
         {{29, 63}, {32, 37}}},
    };
    for (const auto &c : cases) {
        std::array<std::uint32_t, FORS_TREE_COUNT> expected{};
        for (const auto &[tree, index] : c.nonzero) {
            expected[tree] = index;
        }
        leaf_indices indices;
        message_to_indices(indices, c.msg.data());
        EXPECT_EQ(indices, expected) << c.name;
    }
    leaf_indices indices;
    message_to_indices(indices, all_ones.data());
    for (const std::uint32_t index : indices) {
        EXPECT_EQ(index, 63u);
    }
}

class Fors : public Seeded {
protected:
    // The type set here is that of a WOTS+ key, not a FORS one. The FORS functions must therefore
    // take the layer, tree and key pair from it and set their own types.
    static hash_address key_addr(std::uint32_t layer, std::uint64_t tree, std::uint32_t keypair) {
        hash_address a = typed(ADDRESS_WOTS_HASH);
        set_layer_addr(&a, layer);
        set_tree_addr(&a, tree);
        set_keypair_addr(&a, keypair);
        return a;
    }

    // fors_sign() yields the signature and the public key together, so a test can compare that key
    // with the one recomputed from the signature.
    struct signed_msg {
        fors_sig sig;
        hash_value pk;
    };

    signed_msg sign(const fors_msg &m, const hash_address &a) const {
        signed_msg out;
        fors_sign(out.sig.data(), out.pk.data(), m.data(), sk_seed.data(), pub_seed.data(), &a);
        return out;
    }

    hash_value pk_from_sig(const fors_sig &sig, const fors_msg &m, const hash_address &a) const {
        hash_value pk;
        fors_pk_from_sig(pk.data(), sig.data(), m.data(), pub_seed.data(), &a);
        return pk;
    }

    const hash_address addr = key_addr(0, 0x5DEECE66DULL, 7);
};

TEST_F(Fors, PublicKeyFromSignatureEqualsSignersKey) {
    fors_msg all_ones;
    all_ones.fill(0xFF);
    const fors_msg messages[] = {
        message_of(""),
        all_ones,
        message_of("0123456789ABCDEF FEDCBA9876543210 55AA33CC0FF0 1E2D 78"),
    };
    const hash_address before = addr;
    hash_value first_pk{};
    for (const auto &m : messages) {
        const signed_msg s = sign(m, addr);
        EXPECT_EQ(pk_from_sig(s.sig, m, addr), s.pk);
        EXPECT_EQ(addr, before);  // the FORS address is only read
        // The loop variable refers to the array element itself, so comparing its address tells the
        // first round, which stores the key the later rounds are compared with.
        if (&m == &messages[0]) {
            first_pk = s.pk;
        } else {
            EXPECT_EQ(s.pk, first_pk) << "one key pair, one public key";
        }
    }
}

// The public key compresses the 33 roots of the trees over the key pair's
// leaves, each tree with offset t * 64, under the key pair's roots address.
TEST_F(Fors, PublicKeyIsTheCompressionOfTheTreeRoots) {
    hash_address tree_addr = typed(ADDRESS_FORS_TREE);
    copy_keypair_addr(&tree_addr, &addr);
    std::array<std::uint8_t, FORS_TREE_COUNT * HASH_LEN> roots;
    std::array<std::uint8_t, FORS_TREE_HEIGHT * HASH_LEN> path;
    for (std::uint32_t t = 0; t < FORS_TREE_COUNT; ++t) {
        // Leaf 0 is an arbitrary choice, because the root is the same for each leaf, and the path
        // is overwritten for each tree and not read. One tree address can serve all trees, as
        // treehash() sets height and index itself.
        treehash(roots.data() + t * HASH_LEN, path.data(), sk_seed.data(), pub_seed.data(), 0,
                 t * 64, FORS_TREE_HEIGHT, fors_gen_leaf, &tree_addr);
    }
    // The roots are compressed under a type of their own, with height and index at zero, and not
    // under the address the last tree left behind.
    hash_address roots_addr = typed(ADDRESS_FORS_ROOTS);
    copy_keypair_addr(&roots_addr, &addr);
    hash_value expected;
    thash(expected.data(), roots.data(), FORS_TREE_COUNT, pub_seed.data(), roots_addr.bytes);

    EXPECT_EQ(sign(message_of("C3"), addr).pk, expected);
}

TEST_F(Fors, RevealedSecretsAreTheSelectedLeavesPreimages) {
    // A zero message selects leaf 0 in each tree, so the leaf's number across all trees is simply
    // t * 64. The height field stays 0 from typed(), as a secret value needs.
    const fors_msg m = message_of("");
    const signed_msg s = sign(m, addr);
    hash_address leaf_addr = typed(ADDRESS_FORS_TREE);
    copy_keypair_addr(&leaf_addr, &addr);
    for (std::uint32_t t = 0; t < FORS_TREE_COUNT; ++t) {
        set_tree_index(&leaf_addr, t * 64);
        hash_value expected;
        fors_gen_sk(kelvaris::haraka::thread_context(), expected.data(), &leaf_addr);
        // A tree's part of the signature is its 16-byte secret value followed by six 16-byte path
        // entries, 112 bytes in all, so the secret for tree t starts at t * 112.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), s.sig.begin() + t * 112))
            << "tree " << t;
    }
}

TEST_F(Fors, TopBitsOfTheLastByteAreNotRead) {
    fors_msg m = message_of("0123456789ABCDEF FEDCBA9876543210 55AA33CC0FF0 1E2D 3F");
    const signed_msg low = sign(m, addr);
    // 33 trees of six bits use 198 of the 200 message bits. 3F and FF differ in the two that
    // remain, so signature and key must be the same.
    m[24] = 0xFF;
    const signed_msg high = sign(m, addr);
    EXPECT_EQ(high.sig, low.sig);
    EXPECT_EQ(high.pk, low.pk);
}

TEST_F(Fors, KeyPairIsNamedByLayerTreeAndKeyPairOnly) {
    const fors_msg m = message_of("A5A5A5A5");
    const signed_msg base = sign(m, addr);

    hash_address other_type = addr;
    // The type, and below it the chain and hash fields, are not part of a key pair's name.
    // Changing them must leave both signature and key as they were.
    set_type(&other_type, ADDRESS_FORS_ROOTS);
    hash_address other_chain_and_hash = addr;
    set_chain_addr(&other_chain_and_hash, 34);
    set_hash_addr(&other_chain_and_hash, 14);
    for (const auto &same : {other_type, other_chain_and_hash}) {
        const signed_msg s = sign(m, same);
        EXPECT_EQ(s.sig, base.sig);
        EXPECT_EQ(s.pk, base.pk);
    }

    for (const auto &other :
         {key_addr(1, 0x5DEECE66DULL, 7), key_addr(0, 0x5DEECE66CULL, 7), key_addr(0, 0x5DEECE66DULL, 6)}) {
        const signed_msg s = sign(m, other);
        EXPECT_NE(s.pk, base.pk);
        for (std::uint32_t t = 0; t < FORS_TREE_COUNT; ++t) {
            // Compares the secret value of each tree separately, since a comparison of whole
            // signatures would pass as soon as one of them differed.
            EXPECT_FALSE(std::equal(s.sig.begin() + t * 112, s.sig.begin() + t * 112 + 16,
                                    base.sig.begin() + t * 112))
                << "secret value of tree " << t;
        }
        EXPECT_NE(pk_from_sig(base.sig, m, other), base.pk);
    }
}

TEST_F(Fors, DamagedSignatureGivesAnotherKey) {
    const fors_msg m = message_of("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    const signed_msg s = sign(m, addr);
    // Secret values and path entries of the first, a middle and the last tree.
    for (const std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{111},
                                 17 * std::size_t{112} + 40, FORS_SIG_LEN - 1}) {
        // Bytes 0 and 15 are the ends of the first secret value, and 16 and 111 the ends of the
        // first path. 17 * 112 + 40 lies in the second path entry of tree 17, because 40 - 16 =
        // 24, and the last position is the end of the last path.
        fors_sig damaged = s.sig;
        damaged[at] ^= 0x01;
        EXPECT_NE(pk_from_sig(damaged, m, addr), s.pk) << "byte " << at;
    }
    // Another message selects other leaves.
    fors_msg other = m;
    // The first byte goes from 0F to 0E, so tree 0 selects leaf 14 in place of leaf 15. The
    // signature's value and path for leaf 15 then lead to another root.
    other[0] ^= 0x01;
    EXPECT_NE(pk_from_sig(s.sig, other, addr), s.pk);
}

// --- Batched forms ------------------------------------------------------------------
//
// The signing paths hash many independent values side by side; each batched
// form must give the bytes of the one-at-a-time definition.

TEST_F(Tree, LevelByLevelTreesEqualTreehash) {
    for (const std::uint32_t height : {SUBTREE_HEIGHT, FORS_TREE_HEIGHT}) {
        // A nonzero offset checks that node numbers count across trees: here the root must end at
        // index 320 >> 6 = 5.
        const std::uint32_t offset = height == FORS_TREE_HEIGHT ? 5 * 64 : 0;
        hash_address tree_addr = typed(ADDRESS_FORS_TREE);
        set_keypair_addr(&tree_addr, 3);
        std::vector<std::uint8_t> leaves_def((1u << height) * HASH_LEN);
        for (std::uint32_t j = 0; j < (1u << height); ++j) {
            fors_gen_leaf(leaves_def.data() + j * HASH_LEN, sk_seed.data(), pub_seed.data(),
                          j + offset, &tree_addr);
        }
        for (std::uint32_t leaf_idx = 0; leaf_idx < (1u << height); ++leaf_idx) {
            SCOPED_TRACE("height " + std::to_string(height) + " leaf " + std::to_string(leaf_idx));
            // Both methods start from equal copies of the address, so the final comparison shows
            // that they leave the same height and index behind as well as the same root and path.
            hash_address addr_a = tree_addr;
            hash_address addr_b = tree_addr;
            hash_value root_a, root_b;
            std::vector<std::uint8_t> path_a(height * HASH_LEN), path_b(height * HASH_LEN);
            treehash(root_a.data(), path_a.data(), sk_seed.data(), pub_seed.data(), leaf_idx,
                     offset, height, fors_gen_leaf, &addr_a);
            // The leaves are passed in a vector that can be written to, so each round gets a new
            // copy, and nothing one round does to it can affect the next.
            std::vector<std::uint8_t> leaves = leaves_def;
            kelvaris::merkle::tree_from_leaves(kelvaris::haraka::thread_context(), root_b.data(), path_b.data(),
                                               leaves, leaf_idx, offset, height, &addr_b);
            EXPECT_EQ(root_b, root_a);
            EXPECT_EQ(path_b, path_a);
            EXPECT_EQ(addr_b, addr_a);
        }
    }
}

TEST_F(Tree, BatchedRootsEqualComputeRoot) {
    // Trees of one batch differ in leaf, index, offset, path and address;
    // more trees than one batch holds.
    constexpr std::size_t trees = FORS_TREE_COUNT + 4;
    // The vectors get their full size now because the jobs hold raw pointers into them. Growing
    // any of them later could move the elements and leave those pointers dangling.
    std::vector<hash_value> leaves(trees), roots(trees);
    std::vector<std::array<std::uint8_t, FORS_TREE_HEIGHT * HASH_LEN>> paths(trees);
    std::vector<hash_address> addrs(trees, typed(ADDRESS_FORS_TREE));
    std::vector<kelvaris::merkle::root_job> jobs;
    for (std::size_t t = 0; t < trees; ++t) {
        leaves[t] = pattern<HASH_LEN>(static_cast<std::uint8_t>(t), 3);
        paths[t] = pattern<FORS_TREE_HEIGHT * HASH_LEN>(static_cast<std::uint8_t>(7 * t), 5);
        set_keypair_addr(&addrs[t], static_cast<std::uint32_t>(t % 8));
        // 23 has no common factor with 64, so the 37 trees all select different leaves: 0, 23, 46,
        // 5 and so on. The mix of left and right positions differs from tree to tree within a
        // batch.
        const auto idx = static_cast<std::uint32_t>((t * 23) % 64);
        jobs.push_back({roots[t].data(), leaves[t].data(), idx,
                        static_cast<std::uint32_t>((t % FORS_TREE_COUNT) * 64), paths[t].data(),
                        &addrs[t]});
    }
    // The same on nodes prepared from their addresses: batched, and one
    // tree at a time.
    std::vector<hash_value> prepared_roots(trees), single_roots(trees);
    // Copied before any root is computed, so that each of the three methods starts from addresses
    // with height and index still at zero.
    std::vector<hash_address> prepared_addrs(addrs), single_addrs(addrs);
    std::vector<kelvaris::merkle::prepared_node> nodes(trees * FORS_TREE_HEIGHT);
    // Sized in advance for the same reason: the prepare jobs below keep pointers to these bytes
    // and to the nodes.
    std::vector<hash_address> node_addrs(nodes.size());
    std::vector<kelvaris::hash::thash_prepare_job> prepare;
    std::vector<kelvaris::merkle::root_job> prepared_jobs = jobs;
    for (std::size_t t = 0; t < trees; ++t) {
        // The copied jobs still point to the first method's outputs. Root and address are
        // redirected so that the two methods cannot overwrite each other's results; leaf and path
        // stay shared.
        prepared_jobs[t].root = prepared_roots[t].data();
        prepared_jobs[t].addr = &prepared_addrs[t];
        for (std::uint32_t h = 1; h <= FORS_TREE_HEIGHT; ++h) {
            // A tree's nodes lie together, from height 1 up to the root, so tree 2 at height 3 is
            // entry 2 * 6 + 3 - 1 = 14. The single-tree call below relies on this order when it
            // passes a pointer to the tree's first node.
            const std::size_t j = t * FORS_TREE_HEIGHT + h - 1;
            kelvaris::merkle::path_node_address(node_addrs[j], addrs[t], jobs[t].leaf_idx,
                                                jobs[t].idx_offset, h);
            prepare.push_back({node_addrs[j].bytes, 2, nodes[j].state, nodes[j].masks});
        }
    }
    const auto &ctx = kelvaris::haraka::thread_context();
    // Must come before the two prepared forms, which read the states and masks it fills in. A
    // node's address depends on leaf, offset and height but not on the data hashed, so it can be
    // prepared before any child is known.
    kelvaris::hash::thash_prepare_many(ctx, prepare);
    kelvaris::merkle::compute_roots(ctx, jobs, FORS_TREE_HEIGHT);
    kelvaris::merkle::compute_roots_prepared(ctx, prepared_jobs, FORS_TREE_HEIGHT, nodes.data());
    for (std::size_t t = 0; t < trees; ++t) {
        kelvaris::merkle::compute_root_prepared(ctx, single_roots[t].data(), leaves[t].data(),
                                                jobs[t].leaf_idx, jobs[t].idx_offset,
                                                paths[t].data(), FORS_TREE_HEIGHT,
                                                &single_addrs[t],
                                                nodes.data() + t * FORS_TREE_HEIGHT);
    }
    for (std::size_t t = 0; t < trees; ++t) {
        // The address is built anew, because compute_roots() has already written to addrs[t].
        // After compute_root() it also serves as the expected final address for all three methods.
        hash_address a = typed(ADDRESS_FORS_TREE);
        set_keypair_addr(&a, static_cast<std::uint32_t>(t % 8));
        hash_value expected;
        compute_root(expected.data(), leaves[t].data(), jobs[t].leaf_idx, jobs[t].idx_offset,
                     paths[t].data(), FORS_TREE_HEIGHT, pub_seed.data(), &a);
        EXPECT_EQ(roots[t], expected) << "tree " << t;
        EXPECT_EQ(addrs[t], a) << "tree " << t;
        EXPECT_EQ(prepared_roots[t], expected) << "tree " << t << ", prepared";
        EXPECT_EQ(prepared_addrs[t], a) << "tree " << t << ", prepared";
        EXPECT_EQ(single_roots[t], expected) << "tree " << t << ", prepared, alone";
        EXPECT_EQ(single_addrs[t], a) << "tree " << t << ", prepared, alone";
    }
}

TEST_F(Wots, BatchedLeavesEqualTheLeafGenerator) {
    hash_address tree_addr = typed(ADDRESS_TREE);
    set_layer_addr(&tree_addr, 9);
    set_tree_addr(&tree_addr, 0x0123456789ABCULL);
    struct leaves_case {
        std::uint32_t count;
        std::uint32_t first;
    };
    // The ranges are eight key pairs from 0, three from 5 and the single key pair 7, so both a
    // start other than zero and smaller counts are tried.
    for (const leaves_case c : {leaves_case{8, 0}, leaves_case{3, 5}, leaves_case{1, 7}}) {
        std::vector<std::uint8_t> batched(c.count * HASH_LEN);
        kelvaris::wots::gen_leaves(kelvaris::haraka::thread_context(), batched.data(), c.count, c.first,
                                   &tree_addr);
        for (std::uint32_t k = 0; k < c.count; ++k) {
            hash_value one;
            // The generator gets the absolute key pair number c.first + k, while the batch stores
            // its result at place k. For the case {3, 5}, entry 0 is key pair 5.
            kelvaris::sign::wots_gen_leaf(one.data(), sk_seed.data(), pub_seed.data(),
                                          c.first + k, &tree_addr);
            EXPECT_TRUE(std::equal(one.begin(), one.end(), batched.begin() + k * HASH_LEN))
                << "key pair " << c.first + k;
        }
    }
}

// The whole FORS signature, built from the one-leaf generator and treehash.
TEST_F(Fors, SignatureEqualsTreehashConstruction) {
    const fors_msg m = message_of("0123456789ABCDEF FEDCBA9876543210 55AA33CC0FF0 1E2D 78");
    leaf_indices indices;
    message_to_indices(indices, m.data());
    hash_address tree_addr = typed(ADDRESS_FORS_TREE);
    copy_keypair_addr(&tree_addr, &addr);
    fors_sig expected;
    std::array<std::uint8_t, HASH_LEN> root;
    for (std::uint32_t t = 0; t < FORS_TREE_COUNT; ++t) {
        std::uint8_t *part = expected.data() + t * (FORS_TREE_HEIGHT + 1) * HASH_LEN;
        // The treehash() call of the previous round left height 6 and the root's index in the
        // address. Both fields must be set back to the selected leaf before its secret value is
        // derived.
        set_tree_height(&tree_addr, 0);
        set_tree_index(&tree_addr, t * 64 + indices[t]);
        fors_gen_sk(kelvaris::haraka::thread_context(), part, &tree_addr);
        // The path goes directly behind the secret value, which fills the rest of this tree's 112
        // bytes. The root is needed by treehash() as an output but is not part of the signature.
        treehash(root.data(), part + HASH_LEN, sk_seed.data(), pub_seed.data(), indices[t],
                 t * 64, FORS_TREE_HEIGHT, fors_gen_leaf, &tree_addr);
    }
    EXPECT_EQ(sign(m, addr).sig, expected);
}

}  // namespace
