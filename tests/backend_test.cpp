// The hardware backends compute exactly what the bitsliced core computes:
// random inputs, tables seeded from random keys, every entry point, single
// and batched, and a whole signature.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "hash/haraka.h"
#include "hash/haraka_backend.h"
#include "hash/haraka_keyed.h"
#include "hash/haraka_table.h"
#include "hash/hash_haraka.h"
#include "hash/hash_internal.h"
#include "common/rng.h"
#include "sign/api.h"

namespace {

namespace hk = kelvaris::haraka;
using bytes = std::vector<std::uint8_t>;

// Takes the low 8 bits of one 64-bit draw per byte, so the result depends on the generator's seed
// and on the order of the calls before it.
bytes random_bytes(std::mt19937_64 &rng, std::size_t n) {
    bytes b(n);
    for (auto &x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return b;
}

// Everything one backend computes on one set of inputs.
struct results {
    // Each string collects the outputs of one entry point in a fixed order, so two runs over the
    // same inputs can be compared byte for byte. prepared and prepared_direct are filled in step,
    // the two-step hash beside the direct one, and must match within a single run too.
    bytes perm, hash512, hash256, hash256_sk, sponge, perms, thash1, prf, chains, thash_multi,
        long_sponge, prepared, prepared_direct;

    bool operator==(const results &) const = default;
};

// Also sizes the inputs: 64 bytes a job in `in` (1344), 32 in `addrs` (672) and 16 in `values`
// (336). A loop with more jobs than this must wrap its index modulo JOBS or read past their ends.
constexpr std::size_t JOBS = 21;  // several groups of every backend, and a tail

// Runs on whichever backend is active: thread_context() is asked for again at each batched call,
// so the caller selects the backend and seeds the hash first. The three inputs must have the sizes
// that JOBS gives them, since they are indexed without checks.
results run_all(const bytes &in, const bytes &addrs, const bytes &values) {
    results r;
    r.perm.resize(64);
    haraka512_perm(r.perm.data(), in.data());
    r.hash512.resize(32);
    haraka512(r.hash512.data(), in.data());
    r.hash256.resize(32);
    haraka256(r.hash256.data(), in.data());
    r.hash256_sk.resize(32);
    haraka256_sk(r.hash256_sk.data(), in.data());
    r.sponge.resize(200);
    haraka_S(r.sponge.data(), r.sponge.size(), in.data(), in.size());

    // Going through every count from 1 to 21 meets each way a batch can split into full groups and
    // a remainder. perms ends with 64 * (1 + ... + 21) = 14784 bytes, thash1 and prf with 3696
    // each.
    for (std::size_t n = 1; n <= JOBS; ++n) {
        // The permutation works in place, so it gets a copy and `in` stays the same for the later
        // steps and for the next backend.
        bytes states(in.begin(), in.begin() + 64 * n);
        hk::perm512_many(hk::thread_context(), states.data(), n);
        r.perms.insert(r.perms.end(), states.begin(), states.end());

        // The jobs hold pointers into this buffer, so it must not be resized once they are built.
        // The thash1 outputs are saved before the prf jobs write over the same slots.
        bytes out(16 * n);
        std::vector<hk::thash1_job> tj;
        std::vector<hk::prf_job> pj;
        for (std::size_t i = 0; i < n; ++i) {
            tj.push_back({out.data() + 16 * i, values.data() + 16 * i, addrs.data() + 32 * i});
        }
        hk::thash1_many(hk::thread_context(), tj);
        r.thash1.insert(r.thash1.end(), out.begin(), out.end());
        for (std::size_t i = 0; i < n; ++i) {
            pj.push_back({out.data() + 16 * i, addrs.data() + 32 * i});
        }
        hk::prf_many(hk::thread_context(), pj);
        r.prf.insert(r.prf.end(), out.begin(), out.end());
    }

    // Chain walks: from secret values (every walk starts at 0) with ends and
    // captures of all kinds, and from given values with random ranges, the
    // same positions for all or not, in numbers that fill batches and leave
    // tails.
    for (const bool from_secret : {true, false}) {
        for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8},
                                    std::size_t{35}, std::size_t{280}}) {
            for (const bool uniform : {true, false}) {
                // Each walk reads its starting value here and leaves its end value in the same 16
                // bytes, hence a fresh copy for every combination.
                bytes value(16 * n);
                // Walks without a capture leave their slot at 0xEE, so a write there by one
                // backend and not by the other shows up as a difference.
                bytes captured(16 * n, 0xEE);
                std::vector<hk::chain_job> jobs(n);
                for (std::size_t i = 0; i < n; ++i) {
                    std::copy_n(values.begin() + 16 * (i % JOBS), 16, value.begin() + 16 * i);
                    // Two address bytes reduced to 0..15 serve as pseudo-random chain positions.
                    // The index wraps because 7 * i reaches 1953 at i = 279, while addrs has 672
                    // bytes.
                    const std::uint8_t a = static_cast<std::uint8_t>(addrs[(7 * i) % addrs.size()] % 16);
                    const std::uint8_t b = static_cast<std::uint8_t>(addrs[(7 * i + 1) % addrs.size()] % 16);
                    // With a = 12 and b = 5, a uniform walk runs 0 to 15, a non-uniform one from a
                    // secret runs 0 to 12, and one from a given value runs 5 to 12. Taking the
                    // minimum and maximum keeps start at or below end; equal bytes give a walk of
                    // no steps.
                    std::uint8_t start = from_secret || uniform ? 0 : std::min(a, b);
                    std::uint8_t end = uniform ? 15 : std::max(a, b);
                    if (!uniform && from_secret) end = a;
                    // The capture position is the middle of the range, rounded down: 5 to 12 gives
                    // 5 + 3 = 8. It lies within the walk even when start equals end.
                    const std::uint8_t at = static_cast<std::uint8_t>(start + (end - start) / 2);
                    // Every third walk asks for a capture, so walks with and without one mix in a
                    // batch: 12 of 35 have one. Addresses repeat after JOBS walks, as the values
                    // do.
                    jobs[i] = {value.data() + 16 * i, addrs.data() + 32 * (i % JOBS), start, end, at,
                               i % 3 == 0 ? captured.data() + 16 * i : nullptr};
                }
                hk::chains_many(hk::thread_context(), jobs, from_secret);
                r.chains.insert(r.chains.end(), value.begin(), value.end());
                r.chains.insert(r.chains.end(), captured.begin(), captured.end());
            }
        }
    }

    // Tweakable hashes of several blocks, even and odd counts.
    for (const std::uint32_t blocks : {2u, 3u, 33u, 35u}) {
        for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{9}}) {
            bytes out(16 * n, 0xEE);
            std::vector<kelvaris::hash::thash_job> jobs;
            for (std::size_t i = 0; i < n; ++i) {
                // Byte offsets 0, 1 and 2 give neighbouring jobs different inputs and make a
                // backend read blocks at unaligned addresses. The inputs overlap, which is
                // harmless as they are only read.
                jobs.push_back({out.data() + 16 * i, in.data() + (i % 3), addrs.data() + 32 * i});
            }
            kelvaris::hash::thash_many(hk::thread_context(), jobs, blocks);
            r.thash_multi.insert(r.thash_multi.end(), out.begin(), out.end());
        }
    }

    // Chain walks from given values whose addresses share their first block
    // (layer and tree), as the chains of one verification layer do: the
    // walker makes that block's first rounds once.
    {
        constexpr std::size_t n = 35;
        bytes shared(32 * n);
        bytes value(16 * n);
        std::vector<hk::chain_job> jobs(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Bytes 0 to 15 come from address 0 for every walk, and bytes 16 to 31 from the walk's
            // own address. Only the first half is therefore common to the batch.
            std::copy_n(addrs.begin(), 16, shared.begin() + 32 * i);
            std::copy_n(addrs.begin() + 32 * (i % JOBS) + 16, 16, shared.begin() + 32 * i + 16);
            std::copy_n(values.begin() + 16 * (i % JOBS), 16, value.begin() + 16 * i);
            // Start positions differ from walk to walk while all end at 15, so the walks of one
            // batch finish after different numbers of steps; a start of 15 takes none. The capture
            // pointer is null throughout.
            jobs[i] = {value.data() + 16 * i, shared.data() + 32 * i,
                       static_cast<std::uint8_t>(addrs[i] % 16), 15, 0, nullptr};
        }
        hk::chains_many(hk::thread_context(), jobs, false);
        r.chains.insert(r.chains.end(), value.begin(), value.end());
    }

    // Prepared tweakable hashes: one preparation call over jobs of mixed
    // lengths (longest first, then out of order), each finished alone and in
    // batches; every output equals the hash made directly.
    for (const bool sorted : {true, false}) {
        // Eighteen jobs: eleven of 2 blocks, two of 3, two of 33 and three of 35. In this order
        // long and short jobs alternate, so a preparation that relies on neighbours having equal
        // lengths fails in the unsorted pass.
        const std::uint32_t lengths[] = {35, 33, 35, 2, 2, 3, 2, 35, 2, 2, 3, 2, 2, 2, 2, 2, 33, 2};
        constexpr std::size_t n = std::size(lengths);
        std::vector<std::uint32_t> blocks(lengths, lengths + n);
        if (sorted) {
            std::stable_sort(blocks.begin(), blocks.end(), std::greater<>());
        }
        // Both vectors get their final size before any pointer is taken, as the jobs below point
        // into their elements.
        std::vector<std::array<std::uint8_t, 64>> states(n);
        std::vector<bytes> masks(n);
        std::vector<kelvaris::hash::thash_prepare_job> jobs(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The mask length depends on the block count, so each buffer is sized from the job's
            // own entry after any sorting.
            masks[i].resize(kelvaris::hash::thash_mask_len(blocks[i]));
            jobs[i] = {addrs.data() + 32 * (i % JOBS), blocks[i], states[i].data(),
                       masks[i].data()};
        }
        kelvaris::hash::thash_prepare_many(hk::thread_context(), jobs);
        // A finish call takes one block count for all its jobs, so the mixed preparation is
        // finished in four passes, each picking the jobs of its length.
        for (const std::uint32_t b : {2u, 3u, 33u, 35u}) {
            std::vector<kelvaris::hash::thash_finish_job> finish;
            std::vector<kelvaris::hash::thash_job> direct;
            // Slots of jobs with another length keep 0xEE in both buffers. Comparing the whole
            // buffers thus also catches a write outside the slots a call was given.
            bytes out(16 * n, 0xEE);
            bytes expected(16 * n, 0xEE);
            for (std::size_t i = 0; i < n; ++i) {
                if (blocks[i] == b) {
                    finish.push_back({out.data() + 16 * i, in.data() + (i % 5), states[i].data(),
                                      masks[i].data()});
                    direct.push_back({expected.data() + 16 * i, in.data() + (i % 5),
                                      addrs.data() + 32 * (i % JOBS)});
                }
            }
            kelvaris::hash::thash_many(hk::thread_context(), direct, b);
            kelvaris::hash::thash_finish_many(hk::thread_context(), finish, b);
            r.prepared.insert(r.prepared.end(), out.begin(), out.end());
            r.prepared_direct.insert(r.prepared_direct.end(), expected.begin(), expected.end());
            // The same states and masks are used a second time, one job per call, so finishing
            // must leave them unchanged. The outputs land in the same slots, which is why the same
            // expected bytes are appended twice.
            for (const auto &job : finish) {
                kelvaris::hash::thash_finish_many(hk::thread_context(), {&job, 1}, b);
            }
            r.prepared.insert(r.prepared.end(), out.begin(), out.end());
            r.prepared_direct.insert(r.prepared_direct.end(), expected.begin(), expected.end());
        }
    }

    // The sponge over inputs of many whole blocks, one-shot and in pieces.
    r.long_sponge.resize(64);
    // The first 32 bytes come from the one-shot call, the last 32 from the incremental one below.
    haraka_S(r.long_sponge.data(), 32, in.data(), in.size());
    haraka_S_inc_state st;
    haraka_S_inc_init(st);
    // Five bytes do not fill a block, so the second call must complete a partly filled one before
    // it can take whole blocks. Finalizing closes the input and has to come before the squeeze.
    haraka_S_inc_absorb(st, in.data(), 5);
    haraka_S_inc_absorb(st, in.data() + 5, in.size() - 5);
    haraka_S_inc_finalize(st);
    haraka_S_inc_squeeze(r.long_sponge.data() + 32, 32, st);
    return r;
}

