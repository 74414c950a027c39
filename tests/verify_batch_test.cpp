// Batch and streaming verification against crypto_sign_verify: the same
// answer for every item of a table of good, bad and malformed signatures,
// on every backend the CPU has, serial and on several cores; the streaming
// verifier over many ways of cutting the message. Below them, the keyed
// hashes they are built on against the single-key hashes, key by key.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "common/params.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_context.h"
#include "hash/haraka_keyed.h"
#include "hash/hash_internal.h"
#include "sign/api.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using namespace kelvaris::params;
namespace haraka = kelvaris::haraka;

// Byte i is first + step * i modulo 256, so equal arguments give equal bytes in every run:
// pattern(100, 3) runs from 3 to 102. The steps used here are all odd, so a pattern repeats only
// after 256 bytes. A length of 0 gives an empty vector.
bytes pattern(std::size_t n, std::uint8_t first, std::uint8_t step = 1) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(first + step * i);
    }
    return b;
}

struct key_pair {
    bytes pk = bytes(CRYPTO_PUBLICKEYBYTES);
    bytes sk = bytes(CRYPTO_SECRETKEYBYTES);
};

// The pair depends on `first` alone, through the seed's starting byte. Different values of `first`
// therefore mean different seeds, which is what lets the wrong-key items below fail.
key_pair make_key(std::uint8_t first) {
    key_pair kp;
    const bytes seed = pattern(CRYPTO_SEEDBYTES, first, 7);
    crypto_sign_seed_keypair(kp.pk.data(), kp.sk.data(), seed.data());
    return kp;
}

// Deterministic: the 16 random bytes start at `r`, so message, key and `r` fix the signature. The
// result always has CRYPTO_BYTES bytes; `siglen` is only there to be filled.
bytes sign(const bytes &msg, const key_pair &kp, std::uint8_t r) {
    bytes sig(CRYPTO_BYTES);
    unsigned long long siglen = 0;
    const bytes optrand = pattern(16, r);
    kelvaris_sign_signature_with_randomness(sig.data(), &siglen, msg.data(), msg.size(),
                                            kp.sk.data(), optrand.data());
    return sig;
}

// One verification: what crypto_sign_verify is asked. A null message or key
// stands for a pointer that cannot be read.
struct item {
    std::string what;
    bytes sig;
    bytes msg;
    // This field stands before `pk` because the table's brace initialisers are positional: what,
    // sig, msg, null_msg, pk. The flags after `pk` keep their defaults there and are set by name
    // afterwards.
    bool null_msg = false;
    // Not owned: points at the `pk` of an entry of Table::keys, so that vector must neither grow
    // nor go away while items are in use.
    const bytes *pk;
    bool null_pk = false;
    bool null_sig = false;
    // All ones means "no override, report sig.size()". A test of a huge length must therefore use
    // another value, as the table does with ~0ull - 1.
    unsigned long long siglen_override = ~0ull;

    const unsigned char *sig_ptr() const { return null_sig ? nullptr : sig.data(); }
    unsigned long long siglen() const {
        return siglen_override != ~0ull ? siglen_override : sig.size();
    }
    // Only the pointer turns null; callers still pass msg.size(). An item with null_msg and 100
    // bytes thus reaches the verifiers as a null pointer with length 100.
    const unsigned char *msg_ptr() const { return null_msg ? nullptr : msg.data(); }
    const unsigned char *pk_ptr() const { return null_pk ? nullptr : pk->data(); }
    // crypto_sign_verify's answer, where it can read what it is given.
    int expected() const {
        // These cases are answered here because the single verifier would be handed a null pointer
        // together with a length that tells it to read. A null signature of any other length, and
        // a null message of length 0, still go to crypto_sign_verify.
        if (null_pk || (null_sig && siglen() == CRYPTO_BYTES) ||
            (null_msg && !msg.empty())) {
            return -1;
        }
        return crypto_sign_verify(sig_ptr(), siglen(), msg_ptr(), msg.size(), pk_ptr());
    }
};

