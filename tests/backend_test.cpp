// The hardware backends compute exactly what the bitsliced core computes:
// random inputs, tables seeded from random keys, every entry point, single
// and batched, and a whole signature.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hash/haraka.h"
#include "hash/haraka_backend.h"
#include "hash/hash_haraka.h"
#include "hash/hash_internal.h"
#include "common/rng.h"
#include "sign/api.h"

namespace {

namespace hk = kelvaris::haraka;
using bytes = std::vector<std::uint8_t>;

// Each byte takes a whole draw of the generator and keeps its low eight bits, so the order of
// calls on one generator fixes the data: swapping two calls in a test changes the inputs of both.
bytes random_bytes(std::mt19937_64 &rng, std::size_t n) {
    bytes b(n);
    for (auto &x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return b;
}

// Everything one backend computes on one set of inputs.
struct results {
    // perms, thash1, prf and chains gather the outputs of many batch sizes end to end, so a
    // difference in one size shows in the whole vector. prepared and prepared_direct are filled in
    // step, one from prepared hashes and one from direct ones, and must match within a single
    // backend too.
    bytes perm, hash512, hash256, hash256_sk, sponge, perms, thash1, prf, chains, thash_multi,
        long_sponge, prepared, prepared_direct;

    bool operator==(const results &) const = default;
};

constexpr std::size_t JOBS = 21;  // several groups of every backend, and a tail

// Runs on whichever backend is active and on constants seeded beforehand; the caller sets both.
// The inputs must hold 64, 32 and 16 bytes per job for JOBS jobs, which is 1344, 672 and 336
// bytes, because the largest batch below reads all of them.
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
    // 200 bytes is no multiple of the sponge's 32-byte rate: six full blocks and 8 bytes of a
    // seventh, so the cut-off last block is covered as well.
    haraka_S(r.sponge.data(), r.sponge.size(), in.data(), in.size());

    // Each count from 1 to JOBS is run, so every split into full groups and a tail up to that size
    // occurs, whatever a backend's group width.
    for (std::size_t n = 1; n <= JOBS; ++n) {
        // The permutation works in place, so it gets a fresh copy; the later steps still need the
        // input unchanged.
        bytes states(in.begin(), in.begin() + 64 * n);
        hk::perm512_many(hk::thread_context(), states.data(), n);
        r.perms.insert(r.perms.end(), states.begin(), states.end());

        bytes out(16 * n);
        std::vector<hk::thash1_job> tj;
        std::vector<hk::prf_job> pj;
        for (std::size_t i = 0; i < n; ++i) {
            tj.push_back({out.data() + 16 * i, values.data() + 16 * i, addrs.data() + 32 * i});
        }
        hk::thash1_many(hk::thread_context(), tj);
        r.thash1.insert(r.thash1.end(), out.begin(), out.end());
        // The prf jobs write to the same buffer as the thash1 jobs, whose outputs have already
        // been saved. The buffer is not resized in between, so the pointers in both job lists stay
        // valid.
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
                bytes value(16 * n);
                // Only every third walk is given a place to capture to. The slots of the others
                // keep the 0xEE fill, and since the whole buffer is compared, a write by one
                // backend into a slot that was not asked for shows up.
                bytes captured(16 * n, 0xEE);
                std::vector<hk::chain_job> jobs(n);
                for (std::size_t i = 0; i < n; ++i) {
                    // There are only JOBS values and addresses, so larger batches reuse them: walk
                    // 21 starts from the value and address of walk 0, though usually with another
                    // range.
                    std::copy_n(values.begin() + 16 * (i % JOBS), 16, value.begin() + 16 * i);
                    const std::uint8_t a = static_cast<std::uint8_t>(addrs[(7 * i) % addrs.size()] % 16);
                    const std::uint8_t b = static_cast<std::uint8_t>(addrs[(7 * i + 1) % addrs.size()] % 16);
                    // With a = 9 and b = 4 the walk runs 0 to 15 if uniform, 0 to 9 from a secret
                    // value, and 4 to 9 from a given one. Start never exceeds end, but they may be
                    // equal (a = b, or a = 0 from a secret), which tests a walk of no steps.
                    std::uint8_t start = from_secret || uniform ? 0 : std::min(a, b);
                    std::uint8_t end = uniform ? 15 : std::max(a, b);
                    if (!uniform && from_secret) end = a;
                    // The midpoint rounded down, so it lies within the range: 4 to 9 gives 6, and
                    // a walk of no steps gives its start.
                    const std::uint8_t at = static_cast<std::uint8_t>(start + (end - start) / 2);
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
                // The inputs start 0, 1 or 2 bytes into the buffer, so a backend cannot rely on
                // aligned input. They overlap, which is harmless as they are only read.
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
            std::copy_n(addrs.begin(), 16, shared.begin() + 32 * i);
            // The second half of the address still differs between neighbouring walks, so a walker
            // that shared more than the first 16 bytes would give wrong values.
            std::copy_n(addrs.begin() + 32 * (i % JOBS) + 16, 16, shared.begin() + 32 * i + 16);
            std::copy_n(values.begin() + 16 * (i % JOBS), 16, value.begin() + 16 * i);
            // Starts vary from 0 to 15 while the end is fixed at 15, so walks of different lengths
            // share one batch and a start of 15 takes no step.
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
        // Eighteen jobs: three of 35 blocks, two of 33, two of 3 and eleven of 2. The unsorted
        // order puts short jobs between long ones.
        const std::uint32_t lengths[] = {35, 33, 35, 2, 2, 3, 2, 35, 2, 2, 3, 2, 2, 2, 2, 2, 33, 2};
        constexpr std::size_t n = std::size(lengths);
        std::vector<std::uint32_t> blocks(lengths, lengths + n);
        if (sorted) {
            std::stable_sort(blocks.begin(), blocks.end(), std::greater<>());
        }
        // The jobs hold raw pointers into these vectors, and the finishing calls read them again
        // later. Both must stay alive and keep their size until the last finish, and each mask
        // gets its length before its pointer is taken.
        std::vector<std::array<std::uint8_t, 64>> states(n);
        std::vector<bytes> masks(n);
        std::vector<kelvaris::hash::thash_prepare_job> jobs(n);
        for (std::size_t i = 0; i < n; ++i) {
            masks[i].resize(kelvaris::hash::thash_mask_len(blocks[i]));
            // Preparation is given the address and the length but no input: the input comes only
            // with the finishing job, so one that depended on it could not be prepared here.
            jobs[i] = {addrs.data() + 32 * (i % JOBS), blocks[i], states[i].data(),
                       masks[i].data()};
        }
        kelvaris::hash::thash_prepare_many(hk::thread_context(), jobs);
        // A finishing call takes one block count for all its jobs, so the mixed jobs are picked
        // out by length, each with the state and mask at its own index.
        for (const std::uint32_t b : {2u, 3u, 33u, 35u}) {
            std::vector<kelvaris::hash::thash_finish_job> finish;
            std::vector<kelvaris::hash::thash_job> direct;
            // Both buffers have a slot for every job and the same fill. Slots of jobs with other
            // lengths must keep 0xEE, so a finish that writes to the wrong slot breaks the
            // equality with expected.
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
            // The same states and masks are finished a second time, one job per call, so a finish
            // must leave what was prepared intact. Expected is appended again to keep the two
            // result vectors in step.
            for (const auto &job : finish) {
                kelvaris::hash::thash_finish_many(hk::thread_context(), {&job, 1}, b);
            }
            r.prepared.insert(r.prepared.end(), out.begin(), out.end());
            r.prepared_direct.insert(r.prepared_direct.end(), expected.begin(), expected.end());
        }
    }

    // The sponge over inputs of many whole blocks, one-shot and in pieces.
    r.long_sponge.resize(64);
    // The first 32 bytes of long_sponge hold the one-shot output and the last 32 the incremental
    // one.
    haraka_S(r.long_sponge.data(), 32, in.data(), in.size());
    haraka_S_inc_state st;
    haraka_S_inc_init(st);
    // Five bytes leave a block partly filled, so the second call has to complete it before it can
    // take whole blocks from an input that is no longer aligned to them.
    haraka_S_inc_absorb(st, in.data(), 5);
    haraka_S_inc_absorb(st, in.data() + 5, in.size() - 5);
    haraka_S_inc_finalize(st);
    haraka_S_inc_squeeze(r.long_sponge.data() + 32, 32, st);
    return r;
}

class Backends : public ::testing::TestWithParam<hk::backend> {
protected:
    // Selecting the backend doubles as the check that the CPU has it. A skip here keeps the test
    // body from running; otherwise portable is selected again, so each body starts from the
    // reference backend.
    void SetUp() override {
        if (!hk::use_backend(GetParam())) {
            GTEST_SKIP() << "this CPU has no " << hk::backend_name(GetParam()) << " backend";
        }
        hk::use_backend(hk::backend::portable);
    }
    // The selection outlives the fixture, so it is put back for whatever test runs next in the
    // process. This also happens after a skip.
    void TearDown() override { hk::use_backend(hk::best_backend()); }
};

TEST_P(Backends, EqualPortableOnRandomInputsAndKeys) {
    // The seed is fixed, so a failure can be repeated, and differs per backend, so each one sees
    // other inputs.
    std::mt19937_64 rng(0x5eed + static_cast<int>(GetParam()));
    for (int round = 0; round < 4; ++round) {
        const bytes pub_seed = random_bytes(rng, 16);
        const bytes sk_seed = random_bytes(rng, 16);
        // Seeding happens once per round and both runs share it. Round 0 seeds under portable,
        // rounds 1 to 3 under the tested backend, which the previous round left selected, so
        // seeding is exercised on both.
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
        // Agreement between backends would not reveal an error common to both, so each backend's
        // prepared hashes are also held against its own direct ones.
        EXPECT_EQ(other.prepared, other.prepared_direct);
        EXPECT_EQ(reference.prepared, reference.prepared_direct);
    }
}

TEST_P(Backends, SignIdentically) {
    std::array<std::uint8_t, 48> entropy{};
    entropy[0] = 0xB5;
    const bytes msg = {'b', 'a', 'c', 'k', 'e', 'n', 'd'};
    auto sign_with = [&](hk::backend b) {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda
        // returns the signature.
        EXPECT_TRUE(hk::use_backend(b));
        // Restarting the generator from the same entropy gives both runs the same random bytes for
        // the key pair and the signature; without it the second run would continue the stream and
        // differ on any backend.
        randombytes_init(entropy.data(), nullptr, 256);
        std::array<std::uint8_t, CRYPTO_PUBLICKEYBYTES> pk;
        std::array<std::uint8_t, CRYPTO_SECRETKEYBYTES> sk;
        crypto_sign_keypair(pk.data(), sk.data());
        bytes sig(CRYPTO_BYTES);
        unsigned long long siglen = 0;
        crypto_sign_signature(sig.data(), &siglen, msg.data(), msg.size(), sk.data());
        // The public key goes in front of the signature, so one comparison covers key generation
        // as well as signing.
        sig.insert(sig.begin(), pk.begin(), pk.end());
        return sig;
    };
    const bytes reference = sign_with(hk::backend::portable);
    EXPECT_EQ(sign_with(GetParam()), reference);
}

// Portable is left out because it is the reference. The backend's name becomes the test's suffix,
// so it may hold only characters that googletest allows in test names.
INSTANTIATE_TEST_SUITE_P(Hardware, Backends,
                         ::testing::Values(hk::backend::aesni, hk::backend::vaes,
                                           hk::backend::vaes512),
                         [](const auto &info) { return std::string(hk::backend_name(info.param)); });

}  // namespace