// The active backend is state of the whole process, so this fixture sets it before each test and
// puts it back afterwards.
class Backends : public ::testing::TestWithParam<hk::backend> {
protected:
    void SetUp() override {
        // Selecting the backend doubles as the check that the CPU has it. After a skip in SetUp
        // GoogleTest leaves out the test body but still calls TearDown.
        if (!hk::use_backend(GetParam())) {
            GTEST_SKIP() << "this CPU has no " << hk::backend_name(GetParam()) << " backend";
        }
        hk::use_backend(hk::backend::portable);
    }
    // Tests that run later in the same process start from the best backend, not from the one
    // tested here.
    void TearDown() override { hk::use_backend(hk::best_backend()); }
};

TEST_P(Backends, EqualPortableOnRandomInputsAndKeys) {
    // The fixed seed makes a failure repeatable, and adding the parameter gives each backend
    // inputs of its own.
    std::mt19937_64 rng(0x5eed + static_cast<int>(GetParam()));
    for (int round = 0; round < 4; ++round) {
        const bytes pub_seed = random_bytes(rng, 16);
        const bytes sk_seed = random_bytes(rng, 16);
        // Round 0 seeds under the portable core, the later rounds under the backend left active by
        // the round before. The switches below come after the seeding, so the keys have to carry
        // over from one backend to another.
        initialize_hash_function(pub_seed.data(), sk_seed.data());

        const bytes in = random_bytes(rng, 64 * JOBS);
        const bytes addrs = random_bytes(rng, 32 * JOBS);
        const bytes values = random_bytes(rng, 16 * JOBS);

        ASSERT_TRUE(hk::use_backend(hk::backend::portable));
        const results reference = run_all(in, addrs, values);
        ASSERT_TRUE(hk::use_backend(GetParam()));
        const results other = run_all(in, addrs, values);
        // Comparing field by field makes a failure name the entry point that differs.
        EXPECT_EQ(other.perm, reference.perm);
        EXPECT_EQ(other.hash512, reference.hash512);
        EXPECT_EQ(other.hash256, reference.hash256);
        EXPECT_EQ(other.hash256_sk, reference.hash256_sk);
        EXPECT_EQ(other.sponge, reference.sponge);
        EXPECT_EQ(other.perms, reference.perms);
        EXPECT_EQ(other.thash1, reference.thash1);
        EXPECT_EQ(other.prf, reference.prf);
        EXPECT_EQ(other.chains, reference.chains);
        EXPECT_EQ(other.thash_multi, reference.thash_multi);
        EXPECT_EQ(other.long_sponge, reference.long_sponge);
        EXPECT_EQ(other.prepared, reference.prepared);
        // This compares two ways to the same hash within one backend, so it also catches a mistake
        // that both backends share, which the comparison above would miss.
        EXPECT_EQ(other.prepared, other.prepared_direct);
        EXPECT_EQ(reference.prepared, reference.prepared_direct);
    }
}