// Three keys, messages of lengths around the sponge's 32-byte blocks, and
// every kind of damage, good signatures between them.
class Table : public ::testing::Test {
protected:
    // Builds 34 items: 17 meant to verify and 17 meant to be refused. The order matters to
    // StreamingContextRules, which takes items 5 and 6 by index, so new items belong after the
    // first eight.
    static void SetUpTestSuite() {
        keys = new std::vector<key_pair>{make_key(1), make_key(90), make_key(200)};
        auto &k = *keys;
        auto &t = *(items = new std::vector<item>);
        const std::size_t lengths[] = {0, 1, 15, 31, 32, 33, 64, 1000};
        std::uint8_t r = 0;
        for (std::size_t n : lengths) {
            // Spreads the lengths over the keys: 0, 15 and 33 use key 0, 32 uses key 2, and 1, 31,
            // 64 and 1000 use key 1. Neighbouring items in a batch thus often differ in key.
            const key_pair &kp = k[n % 3];
            bytes msg = pattern(n, static_cast<std::uint8_t>(n));
            t.push_back({"good, " + std::to_string(n) + " bytes", sign(msg, kp, r++), msg, false,
                         &kp.pk});
        }
        const bytes msg = pattern(100, 3);
        const bytes good = sign(msg, k[0], 50);
        // The offsets follow the signature's layout: R in the first HASH_LEN bytes, then the FORS
        // part of FORS_SIG_LEN bytes, then one LAYER_SIG_LEN stretch per layer, each with its
        // WOTS+ values before its path. A change to the parameters can move an offset into another
        // part and make its label untrue.
        const std::pair<const char *, std::size_t> flips[] = {
            {"R", 0},
            {"a FORS secret value", HASH_LEN + 5},
            {"a FORS path", HASH_LEN + 3 * 112 + 40},
            {"a layer-0 WOTS+ value", HASH_LEN + FORS_SIG_LEN + 17},
            {"a layer-0 path", HASH_LEN + FORS_SIG_LEN + WOTS_SIG_LEN + 1},
            {"a layer-11 WOTS+ value", HASH_LEN + FORS_SIG_LEN + 11 * LAYER_SIG_LEN + 300},
            {"the last byte", CRYPTO_BYTES - 1},
        };
        // Each damaged copy differs from `good` in one bit and is followed by the undamaged
        // signature, so a batch that lets one item's failure spill over to its neighbour gives a
        // wrong answer for one of the two.
        for (const auto &[where, at] : flips) {
            bytes bad = good;
            bad[at] ^= 0x40;
            t.push_back({std::string("flipped byte in ") + where, bad, msg, false, &k[0].pk});
            t.push_back({"good between damaged ones", good, msg, false, &k[0].pk});
        }
        t.push_back({"wrong key", good, msg, false, &k[1].pk});
        bytes other = msg;
        other[99] ^= 1;
        t.push_back({"changed message", good, other, false, &k[0].pk});
        t.push_back({"one byte short", bytes(good.begin(), good.end() - 1), msg, false, &k[0].pk});
        bytes longer = good;
        longer.push_back(0);
        t.push_back({"one byte long", longer, msg, false, &k[0].pk});
        item empty_sig{"empty signature, null pointer", {}, msg, false, &k[0].pk};
        empty_sig.null_sig = true;
        t.push_back(empty_sig);
        item huge{"length far too large", good, msg, false, &k[0].pk};
        // One below the "no override" value, which would have been read as the real size.
        huge.siglen_override = ~0ull - 1;
        t.push_back(huge);
        // The empty message as a null pointer, signed and not.
        const bytes none;
        // `true` is null_msg. Because the message is empty, expected() does not answer by itself
        // but asks crypto_sign_verify with a null pointer and length 0; with the right key that
        // has to succeed.
        item null_empty{"null message of length 0", sign(none, k[2], 77), none, true, &k[2].pk};
        t.push_back(null_empty);
        null_empty.what = "null message of length 0, wrong key";
        null_empty.pk = &k[1].pk;
        t.push_back(null_empty);
        item null_long{"null message of length 100", good, msg, true, &k[0].pk};
        t.push_back(null_long);
        item null_key{"null key", good, msg, false, &k[0].pk};
        null_key.null_pk = true;
        t.push_back(null_key);
        item null_sig{"null signature of the right length", good, msg, false, &k[0].pk};
        // siglen() still reports CRYPTO_BYTES, so a check of the length alone does not catch this
        // item, unlike the empty signature above.
        null_sig.null_sig = true;
        t.push_back(null_sig);
        t.push_back({"good after the malformed ones", good, msg, false, &k[0].pk});
    }
    static void TearDownTestSuite() {
        delete items;
        delete keys;
    }

