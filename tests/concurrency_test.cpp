// Many threads at once through the exported functions: every result must be
// byte for byte what the same call gives alone. Runs in every build of the
// test command, and under ThreadSanitizer in its own stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "components/address.h"
#include "hash/haraka.h"
#include "hash/hash_haraka.h"
#include "hash/thash.h"
#include "common/rng.h"
#include "sign/api.h"
#include "sign/kelvaris.hpp"
#include "signing_fixtures.h"

namespace {

using kelvaris::test::bytes;
using kelvaris::test::key_pair;
using kelvaris::test::pattern;
using kelvaris::test::seeded_pair;

// Pieces of output as strings, to put in sets.
std::string piece(const bytes &b) { return {b.begin(), b.end()}; }

constexpr int THREADS = 8;

// Runs body(t) on THREADS threads started together.
template <class Body>
void on_threads(Body &&body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < THREADS) {
                std::this_thread::yield();
            }
            body(t);
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
}

// The pair whose seed is the first 48 bytes of `sk`.
key_pair seeded_pair_from(const bytes &sk) {
    key_pair kp;
    crypto_sign_seed_keypair(kp.pk.data(), kp.sk.data(), sk.data());
    return kp;
}

bytes sign_with(const key_pair &kp, const bytes &msg, const bytes &optrand) {
    return kelvaris::test::sign_serial(msg, kp, optrand);
}

// One unit of work: a signature of message `job` under key `k` with fixed
// random bytes.
struct job {
    int key;
    bytes msg;
    bytes optrand;
};

TEST(Concurrency, SigningAndVerifyingGiveTheSerialBytes) {
    constexpr int KEYS = THREADS + 1;  // the last key is shared by every thread
    constexpr int PER_THREAD = 3;
    std::vector<key_pair> keys;
    for (int k = 0; k < KEYS; ++k) {
        keys.push_back(seeded_pair(static_cast<std::uint32_t>(k)));
    }
    std::vector<std::vector<job>> jobs(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < PER_THREAD; ++i) {
            const int key = i % 2 == 0 ? t : KEYS - 1;
            const auto salt = static_cast<std::uint32_t>(100 * t + i);
            jobs[t].push_back({key, pattern(33 + 50 * static_cast<std::size_t>(i), salt),
                               pattern(16, salt + 1)});
        }
    }
    // Serial answers first.
    std::vector<std::vector<bytes>> serial(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        for (const job &j : jobs[t]) {
            serial[t].push_back(sign_with(keys[j.key], j.msg, j.optrand));
        }
    }

    // Every thread signs its jobs and verifies a good and a damaged signature
    // of another thread's jobs, all at once.
    std::vector<std::vector<bytes>> parallel(THREADS);
    std::vector<int> verified(THREADS, 0), refused(THREADS, 0);
    on_threads([&](int t) {
        for (std::size_t i = 0; i < jobs[t].size(); ++i) {
            const job &j = jobs[t][i];
            parallel[t].push_back(sign_with(keys[j.key], j.msg, j.optrand));

            const int o = (t + 1) % THREADS;
            const job &other = jobs[o][i];
            const bytes &good = serial[o][i];
            const bytes &pk = keys[other.key].pk;
            verified[t] += crypto_sign_verify(good.data(), good.size(), other.msg.data(),
                                              other.msg.size(), pk.data()) == 0;
            bytes bad = good;
            bad[4000 + 97 * i] ^= 0x20;
            refused[t] += crypto_sign_verify(bad.data(), bad.size(), other.msg.data(),
                                             other.msg.size(), pk.data()) == -1;
        }
    });
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(parallel[t], serial[t]) << "thread " << t;
        EXPECT_EQ(verified[t], PER_THREAD) << "thread " << t;
        EXPECT_EQ(refused[t], PER_THREAD) << "thread " << t;
    }
}

TEST(Concurrency, SeededKeyGenerationGivesTheSerialKeys) {
    std::vector<key_pair> serial;
    for (int t = 0; t < THREADS; ++t) {
        serial.push_back(seeded_pair(static_cast<std::uint32_t>(1000 + t)));
    }
    std::vector<key_pair> parallel(THREADS);
    on_threads([&](int t) { parallel[t] = seeded_pair(static_cast<std::uint32_t>(1000 + t)); });
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(parallel[t].pk, serial[t].pk) << "thread " << t;
        EXPECT_EQ(parallel[t].sk, serial[t].sk) << "thread " << t;
    }
}