TEST_P(Backends, SignIdentically) {
    std::array<std::uint8_t, 48> entropy{};
    entropy[0] = 0xB5;
    const bytes msg = {'b', 'a', 'c', 'k', 'e', 'n', 'd'};
    // Returns the public key followed by the signature, so one comparison covers key generation
    // and signing. It uses EXPECT_TRUE because GoogleTest's ASSERT macros return without a value
    // and cannot be used where one is returned.
    auto sign_with = [&](hk::backend b) {
        EXPECT_TRUE(hk::use_backend(b));
        // Seeding again on each call makes both runs draw the same random bytes for the keys and
        // the signature; without it the second run would continue the first one's sequence and
        // differ.
        randombytes_init(entropy.data(), nullptr, 256);
        std::array<std::uint8_t, CRYPTO_PUBLICKEYBYTES> pk;
        std::array<std::uint8_t, CRYPTO_SECRETKEYBYTES> sk;
        crypto_sign_keypair(pk.data(), sk.data());
        bytes sig(CRYPTO_BYTES);
        unsigned long long siglen = 0;
        crypto_sign_signature(sig.data(), &siglen, msg.data(), msg.size(), sk.data());
        sig.insert(sig.begin(), pk.begin(), pk.end());
        return sig;
    };
    const bytes reference = sign_with(hk::backend::portable);
    EXPECT_EQ(sign_with(GetParam()), reference);
}