    // The table repeated to `count` items.
    static std::vector<const item *> repeated(std::size_t count) {
        std::vector<const item *> out;
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(&(*items)[i % items->size()]);
        }
        return out;
    }

    // Turns the items into the parallel arrays the batch calls take, entry i of each array
    // describing item i. `threads` has no effect unless `parallel` is set.
    static std::vector<int> batch(const std::vector<const item *> &list, unsigned threads,
                                  bool parallel) {
        std::vector<const unsigned char *> sig, m, pk;
        std::vector<unsigned long long> siglen, mlen;
        for (const item *it : list) {
            sig.push_back(it->sig_ptr());
            siglen.push_back(it->siglen());
            m.push_back(it->msg_ptr());
            mlen.push_back(it->msg.size());
            pk.push_back(it->pk_ptr());
        }
        // 7 is neither 0 nor -1, the two values the tests expect from a verifier, so an entry the
        // call leaves unwritten fails the comparison.
        std::vector<int> result(list.size(), 7);
        const int rc = parallel ? kelvaris_verify_batch_parallel(list.size(), sig.data(),
                                                                 siglen.data(), m.data(),
                                                                 mlen.data(), pk.data(),
                                                                 result.data(), threads)
                                : kelvaris_verify_batch(list.size(), sig.data(), siglen.data(),
                                                        m.data(), mlen.data(), pk.data(),
                                                        result.data());
        // The return value speaks for the arguments, not the signatures: it must be 0 even though
        // the list holds bad items, whose -1 goes into `result`.
        EXPECT_EQ(rc, 0);
        return result;
    }

    static void expect_same(const std::vector<const item *> &list,
                            const std::vector<int> &result, const std::string &how) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(result[i], list[i]->expected()) << how << ", item " << i << ": "
                                                       << list[i]->what;
        }
    }

    static std::vector<key_pair> *keys;
    static std::vector<item> *items;
};
std::vector<key_pair> *Table::keys = nullptr;
std::vector<item> *Table::items = nullptr;

TEST_F(Table, TheTableHoldsGoodAndBadItems) {
    // Guards the comparisons below against a table whose every answer is
    // the same.
    std::size_t good = 0;
    for (const item &it : *items) {
        good += it.expected() == 0 ? 1 : 0;
    }
    // By construction there are 17 of each kind, so a few items can be added or dropped before
    // these bounds need a change.
    EXPECT_GT(good, 10u);
    EXPECT_GT(items->size() - good, 15u);
}

TEST_F(Table, BatchEqualsSingleOnEveryBackend) {
    // The choice of backend outlives the test, so the one found here is put back at the end for
    // the tests that follow.
    const haraka::backend before = haraka::active_backend();
    for (haraka::backend b : haraka::all_backends) {
        // Prints and goes on instead of using GTEST_SKIP, which would leave the test and drop the
        // backends still to come.
        if (!haraka::backend_supported(b)) {
            std::printf("[ SKIPPED  ] backend %s: not on this CPU\n", haraka::backend_name(b));
            continue;
        }
        ASSERT_TRUE(haraka::use_backend(b));
        const auto list = repeated(items->size());
        // expected() runs inside expect_same, after the switch, so the single verifications are
        // made with backend `b` selected too.
        expect_same(list, batch(list, 1, false), std::string("backend ") + haraka::backend_name(b));
        // Groups that start at other items, and a batch of one.
        const auto shifted = std::vector<const item *>(list.begin() + 3, list.end());
        expect_same(shifted, batch(shifted, 1, false), "shifted by three");
        const auto one = std::vector<const item *>(list.begin() + 1, list.begin() + 2);
        expect_same(one, batch(one, 1, false), "one item");
    }
    haraka::use_backend(before);
}

TEST_F(Table, ParallelBatchEqualsSingle) {
    // 3 * 34 + 5 = 107 items: the list ends inside a repetition of the table, and the same item
    // turns up at several positions.
    const auto list = repeated(3 * items->size() + 5);
    for (unsigned threads : {0u, 1u, 2u, 5u, 64u}) {
        expect_same(list, batch(list, threads, true), "threads " + std::to_string(threads));
    }
}