// Each request to the generator draws one contiguous piece of the stream:
// with equal request sizes, the threads together get exactly the pieces one
// thread would get in turn, whatever the order. Key generation through the
// generator makes exactly the serial keys, each consistent.
TEST(Concurrency, GeneratorRequestsAndKeyPairsAreWholePiecesOfTheStream) {
    const bytes entropy = pattern(48, 77);
    constexpr int PER_THREAD = 40;
    randombytes_init(entropy.data(), nullptr, 256);
    std::set<std::string> serial;
    for (int i = 0; i < THREADS * PER_THREAD; ++i) {
        bytes b(40);
        randombytes(b.data(), b.size());
        serial.insert(piece(b));
    }
    ASSERT_EQ(serial.size(), std::size_t{THREADS * PER_THREAD});

    randombytes_init(entropy.data(), nullptr, 256);
    std::vector<std::vector<bytes>> drawn(THREADS);
    on_threads([&](int t) {
        for (int i = 0; i < PER_THREAD; ++i) {
            bytes b(40);
            randombytes(b.data(), b.size());
            drawn[t].push_back(b);
        }
    });
    std::set<std::string> all;
    for (const auto &d : drawn) {
        for (const bytes &b : d) {
            all.insert(piece(b));
        }
    }
    EXPECT_EQ(all, serial);

    randombytes_init(entropy.data(), nullptr, 256);
    std::set<std::string> serial_keys;
    for (int t = 0; t < THREADS; ++t) {
        key_pair kp;
        crypto_sign_keypair(kp.pk.data(), kp.sk.data());
        serial_keys.insert(piece(kp.sk));
    }
    randombytes_init(entropy.data(), nullptr, 256);
    std::vector<key_pair> parallel(THREADS);
    on_threads([&](int t) { crypto_sign_keypair(parallel[t].pk.data(), parallel[t].sk.data()); });
    std::set<std::string> parallel_keys;
    for (const key_pair &kp : parallel) {
        parallel_keys.insert(piece(kp.sk));
        EXPECT_EQ(bytes(kp.sk.begin() + 32, kp.sk.end()), kp.pk) << "public key of another pair";
        EXPECT_EQ(kp.pk, seeded_pair_from(kp.sk).pk);
    }
    EXPECT_EQ(parallel_keys, serial_keys);
}

// The exported building blocks run on a context of the calling thread: a
// sequence of them on one thread gives the bytes it gives alone, whatever the
// other threads load.
TEST(Concurrency, BuildingBlocksKeepOneContextPerThread) {
    const auto run = [](int t) {
        const bytes seeds = pattern(32, static_cast<std::uint32_t>(500 + t));
        initialize_hash_function(seeds.data(), seeds.data() + 16);
        bytes out;
        hash_address addr{};
        set_layer_addr(&addr, static_cast<std::uint32_t>(t));
        for (std::uint32_t i = 0; i < 200; ++i) {
            set_hash_addr(&addr, i);
            std::array<std::uint8_t, 16> v{}, s{};
            prf_addr(s.data(), nullptr, addr.bytes);
            thash(v.data(), s.data(), 1, nullptr, addr.bytes);
            out.insert(out.end(), v.begin(), v.end());
        }
        std::array<std::uint8_t, 64> perm{};
        haraka512_perm(perm.data(), out.data());
        out.insert(out.end(), perm.begin(), perm.end());
        return out;
    };
    std::vector<bytes> serial;
    for (int t = 0; t < THREADS; ++t) {
        serial.push_back(run(t));
    }
    std::vector<bytes> parallel(THREADS);
    on_threads([&](int t) { parallel[t] = run(t); });
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(parallel[t], serial[t]) << "thread " << t;
    }
}

TEST(Concurrency, CppInterfaceFromManyThreads) {
    const kelvaris::key_pair shared = kelvaris::keypair();
    std::vector<int> good(THREADS, 0);
    on_threads([&](int t) {
        const kelvaris::key_pair own = kelvaris::keypair();
        const bytes msg = pattern(77, static_cast<std::uint32_t>(t));
        for (const kelvaris::key_pair *kp : {&own, &shared}) {
            const kelvaris::signature sig = kelvaris::sign(msg, kp->secret_key);
            good[t] += kelvaris::verify(msg, sig, kp->public_key);
            good[t] += !kelvaris::verify(msg, sig, (kp == &own ? shared : own).public_key);
        }
    });
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(good[t], 4) << "thread " << t;
    }
}

}  // namespace