// The portable core is absent because it is the reference. Backends of both processor families are
// listed and those the CPU lacks skip themselves. The backend names become test names, so they may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Hardware, Backends,
                         ::testing::Values(hk::backend::aesni, hk::backend::vaes,
                                           hk::backend::vaes512, hk::backend::armv8aes),
                         [](const auto &info) { return std::string(hk::backend_name(info.param)); });

// --- The backend table ---------------------------------------------------------

// Every entry the CPU runs: under its own id and name, every slot filled
// (the keyed batches too, but in the portable entry, which has none), and a
// context derived for it runs it.
TEST(BackendTable, EveryEntryIsWhole) {
    // Counts the entries actually checked, so that the test cannot pass by skipping all of them.
    int entries = 0;
    for (hk::backend b : hk::all_backends) {
        const hk::backend_ops *e = hk::backend_entry(static_cast<std::uint8_t>(b));
        if (e == nullptr) {
            // The table and backend_supported must agree on what is missing. The message is
            // printed by hand because GTEST_SKIP would leave the test and the remaining backends
            // would go unchecked.
            EXPECT_FALSE(hk::backend_supported(b));
            std::printf("[ SKIPPED  ] %s: not in this build or not on this CPU\n",
                        hk::backend_name(b));
            continue;
        }
        ++entries;
        SCOPED_TRACE(hk::backend_name(b));
        EXPECT_EQ(e->id, static_cast<std::uint8_t>(b));
        EXPECT_STREQ(e->name, hk::backend_name(b));
        // All needed bits must be present, not just some: needs 101 with features 111 gives 101
        // and passes, with features 100 gives 100 and fails.
        EXPECT_EQ(hk::cpu_features() & e->needs, e->needs);
        // The function pointers are cast only so that one loop can compare them with null. A slot
        // added to backend_ops is not checked until it is listed here.
        const void *slots[] = {
            reinterpret_cast<const void *>(e->derive), reinterpret_cast<const void *>(e->perm512),
            reinterpret_cast<const void *>(e->hash512), reinterpret_cast<const void *>(e->hash256),
            reinterpret_cast<const void *>(e->perm512_many),
            reinterpret_cast<const void *>(e->thash1_many),
            reinterpret_cast<const void *>(e->prf_many),
            reinterpret_cast<const void *>(e->chains_many),
            reinterpret_cast<const void *>(e->absorb), reinterpret_cast<const void *>(e->thash_many),
            reinterpret_cast<const void *>(e->thash_prepare),
            reinterpret_cast<const void *>(e->thash_finish_many),
            reinterpret_cast<const void *>(e->thash_finish1),
            reinterpret_cast<const void *>(e->digest_perm),
            reinterpret_cast<const void *>(e->digest_absorb)};
        for (const void *slot : slots) {
            EXPECT_NE(slot, nullptr);
        }
        // The five keyed slots are all filled or all null, as keyed_supported reports. The
        // comparison below works both ways, so a filled slot in the portable entry fails too.
        const bool keyed = b != hk::backend::portable;
        EXPECT_EQ(hk::keyed_supported(b), keyed);
        for (const void *slot : {reinterpret_cast<const void *>(e->keyed_thash1_many),
                                 reinterpret_cast<const void *>(e->keyed_thash_many),
                                 reinterpret_cast<const void *>(e->walks_many),
                                 reinterpret_cast<const void *>(e->thash1_many_on),
                                 reinterpret_cast<const void *>(e->perm512_keyed)}) {
            EXPECT_EQ(slot != nullptr, keyed);
        }
        hk::context c;
        hk::derive_keys(c, b);
        // Compares addresses: the context must point at the table's own entry, not at a copy with
        // the same contents.
        EXPECT_EQ(c.ops, e);
    }
    EXPECT_GE(entries, 1);
    // This is the first id past the end, which relies on the ids running from 0 without gaps; 255
    // is the largest a byte can hold. Both must give null instead of reading beyond the table.
    EXPECT_EQ(hk::backend_entry(static_cast<std::uint8_t>(std::size(hk::all_backends))), nullptr);
    EXPECT_EQ(hk::backend_entry(255), nullptr);
    EXPECT_NE(std::string(hk::cpu_feature_names()), "");
    EXPECT_STREQ(kelvaris_backend_name(), hk::backend_name(hk::active_backend()));
    EXPECT_STREQ(kelvaris_cpu_features(), hk::cpu_feature_names());
}

