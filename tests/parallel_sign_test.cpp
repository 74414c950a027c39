// The parallel signer: byte for byte the serial signature whatever the number
// of threads, the overlaps of message and signature that the serial signer
// allows, several callers at once sharing one pool of threads, and signing in
// a child forked from a process whose pool was running. Runs in every build
// of the test command, under ThreadSanitizer in its own stage.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <tbb/parallel_for.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sign/api.h"
#include "signing_fixtures.h"

// Threads started in this process, counted by a pthread_create of the test
// program's own, which replaces the C library's for every caller, the
// library's pool included. Not in the sanitizer builds, whose runtimes
// replace it themselves.
#define KELVARIS_ASAN 0
#define KELVARIS_TSAN 0
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#undef KELVARIS_ASAN
#define KELVARIS_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#undef KELVARIS_TSAN
#define KELVARIS_TSAN 1
#endif
#endif
#define KELVARIS_SANITIZED (KELVARIS_ASAN || KELVARIS_TSAN)

namespace {
std::atomic<int> threads_started{0};
}  // namespace

#if !KELVARIS_SANITIZED
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start)(void *), void *arg) {
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto next = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    threads_started.fetch_add(1);
    return next(thread, attr, start, arg);
}
#endif

namespace {

using kelvaris::test::bytes;
using kelvaris::test::key_pair;
using kelvaris::test::pattern;
using kelvaris::test::seeded_pair;
using kelvaris::test::sign_serial;

// The parallel signature, with its length checked.
bytes sign_parallel(const bytes &msg, const key_pair &kp, const bytes &optrand,
                    unsigned threads) {
    bytes sig(CRYPTO_BYTES);
    unsigned long long siglen = 0;
    EXPECT_EQ(kelvaris_sign_signature_parallel(sig.data(), &siglen, msg.data(), msg.size(),
                                               kp.sk.data(), optrand.data(), threads),
              0);
    EXPECT_EQ(siglen, static_cast<unsigned long long>(CRYPTO_BYTES));
    return sig;
}

// The number of threads of this process, from the kernel.
int process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

int machine_threads() {
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Thread counts: alone, a few, every core (0), and more than the machine has.
std::vector<unsigned> thread_counts() {
    return {1, 2, 3, 4, 8, 0, static_cast<unsigned>(machine_threads()) + 5, UINT_MAX};
}

TEST(ParallelSign, SameBytesAsSerialForEveryThreadCount) {
    // Messages: empty, shorter than a sponge block, a block and a bit, and
    // long enough for many blocks.
    const std::vector<bytes> messages = {bytes{}, pattern(1, 3), pattern(33, 4),
                                         pattern(100000, 5)};
    for (const std::uint32_t salt : {1u, 2u}) {
        const key_pair kp = seeded_pair(salt);
        for (std::size_t mi = 0; mi < messages.size(); ++mi) {
            const bytes &msg = messages[mi];
            const bytes optrand = pattern(16, salt * 10 + static_cast<std::uint32_t>(mi));
            const bytes expected = sign_serial(msg, kp, optrand);
            ASSERT_EQ(crypto_sign_verify(expected.data(), expected.size(), msg.data(), msg.size(),
                                         kp.pk.data()),
                      0);
            for (const unsigned threads : thread_counts()) {
                SCOPED_TRACE("key " + std::to_string(salt) + ", message of " +
                             std::to_string(msg.size()) + " bytes, threads " +
                             std::to_string(threads));
                EXPECT_EQ(sign_parallel(msg, kp, optrand, threads), expected);
            }
        }
    }
}

TEST(ParallelSign, EmptyMessageMayBeNull) {
    const key_pair kp = seeded_pair(3);
    const bytes optrand = pattern(16, 9);
    const bytes expected = sign_serial(bytes{}, kp, optrand);
    bytes sig(CRYPTO_BYTES);
    unsigned long long siglen = 0;
    ASSERT_EQ(kelvaris_sign_signature_parallel(sig.data(), &siglen, nullptr, 0, kp.sk.data(),
                                               optrand.data(), 0),
              0);
    EXPECT_EQ(sig, expected);
}

// The message is read in full before any of the signature is written, so
// the signature may be written over it: at the message itself, with the
// message inside the signature's bytes, or straddling their end.
TEST(ParallelSign, SignatureMayOverlapTheMessage) {
    const key_pair kp = seeded_pair(4);
    const bytes msg = pattern(5000, 6);
    const bytes optrand = pattern(16, 7);
    const bytes expected = sign_serial(msg, kp, optrand);
    for (const std::size_t offset : {std::size_t{0}, std::size_t{16}, std::size_t{1000},
                                     std::size_t{CRYPTO_BYTES - 100}}) {
        for (const unsigned threads : {0u, 3u}) {
            SCOPED_TRACE("message at sig + " + std::to_string(offset) + ", threads " +
                         std::to_string(threads));
            bytes buf(std::max<std::size_t>(CRYPTO_BYTES, offset + msg.size()));
            std::copy(msg.begin(), msg.end(), buf.begin() + static_cast<std::ptrdiff_t>(offset));
            unsigned long long siglen = 0;
            ASSERT_EQ(kelvaris_sign_signature_parallel(buf.data(), &siglen, buf.data() + offset,
                                                       msg.size(), kp.sk.data(), optrand.data(),
                                                       threads),
                      0);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin()));
        }
    }
}

