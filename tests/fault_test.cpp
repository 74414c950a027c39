// Signatures computed with a fault are never released.
//
// This test is linked with a build of the library's tree and WOTS+ code that
// has fault injection points (components/fault_injection.h); the functions
// behind the points are defined here. Each case flips one bit, once, of a
// value the signer derives: a node on the path from a signing leaf to its
// tree's root (a layer's root among them) at every layer of the hypertree,
// a node on the path of a FORS tree, the checksum of a layer's WOTS+
// signature, the message digest (its FORS message, tree or leaf number) or
// the randomizer R as the signature holds it. Every signing function must
// then return non-zero, report a length of 0 and leave no byte of the
// signature in its buffer; with the fault gone, the same call gives the
// genuine signature again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/params.h"
#include "common/rng.h"
#include "components/address.h"
#include "components/fault_injection.h"
#include "sign/api.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using namespace kelvaris::params;

enum class site : std::uint8_t { path_node, checksum, digest_fors, digest_tree, digest_leaf, randomizer };

struct fault {
    site where;
    std::uint8_t type;  // address type of the tree (path nodes)
    std::uint32_t layer;
    std::uint32_t tree;    // FORS tree number (path nodes)
    std::uint32_t height;  // of the path node
    std::uint32_t bit;     // bit flipped: of the node (0-127), of the 3 digits (0-11), of the
                           // FORS message (0-197), tree number (0-62), leaf number (0-2) or R
};

std::string describe(const fault &f) {
    const std::string bit = ", bit " + std::to_string(f.bit);
    switch (f.where) {
        case site::digest_fors:
            return "digest, FORS message" + bit;
        case site::digest_tree:
            return "digest, tree number" + bit;
        case site::digest_leaf:
            return "digest, leaf number" + bit;
        case site::randomizer:
            return "R in the signature" + bit;
        case site::path_node:
        case site::checksum:
            break;
    }
    if (f.where == site::checksum) {
        return "WOTS+ checksum of layer " + std::to_string(f.layer) + ", bit " +
               std::to_string(f.bit);
    }
    const std::string tree = f.type == ADDRESS_FORS_TREE
                                 ? "FORS tree " + std::to_string(f.tree)
                                 : "layer " + std::to_string(f.layer);
    return tree + ", path node at height " + std::to_string(f.height) + ", bit " +
           std::to_string(f.bit);
}

// The fault to inject; taken by the first point it matches, so it happens
// once. The points may run on any thread of the parallel signer.
std::atomic<bool> g_armed{false};
fault g_plan{};
std::atomic<int> g_injected{0};

bool take(site where, std::uint32_t layer) {
    if (!g_armed.load(std::memory_order_acquire) || g_plan.where != where ||
        g_plan.layer != layer) {
        return false;
    }
    return g_armed.exchange(false, std::memory_order_acq_rel);
}

}  // namespace

namespace kelvaris::fault {

void signing_path_node(const hash_address &addr, std::uint32_t tree, std::uint32_t height,
                       std::uint8_t *node) {
    if (g_plan.type != addr.bytes[19] || g_plan.tree != tree || g_plan.height != height ||
        !take(site::path_node, addr.bytes[3])) {
        return;
    }
    node[g_plan.bit / 8] ^= static_cast<std::uint8_t>(1u << (g_plan.bit % 8));
    g_injected.fetch_add(1);
}

void wots_checksum(const hash_address &addr,
                   std::span<std::uint32_t, params::WOTS_CSUM_DIGITS> digits) {
    if (!take(site::checksum, addr.bytes[3])) {
        return;
    }
    // Digit 0 holds checksum bits 11-8, digit 2 bits 3-0.
    digits[2 - g_plan.bit / 4] ^= 1u << (g_plan.bit % 4);
    g_injected.fetch_add(1);
}

void signer_digest(std::span<std::uint8_t, params::FORS_MSG_LEN> fors_msg, std::uint64_t &tree,
                   std::uint32_t &leaf) {
    const site where = g_plan.where;
    if ((where != site::digest_fors && where != site::digest_tree &&
         where != site::digest_leaf) ||
        !take(where, 0)) {
        return;
    }
    if (where == site::digest_fors) {
        fors_msg[g_plan.bit / 8] ^= static_cast<std::uint8_t>(1u << (g_plan.bit % 8));
    } else if (where == site::digest_tree) {
        tree ^= std::uint64_t{1} << g_plan.bit;
    } else {
        leaf ^= 1u << g_plan.bit;
    }
    g_injected.fetch_add(1);
}

void released_randomizer(std::span<std::uint8_t, params::HASH_LEN> R) {
    if (!take(site::randomizer, 0)) {
        return;
    }
    R[g_plan.bit / 8] ^= static_cast<std::uint8_t>(1u << (g_plan.bit % 8));
    g_injected.fetch_add(1);
}

}  // namespace kelvaris::fault