// The detector's decision for CPUs with and without each feature, this
// build's processor's: the portable core where the AES instructions are
// missing. (The emulators at hand have no arm64 CPU without them.)
TEST(BackendTable, DecisionFollowsTheFeatures) {
    namespace c = hk::cpu;
    struct row {
        std::uint32_t features;
        hk::backend expected;
    };
    // A CPU without features gets the portable core in every build, so this row needs no
    // condition.
    std::vector<row> rows = {{0, hk::backend::portable}};
    // Asking the detector about a full set of features shows which processor family the build
    // decides for. Rows of the other family are left out, as this build would not choose those
    // backends.
    if (hk::backend_entry(static_cast<std::uint8_t>(hk::backend::armv8aes)) != nullptr ||
        hk::best_for(c::ASIMD | c::AES) == hk::backend::armv8aes) {
        rows.insert(rows.end(), {{c::ASIMD, hk::backend::portable},
                                 {c::AES, hk::backend::portable},
                                 {c::ASIMD | c::AES, hk::backend::armv8aes}});
    }
    if (hk::best_for(c::AES | c::SSE41) == hk::backend::aesni) {
        const std::uint32_t ni = c::AES | c::SSE41;
        // Each step up needs everything below it: vaes wants AVX2 and VAES on top of the aesni
        // pair, vaes512 also AVX512F. With VAES but no AVX2, or AVX512F but no VAES, the choice
        // falls back to aesni, and without AES even the wide sets give portable.
        rows.insert(rows.end(), {{c::AES, hk::backend::portable},
                                 {c::SSE41 | c::AVX2 | c::VAES | c::AVX512F, hk::backend::portable},
                                 {ni, hk::backend::aesni},
                                 {ni | c::AVX2, hk::backend::aesni},
                                 {ni | c::VAES, hk::backend::aesni},
                                 {ni | c::AVX2 | c::VAES, hk::backend::vaes},
                                 {ni | c::AVX2 | c::AVX512F, hk::backend::aesni},
                                 {ni | c::AVX2 | c::VAES | c::AVX512F, hk::backend::vaes512}});
    }
    for (const row &r : rows) {
        EXPECT_EQ(hk::best_for(r.features), r.expected) << "features " << r.features;
    }
    // Ties the decision, tested above on made-up feature sets, to the one the library makes for
    // the real CPU.
    EXPECT_EQ(hk::best_for(hk::cpu_features()), hk::best_backend());
    std::printf("this CPU: %s; best backend %s\n", hk::cpu_feature_names(),
                hk::backend_name(hk::best_backend()));
}