TEST_F(Table, BatchArgumentsAreChecked) {
    int result = 7;
    // `p` itself is null but `&p` is not: passing `&p` gives a valid array whose one entry is a
    // null pointer. That is how the calls below tell a missing array from a missing signature,
    // message or key.
    const unsigned char *p = nullptr;
    unsigned long long len = 0;
    EXPECT_EQ(kelvaris_verify_batch(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(kelvaris_verify_batch(1, &p, &len, &p, &len, nullptr, &result), -1);
    EXPECT_EQ(kelvaris_verify_batch(1, &p, &len, &p, &len, &p, nullptr), -1);
    EXPECT_EQ(kelvaris_verify_batch_parallel(1, nullptr, &len, &p, &len, &p, &result, 4), -1);
    // The refused calls must not have touched the result.
    EXPECT_EQ(result, 7);
    // With every array present the call succeeds, and the null entries of length 0 make the item
    // fail: return value 0, result -1.
    EXPECT_EQ(kelvaris_verify_batch(1, &p, &len, &p, &len, &p, &result), 0);
    EXPECT_EQ(result, -1);
}

// Streaming over the cuts of `msg` at `cuts` (offsets, in order), with an
// empty update before every piece.
int stream(const item &it, const std::vector<std::size_t> &cuts, bool empty_updates) {
    kelvaris_verify_ctx ctx;
    kelvaris_verify_init(&ctx, it.sig_ptr(), it.siglen(), it.pk_ptr());
    std::size_t at = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(it.msg.size());
    for (std::size_t end : ends) {
        // Cuts past the end are pulled back to it: 15 bytes cut at 31, 32 and 64 give one piece of
        // 15 bytes and then empty ones.
        end = std::min(end, it.msg.size());
        if (empty_updates) {
            kelvaris_verify_update(&ctx, nullptr, 0);
        }
        // Empty pieces are passed on for real messages but left out for null ones. A null message
        // of 100 bytes cut at 50 gives two updates with a null pointer and length 50; the offset
        // is never added to the null pointer.
        if (end > at || !it.null_msg) {
            kelvaris_verify_update(&ctx, it.msg_ptr() == nullptr ? nullptr : it.msg_ptr() + at,
                                   end - at);
        }
        at = std::max(at, end);
    }
    return kelvaris_verify_final(&ctx, it.sig_ptr(), it.siglen());
}

TEST_F(Table, StreamingEqualsSingleHoweverTheMessageIsCut) {
    for (const item &it : *items) {
        const std::size_t n = it.msg.size();
        std::vector<std::vector<std::size_t>> ways = {{}, {0}, {n / 2}, {31, 32, 64}, {1, 33}};
        std::vector<std::size_t> bytewise(n);
        // Cuts at 0, 1, ..., n - 1: an empty piece first, then one byte at a time.
        std::iota(bytewise.begin(), bytewise.end(), 0);
        ways.push_back(bytewise);
        std::vector<std::size_t> uneven;
        // The step is 1, 4, 13, 3, 10, 31 and so on, giving cuts at 0, 1, 5, 18, 21, 31, 62. It is
        // never below 1, so the loop ends.
        for (std::size_t at = 0, step = 1; at < n; at += step, step = step * 3 % 37 + 1) {
            uneven.push_back(at);
        }
        ways.push_back(uneven);
        const int expected = it.expected();
        for (std::size_t w = 0; w < ways.size(); ++w) {
            // Odd ways, the bytewise one among them, also get an empty update before every piece.
            EXPECT_EQ(stream(it, ways[w], w % 2 == 1), expected) << it.what << ", cut " << w;
        }
    }
}

TEST_F(Table, StreamingContextRules) {
    // Item 5 is the good signature of 33 bytes under key 0, long enough for the split after 10
    // bytes below; item 6 has another message and another key.
    const item &good = (*items)[5];
    ASSERT_EQ(good.expected(), 0);
    const item &other = (*items)[6];
    kelvaris_verify_ctx ctx;
    ASSERT_EQ(kelvaris_verify_init(&ctx, good.sig.data(), good.sig.size(), good.pk->data()), 0);
    ASSERT_EQ(kelvaris_verify_update(&ctx, good.msg.data(), 10), 0);
    // A copy goes on by itself.
    kelvaris_verify_ctx copy = ctx;
    ASSERT_EQ(kelvaris_verify_update(&ctx, good.msg.data() + 10, good.msg.size() - 10), 0);
    EXPECT_EQ(kelvaris_verify_final(&ctx, good.sig.data(), good.sig.size()), 0);
    // Finished: neither update nor final again.
    EXPECT_EQ(kelvaris_verify_update(&ctx, good.msg.data(), 1), -1);
    EXPECT_EQ(kelvaris_verify_final(&ctx, good.sig.data(), good.sig.size()), -1);
    // The copy lacks the rest of the message.
    EXPECT_EQ(kelvaris_verify_final(&copy, good.sig.data(), good.sig.size()), -1);
    // final with another signature than init's.
    ASSERT_EQ(kelvaris_verify_init(&ctx, good.sig.data(), good.sig.size(), good.pk->data()), 0);
    ASSERT_EQ(kelvaris_verify_update(&ctx, good.msg.data(), good.msg.size()), 0);
    EXPECT_EQ(kelvaris_verify_final(&ctx, other.sig.data(), other.sig.size()), -1);
    // A wrong length at init, and a null piece with a length.
    EXPECT_EQ(kelvaris_verify_init(&ctx, good.sig.data(), good.sig.size() - 1, good.pk->data()),
              -1);
    EXPECT_EQ(kelvaris_verify_final(&ctx, good.sig.data(), good.sig.size()), -1);
    ASSERT_EQ(kelvaris_verify_init(&ctx, good.sig.data(), good.sig.size(), good.pk->data()), 0);
    EXPECT_EQ(kelvaris_verify_update(&ctx, nullptr, 3), -1);
    // One refused update spoils the context for good: a correct piece afterwards is refused as
    // well, and so is final.
    EXPECT_EQ(kelvaris_verify_update(&ctx, good.msg.data(), good.msg.size()), -1);
    EXPECT_EQ(kelvaris_verify_final(&ctx, good.sig.data(), good.sig.size()), -1);
    EXPECT_EQ(kelvaris_verify_update(nullptr, good.msg.data(), 1), -1);
    EXPECT_EQ(kelvaris_verify_final(nullptr, good.sig.data(), good.sig.size()), -1);
}

// --- The keyed hashes -------------------------------------------------------

struct seeded {
    // Must stay declared before `ctx`: members are initialised in declaration order, and the
    // context is built from this vector's data.
    bytes pub_seed;
    haraka::operation_context ctx;
    explicit seeded(std::uint8_t first)
        : pub_seed(pattern(16, first, 13)), ctx(pub_seed.data(), nullptr) {}
};

class Keyed : public ::testing::TestWithParam<haraka::backend> {
protected:
    void SetUp() override {
        // Skipping leaves SetUp with `keys_` still empty. GoogleTest runs TearDown all the same,
        // which reads the empty vector as "no backend was recorded" and does not switch to the
        // unset `before_`.
        if (!haraka::keyed_supported(GetParam())) {
            GTEST_SKIP() << "backend " << haraka::backend_name(GetParam())
                         << ": not on this CPU or without keyed batches";
        }
        before_ = haraka::active_backend();
        // Comes before the keys are made, so that their contexts are built with the tested backend
        // selected.
        ASSERT_TRUE(haraka::use_backend(GetParam()));
        for (std::uint8_t k = 0; k < 3; ++k) {
            keys_.push_back(std::make_unique<seeded>(static_cast<std::uint8_t>(40 * k + 1)));
        }
    }
    void TearDown() override {
        if (!keys_.empty()) {
            haraka::use_backend(before_);
        }
    }
    // Job i's key: runs of one key, and keys changing from job to job.
    const seeded &key_of(std::size_t i) const {
        // Jobs 0 to 6 use key 0, 7 to 13 key 1 and 14 to 19 key 2. From 20 on the keys run 1, 1,
        // 0, 2, 2, 1, never more than two alike in a row.
        return *keys_[i < 20 ? (i / 7) % 3 : (i * 5 + i / 3) % 3];
    }
    haraka::backend before_{};
    std::vector<std::unique_ptr<seeded>> keys_;
};

TEST_P(Keyed, SeededConstantsEqualAContextsConstants) {
    // Full size from the start, because `out` keeps pointers to the elements.
    std::vector<haraka::round_constants> rc(keys_.size());
    std::vector<haraka::round_constants *> out;
    std::vector<const std::uint8_t *> seeds;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
        out.push_back(&rc[k]);
        seeds.push_back(keys_[k]->pub_seed.data());
    }
    haraka::seed_public_constants(GetParam(), out, seeds);
    for (std::size_t k = 0; k < keys_.size(); ++k) {
        const haraka::round_constants &want = keys_[k]->ctx.rc;
        EXPECT_EQ(std::memcmp(rc[k].rc512, want.rc512, sizeof want.rc512), 0) << k;
        EXPECT_EQ(std::memcmp(rc[k].rc256, want.rc256, sizeof want.rc256), 0) << k;
        EXPECT_EQ(std::memcmp(rc[k].rc256x2, want.rc256x2, sizeof want.rc256x2), 0) << k;
        // The four-lane forms the 512-bit backend's batches read.
        if (GetParam() == haraka::backend::vaes512) {
            EXPECT_EQ(std::memcmp(rc[k].rc512x4, want.rc512x4, sizeof want.rc512x4), 0) << k;
            EXPECT_EQ(std::memcmp(rc[k].rc256x4, want.rc256x4, sizeof want.rc256x4), 0) << k;
        }
    }
}

TEST_P(Keyed, HashesEqualTheSingleKeyHashes) {
    // Every count up to past the kernels' group and chunk sizes, blocks of
    // one, two, 33 and 35, outputs in place of their inputs.
    constexpr std::size_t MAX = 70;
    // Enough for 70 jobs of 35 blocks. The bytes repeat every 256, so one-block jobs 0 and 16 hash
    // the same input; their addresses, different for every job, tell them apart.
    const bytes in = pattern(MAX * 35 * 16, 9, 3);
    std::vector<std::array<std::uint8_t, 32>> addrs(MAX);
    for (std::size_t i = 0; i < MAX; ++i) {
        const bytes a = pattern(32, static_cast<std::uint8_t>(i * 11), 5);
        std::copy(a.begin(), a.end(), addrs[i].begin());
    }
    for (std::uint32_t blocks : {1u, 2u, 33u, 35u}) {
        for (std::size_t n : {1u, 2u, 3u, 7u, 8u, 9u, 16u, 17u, 31u, 33u, 64u, 65u, 70u}) {
            if (blocks > 2 && n > 20) {
                continue;
            }
            const std::size_t len = blocks * HASH_LEN;
            // A copy, because the outputs overwrite the start of each job's input; the reference
            // hashes below read the untouched `in`.
            bytes got(in.begin(), in.begin() + n * len);
            std::vector<haraka::keyed_job> jobs;
            for (std::size_t i = 0; i < n; ++i) {
                std::uint8_t *p = got.data() + i * len;
                jobs.push_back({p, p, addrs[i].data(), &key_of(i).ctx.rc});
            }
            if (blocks == 1) {
                haraka::keyed_thash1_many(GetParam(), jobs);
            } else {
                haraka::keyed_thash_many(GetParam(), jobs, blocks);
            }
            for (std::size_t i = 0; i < n; ++i) {
                std::array<std::uint8_t, 16> want;
                kelvaris::hash::thash(key_of(i).ctx, want.data(), in.data() + i * len, blocks,
                                      addrs[i].data());
                EXPECT_EQ(std::memcmp(got.data() + i * len, want.data(), 16), 0)
                    << "blocks " << blocks << ", jobs " << n << ", job " << i;
            }
        }
    }
}

TEST_P(Keyed, ChainWalksEqualTheSingleKeyWalks) {
    // Sets of one key pair's walks each (their addresses share block 0):
    // fewer and more sets than one walk takes, sets of no chain, of one, of
    // a key pair's 35 and of the 64 a set may hold; walks of every length
    // from none to 15, and keys shared by several sets.
    struct shape {
        std::size_t sets;
        std::size_t jobs;  // per set; set s has jobs - s % 3 (at least 0)
    };
    for (const shape sh : {shape{1, 1}, shape{1, 35}, shape{2, 3}, shape{5, 35}, shape{8, 35},
                           shape{9, 35}, shape{17, 36}, shape{3, 64}, shape{4, 2}}) {
        std::vector<std::size_t> sizes;
        std::size_t total = 0;
        for (std::size_t s = 0; s < sh.sets; ++s) {
            // Sizes vary within a shape: {4, 2} gives sets of 2, 1, 0 and 2 walks, which is where
            // the set of no chain comes from.
            sizes.push_back(sh.jobs >= s % 3 ? sh.jobs - s % 3 : 0);
            total += sizes.back();
        }
        // 16 bytes more than the walks need, as a border whose bytes are compared at the end.
        bytes values = pattern(total * 16 + 16, static_cast<std::uint8_t>(sh.sets), 3);
        const bytes start_values = values;
        // `addrs` and `jobs` get their final size here because the jobs and sets built below hold
        // pointers into them.
        std::vector<std::array<std::uint8_t, 32>> addrs(total);
        std::vector<haraka::chain_job> jobs(total);
        std::vector<haraka::keyed_walks> sets;
        std::vector<const seeded *> key_of_job;
        std::size_t at = 0;
        for (std::size_t s = 0; s < sh.sets; ++s) {
            const bytes block0 = pattern(16, static_cast<std::uint8_t>(s * 29 + 1), 7);
            // The first argument to vary is the set, so all walks of one set share a key. For the
            // shape {5, 35} the sets use keys 0, 1, 2, 0, 1.
            const seeded &key = key_of(s * 3 + sh.jobs);
            for (std::size_t c = 0; c < sizes[s]; ++c, ++at) {
                std::copy(block0.begin(), block0.end(), addrs[at].begin());
                const bytes block1 = pattern(16, static_cast<std::uint8_t>(at * 5 + c), 11);
                std::copy(block1.begin(), block1.end(), addrs[at].begin() + 16);
                const auto start = static_cast<std::uint8_t>((at * 7 + s) % 16);
                // Mostly to the end of the chain; some stop short, some take
                // no step (end at or before start).
                const auto end = static_cast<std::uint8_t>(at % 5 == 4 ? start : 15 - at % 4);
                jobs[at] = {values.data() + 16 * at, addrs[at].data(), start, end, 0, nullptr};
                key_of_job.push_back(&key);
            }
            // `at` has already moved past this set's jobs, so its first one lies sizes[s] back.
            // For the shape {2, 3}, `at` is 5 after the second set of 2, whose jobs start at 3.
            sets.push_back({&key.ctx.rc, jobs.data() + (at - sizes[s]), sizes[s]});
        }
        haraka::keyed_walks_many(GetParam(), sets);
        for (std::size_t i = 0; i < total; ++i) {
            std::array<std::uint8_t, 32> addr = addrs[i];
            std::array<std::uint8_t, 16> want;
            std::memcpy(want.data(), start_values.data() + 16 * i, 16);
            // The reference walk hashes the value onto itself once per position, with the position
            // in the address's last byte; `end` itself is not hashed. It starts from start_values
            // because the walks have replaced `values` in place.
            for (unsigned pos = jobs[i].start; pos < jobs[i].end; ++pos) {
                addr[31] = static_cast<std::uint8_t>(pos);
                kelvaris::hash::thash(key_of_job[i]->ctx, want.data(), want.data(), 1, addr.data());
            }
            EXPECT_EQ(std::memcmp(values.data() + 16 * i, want.data(), 16), 0)
                << sh.sets << " sets of " << sh.jobs << ": walk " << i;
        }
        // Nothing past the last value is written.
        EXPECT_TRUE(std::equal(values.end() - 16, values.end(), start_values.end() - 16));
    }
}

}  // namespace

namespace kelvaris::haraka {
// Test names and messages show a backend by its name.
void PrintTo(backend b, std::ostream *os) { *os << backend_name(b); }
}  // namespace kelvaris::haraka

namespace {

// The names become part of the test names, so backend_name must give distinct names of letters,
// digits and underscores, as GoogleTest demands. Backends this CPU lacks are still listed and skip
// in SetUp.
INSTANTIATE_TEST_SUITE_P(Backends, Keyed,
                         ::testing::Values(haraka::backend::aesni, haraka::backend::vaes,
                                           haraka::backend::vaes512, haraka::backend::armv8aes),
                         [](const auto &info) { return haraka::backend_name(info.param); });

}  // namespace