namespace {

// Every place a fault is injected: each node of the signing path of every
// hypertree layer (height 0, the signing leaf, to 3, the root), the leaf and
// root of every FORS tree and the whole path of three of them, and the
// checksum of every layer, with every checksum bit at one layer; bits of
// each part of the message digest, and of R as the signature holds it.
std::vector<fault> all_faults() {
    std::vector<fault> faults;
    for (std::uint32_t layer = 0; layer < HYPERTREE_LAYERS; ++layer) {
        for (std::uint32_t height = 0; height <= SUBTREE_HEIGHT; ++height) {
            faults.push_back({site::path_node, ADDRESS_TREE, layer, 0, height,
                              (layer * 7 + height * 37) % 128});
        }
    }
    for (std::uint32_t tree = 0; tree < FORS_TREE_COUNT; ++tree) {
        const bool whole_path = tree == 0 || tree == 17 || tree == FORS_TREE_COUNT - 1;
        for (std::uint32_t height = 0; height <= FORS_TREE_HEIGHT; ++height) {
            if (whole_path || height == 0 || height == FORS_TREE_HEIGHT) {
                faults.push_back({site::path_node, ADDRESS_FORS_TREE, 0, tree, height,
                                  (tree * 11 + height * 5) % 128});
            }
        }
    }
    for (std::uint32_t layer = 0; layer < HYPERTREE_LAYERS; ++layer) {
        faults.push_back({site::checksum, 0, layer, 0, 0, layer % 12});
    }
    for (std::uint32_t bit = 0; bit < 12; ++bit) {
        faults.push_back({site::checksum, 0, 5, 0, 0, bit});
    }
    const struct {
        site where;
        std::uint32_t bits;
    } digest_parts[] = {// Bits 198 and 199 of the FORS message pick no leaf: a flip there
                        // changes no byte of the signature.
                        {site::digest_fors, FORS_TREE_COUNT * FORS_TREE_HEIGHT},
                        {site::digest_tree, TREE_INDEX_BITS},
                        {site::digest_leaf, LEAF_INDEX_BITS},
                        {site::randomizer, 8 * HASH_LEN}};
    for (const auto &part : digest_parts) {
        // The first and last bit of the part, and one in between.
        for (const std::uint32_t bit : {0u, part.bits / 2, part.bits - 1}) {
            faults.push_back({part.where, 0, 0, 0, 0, bit});
        }
    }
    return faults;
}

bytes pattern(std::size_t n, std::uint8_t salt) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(i * 29 + salt);
    }
    return b;
}

struct keys {
    bytes pk = bytes(CRYPTO_PUBLICKEYBYTES);
    bytes sk = bytes(CRYPTO_SECRETKEYBYTES);
    keys() {
        const bytes seed = pattern(CRYPTO_SEEDBYTES, 3);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
};

// One signing function: signs `msg` into `out` (the whole output buffer:
// the signature, and for the signed message the message after it) and
// returns its status; `*len` gets the length it reports.
struct signer {
    const char *name;
    std::size_t extra;  // output bytes beyond the signature, per message byte
    std::function<int(std::uint8_t *out, unsigned long long *len, const bytes &msg,
                      const bytes &sk)>
        sign;
};

const bytes OPTRAND = pattern(16, 9);

void seed_generator() {
    const bytes entropy = pattern(48, 1);
    randombytes_init(entropy.data(), nullptr, 256);
}

const signer SIGNERS[] = {
    {"kelvaris_sign_signature_with_randomness", 0,
     [](std::uint8_t *out, unsigned long long *len, const bytes &msg, const bytes &sk) {
         return kelvaris_sign_signature_with_randomness(out, len, msg.data(), msg.size(),
                                                        sk.data(), OPTRAND.data());
     }},
    {"kelvaris_sign_signature_parallel", 0,
     [](std::uint8_t *out, unsigned long long *len, const bytes &msg, const bytes &sk) {
         return kelvaris_sign_signature_parallel(out, len, msg.data(), msg.size(), sk.data(),
                                                 OPTRAND.data(), 4);
     }},
    {"crypto_sign_signature", 0,
     [](std::uint8_t *out, unsigned long long *len, const bytes &msg, const bytes &sk) {
         seed_generator();
         return crypto_sign_signature(out, len, msg.data(), msg.size(), sk.data());
     }},
    {"crypto_sign", 1,
     [](std::uint8_t *out, unsigned long long *len, const bytes &msg, const bytes &sk) {
         seed_generator();
         return crypto_sign(out, len, msg.data(), msg.size(), sk.data());
     }},
};

class FaultedSigning : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultedSigning, EveryInjectedFaultIsRefusedAndNothingReleased) {
    const signer &s = SIGNERS[GetParam()];
    const keys k;
    const bytes msg = pattern(45, 7);
    const std::size_t out_len = CRYPTO_BYTES + s.extra * msg.size();

    bytes genuine(out_len);
    unsigned long long genuine_len = 0;
    ASSERT_EQ(s.sign(genuine.data(), &genuine_len, msg, k.sk), 0);
    ASSERT_EQ(genuine_len, out_len);
    ASSERT_EQ(crypto_sign_verify(genuine.data(), CRYPTO_BYTES, msg.data(), msg.size(),
                                 k.pk.data()),
              0);

    for (const fault &f : all_faults()) {
        SCOPED_TRACE(describe(f));
        bytes out(out_len, 0xA5);
        unsigned long long len = 12345;
        g_plan = f;
        g_injected.store(0);
        g_armed.store(true, std::memory_order_release);
        const int status = s.sign(out.data(), &len, msg, k.sk);
        g_armed.store(false);
        ASSERT_EQ(g_injected.load(), 1) << "the fault was not injected";
        EXPECT_NE(status, 0);
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }))
            << "bytes left in the output buffer";
    }

    // Without a fault the same call gives the same bytes as before.
    bytes again(out_len);
    unsigned long long again_len = 0;
    EXPECT_EQ(s.sign(again.data(), &again_len, msg, k.sk), 0);
    EXPECT_EQ(again_len, out_len);
    EXPECT_EQ(again, genuine);
}

INSTANTIATE_TEST_SUITE_P(EverySigner, FaultedSigning,
                         ::testing::Range(std::size_t{0}, std::size(SIGNERS)),
                         [](const ::testing::TestParamInfo<std::size_t> &info) {
                             return std::string(SIGNERS[info.param].name);
                         });

}  // namespace