// KELVARIS_HARAKA in a process of its own: this program, started with
// KELVARIS_BACKEND_PROBE set, prints the backend the library chose and
// exits before GoogleTest's main.
const int probed = [] {
    if (std::getenv("KELVARIS_BACKEND_PROBE") == nullptr) {
        return 0;
    }
    // The C function that names it, which the doors show.
    std::printf("chose %s\n", kelvaris_backend_name());
    // _Exit does not flush stdio buffers, and output to a pipe is normally buffered, so without
    // this the line could be lost.
    std::fflush(stdout);
    std::_Exit(0);
}();

// What the probe prints, standard error first, with KELVARIS_HARAKA set to
// `value`.
std::string probe(const std::string &value) {
    // readlink writes no terminating zero; the zero-filled array and the byte held back from its
    // size supply it.
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(n, 0);
    const std::string command =
        "KELVARIS_BACKEND_PROBE=1 KELVARIS_HARAKA='" + value + "' '" + self + "' 2>&1";
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    // A failed popen skips the loop and leaves status at -1, which the check at the end reports.
    // Lines longer than the buffer arrive in parts and are joined again here.
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    const int status = p != nullptr ? pclose(p) : -1;
    // 126: the shell could not run it (a program of another processor, run
    // by an emulator the kernel does not know).
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 126) {
        return "cannot run: " + out;
    }
    EXPECT_EQ(status, 0);
    return out;
}