// Callers on their own threads sign at once, with different keys, messages
// and thread counts: every signature is the serial one, and the process
// holds no more threads than it had, plus the callers, plus one pool of
// workers (one fewer than the cores): a pool per caller, or threads of their
// own for each call, exceed it.
TEST(ParallelSign, ConcurrentCallersShareOnePool) {
    constexpr int CALLERS = 6;
    constexpr int ROUNDS = 8;
    struct work {
        key_pair kp;
        bytes msg;
        bytes optrand;
        unsigned threads;
        bytes expected;
    };
    const std::array<unsigned, CALLERS> threads = {0, 2, 0, 3, 0, 100};
    std::vector<work> jobs;
    for (int c = 0; c < CALLERS; ++c) {
        const auto salt = static_cast<std::uint32_t>(c);
        work w{seeded_pair(20 + salt), pattern(40 * std::size_t{salt}, salt),
               pattern(16, 30 + salt), threads[static_cast<std::size_t>(c)], {}};
        w.expected = sign_serial(w.msg, w.kp, w.optrand);
        jobs.push_back(std::move(w));
    }

    // The monitor starts first, so that `before` counts it, and any thread a
    // sanitizer's runtime starts with the process's second thread.
    std::atomic<bool> done{false};
    std::atomic<int> before{0};
    std::atomic<int> peak{0};
    std::thread monitor([&] {
        before.store(process_threads());
        while (!done.load()) {
            const int now = process_threads();
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    while (before.load() == 0) {
        std::this_thread::yield();
    }

    std::atomic<int> ready{0};
    std::vector<int> mismatches(CALLERS, 0);
    std::vector<std::thread> callers;
    for (int c = 0; c < CALLERS; ++c) {
        callers.emplace_back([&, c] {
            ready.fetch_add(1);
            while (ready.load() < CALLERS) {
                std::this_thread::yield();
            }
            const work &w = jobs[static_cast<std::size_t>(c)];
            for (int r = 0; r < ROUNDS; ++r) {
                bytes sig(CRYPTO_BYTES);
                unsigned long long siglen = 0;
                kelvaris_sign_signature_parallel(sig.data(), &siglen, w.msg.data(), w.msg.size(),
                                                 w.kp.sk.data(), w.optrand.data(), w.threads);
                mismatches[static_cast<std::size_t>(c)] += sig != w.expected;
            }
        });
    }
    for (std::thread &t : callers) {
        t.join();
    }
    done.store(true);
    monitor.join();

    for (int c = 0; c < CALLERS; ++c) {
        EXPECT_EQ(mismatches[static_cast<std::size_t>(c)], 0) << "caller " << c;
    }
    ASSERT_GT(before.load(), 0);
    // Before (the monitor among them), plus the callers, plus one pool.
    EXPECT_LE(peak.load(), before.load() + CALLERS + machine_threads());
}

// A program that uses oneTBB itself signs from inside its own tasks, so that
// many calls run at once, from threads that are not the library's: every
// signature is the serial one, and none waits on another.
TEST(ParallelSign, CallsFromInsideTheCallersOwnTasks) {
    if (KELVARIS_TSAN) {
        // oneTBB's library is not built with ThreadSanitizer, which would
        // see the inline half of the test's own use of it only.
        GTEST_SKIP() << "the test's own use of oneTBB is not visible to ThreadSanitizer";
    }
    const key_pair kp = seeded_pair(60);
    constexpr int MESSAGES = 12;
    std::vector<bytes> messages;
    std::vector<bytes> expected;
    const bytes optrand = pattern(16, 61);
    for (int i = 0; i < MESSAGES; ++i) {
        const auto salt = static_cast<std::uint32_t>(i);
        messages.push_back(pattern(10 * std::size_t{salt}, 62 + salt));
        expected.push_back(sign_serial(messages.back(), kp, optrand));
    }
    std::vector<bytes> got(MESSAGES, bytes(CRYPTO_BYTES));
    tbb::parallel_for(0, MESSAGES, [&](int i) {
        const auto k = static_cast<std::size_t>(i);
        unsigned long long siglen = 0;
        kelvaris_sign_signature_parallel(got[k].data(), &siglen, messages[k].data(),
                                         messages[k].size(), kp.sk.data(), optrand.data(),
                                         i % 2 == 0 ? 0 : 3);
    });
    for (int i = 0; i < MESSAGES; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(i)], expected[static_cast<std::size_t>(i)])
            << "message " << i;
    }
}

// The pool's threads are started once: after every thread count has been
// used, many more calls with all of them start no thread.
TEST(ParallelSign, CallsStartNoThreads) {
    if (KELVARIS_SANITIZED) {
        GTEST_SKIP() << "a sanitizer's runtime replaces pthread_create";
    }
    const key_pair kp = seeded_pair(50);
    const bytes msg = pattern(33, 51);
    const bytes optrand = pattern(16, 52);
    const bytes expected = sign_serial(msg, kp, optrand);
    const std::vector<unsigned> counts = {2, 3, 4, 8, 0};
    for (const unsigned threads : counts) {
        ASSERT_EQ(sign_parallel(msg, kp, optrand, threads), expected);
    }
    ASSERT_GT(threads_started.load(), 0) << "the counting pthread_create is not in use";

    const int before = threads_started.load();
    int calls = 0;
    for (int round = 0; round < 10; ++round) {
        for (const unsigned threads : counts) {
            EXPECT_EQ(sign_parallel(msg, kp, optrand, threads), expected);
            ++calls;
        }
    }
    EXPECT_EQ(threads_started.load() - before, 0)
        << "threads started during " << calls << " calls";
}

// The process's CPU time, user and system, in seconds.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Between calls the pool's workers sleep: over a second without calls, after
// signatures on every core, the whole process uses next to no CPU time (a
// worker that kept spinning would use the whole second).
TEST(ParallelSign, IdleWorkersUseNoCpuTime) {
    const key_pair kp = seeded_pair(70);
    const bytes msg = pattern(33, 71);
    const bytes optrand = pattern(16, 72);
    const bytes expected = sign_serial(msg, kp, optrand);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(sign_parallel(msg, kp, optrand, 0), expected);
    }
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = process_cpu_seconds() - before;
    EXPECT_LT(used, 0.05) << "CPU seconds used by an idle process with " << machine_threads()
                          << " cores";
}