// A known backend the CPU runs is taken without a word; "auto" and an empty
// value take the best; anything else is reported on standard error, once,
// and the best backend is used.
TEST(BackendTable, EnvironmentChoiceAndItsWarnings) {
    ASSERT_EQ(probed, 0);
    const std::string best = hk::backend_name(hk::best_backend());
    struct row {
        std::string value;
        std::string chosen;
        const char *warning;  // null: none
    };
    // The bogus row spells out the list of names, so adding a backend changes the expected text.
    // VAES512 in capitals shows that names are matched by case.
    std::vector<row> rows = {
        {"auto", best, nullptr},
        {"", best, nullptr},
        {"portable", "portable", nullptr},
        {"bogus", best, "kelvaris: KELVARIS_HARAKA=bogus is not a backend (auto, portable, "
                        "aesni, vaes, vaes512, armv8aes); using "},
        {"VAES512", best, "is not a backend"},
    };
    // Every backend gets a row on every machine: one the CPU runs must be chosen silently, one it
    // lacks must give the best backend and a warning other than the one for unknown names.
    for (hk::backend b : hk::all_backends) {
        const std::string name = hk::backend_name(b);
        if (hk::backend_supported(b)) {
            rows.push_back({name, name, nullptr});
        } else {
            rows.push_back({name, best, "this CPU or build has no"});
        }
    }
    // One trial run decides whether the program can start itself at all, before the rows would
    // each fail for that reason. substr(12) drops the prefix "cannot run: ", which is 12
    // characters long.
    if (const std::string out = probe("auto"); out.rfind("cannot run: ", 0) == 0) {
        GTEST_SKIP() << "this program cannot start itself again (" << out.substr(12)
                     << "): under an emulator the kernel does not run it";
    }
    for (const row &r : rows) {
        SCOPED_TRACE("KELVARIS_HARAKA='" + r.value + "'");
        const std::string out = probe(r.value);
        const std::string chose = "chose " + r.chosen + "\n";
        if (r.warning == nullptr) {
            // Equality with the whole output proves the silence: any extra line on either stream
            // would fail here.
            EXPECT_EQ(out, chose);
        } else {
            EXPECT_NE(out.find(r.warning), std::string::npos) << out;
            // Two line ends mean one warning and one line from the probe, so a warning given twice
            // is caught.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
            // The warning must end with the backend that is then really used. With aesni as the
            // best, the output has to contain "using aesni" and, on the very next line, "chose
            // aesni".
            EXPECT_NE(out.find("using " + r.chosen + "\n" + chose), std::string::npos) << out;
        }
    }
}

}  // namespace