// A child forked while the parent's pool runs (here while another thread of
// the parent is in the middle of parallel signatures) has only the forking
// thread; its parallel signatures are still complete and the same bytes.
// A child that hangs is stopped by its alarm and fails the test.
TEST(ParallelSign, ForkedChildSignsCorrectly) {
    const key_pair kp = seeded_pair(40);
    const bytes msg = pattern(77, 41);
    const bytes optrand = pattern(16, 42);
    const bytes expected = sign_serial(msg, kp, optrand);
    ASSERT_EQ(sign_parallel(msg, kp, optrand, 0), expected);  // the pool is up

    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
            bytes sig(CRYPTO_BYTES);
            unsigned long long siglen = 0;
            kelvaris_sign_signature_parallel(sig.data(), &siglen, msg.data(), msg.size(),
                                             kp.sk.data(), optrand.data(), 0);
        }
    });

    for (int round = 0; round < 8; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        // The child allocates nothing: another thread of the parent may hold
        // a lock of the allocator at the fork, and AddressSanitizer's
        // allocator, unlike the C library's, does not take its locks across
        // fork().
        bytes sig(CRYPTO_BYTES);
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            alarm(30);
            int status = 0;
            for (const unsigned threads : {0u, 4u, 1u}) {
                std::fill(sig.begin(), sig.end(), std::uint8_t{0});
                unsigned long long siglen = 0;
                kelvaris_sign_signature_parallel(sig.data(), &siglen, msg.data(), msg.size(),
                                                 kp.sk.data(), optrand.data(), threads);
                if (sig != expected || siglen != CRYPTO_BYTES) {
                    status = 1;
                }
            }
            _exit(status);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "the child was stopped by signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0)
            << "the child's signature differs";
    }
    stop.store(true);
    busy.join();
    // The parent's pool still works after the forks.
    EXPECT_EQ(sign_parallel(msg, kp, optrand, 0), expected);
}

}  // namespace
