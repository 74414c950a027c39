// The worker pool of the parallel signer, on oneTBB (see parallel_pool.h).
#include "sign/parallel_pool.h"

#include <pthread.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#if KELVARIS_TSAN_ANNOTATIONS
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// Set before the first use of oneTBB in this process or in an ancestor it
// was forked from.
std::atomic<bool> pool_used{false};
// Set in a child forked after that.
std::atomic<bool> pool_inherited{false};

void on_fork_in_child() noexcept {
    if (pool_used.load(std::memory_order_relaxed)) {
        pool_inherited.store(true, std::memory_order_relaxed);
    }
}

// Registered as the library is loaded, before any call can start the pool.
// Without it a child could not be told from its parent, and the pool is never
// used.
const bool forks_seen = pthread_atfork(nullptr, nullptr, on_fork_in_child) == 0;

// The threads that oneTBB uses by default: the cores of the affinity mask.
unsigned machine_threads() {
    static const unsigned n = static_cast<unsigned>(std::max(1, tbb::info::default_concurrency()));
    return n;
}

// The arena of concurrency n (2 <= n <= machine_threads()), made on first use
// and kept for the life of the process, never destroyed, so that a call made
// while the process exits finds it intact.
tbb::task_arena &arena_of(unsigned n) {
    static std::atomic<tbb::task_arena *> *const arenas =
        new std::atomic<tbb::task_arena *>[machine_threads() + 1]();
    static std::mutex making;
    tbb::task_arena *arena = arenas[n].load(std::memory_order_acquire);
    if (arena == nullptr) {
        const std::lock_guard lock(making);
        arena = arenas[n].load(std::memory_order_relaxed);
        if (arena == nullptr) {
            auto made = std::make_unique<tbb::task_arena>(static_cast<int>(n));
            made->initialize();
            arena = made.release();
            arenas[n].store(arena, std::memory_order_release);
        }
    }
    return *arena;
}

// The ordering that oneTBB gives, declared to ThreadSanitizer: the caller's
// work before the runners' (`before`), the runners' before the caller's
// return (`after`).
struct declared_order {
#if KELVARIS_TSAN_ANNOTATIONS
    char before = 0;
    char after = 0;
    void caller_starts() { __tsan_release(&before); }
    void runner_starts() { __tsan_acquire(&before); }
    void runner_ends() { __tsan_release(&after); }
    void caller_ends() { __tsan_acquire(&after); }
#else
    void caller_starts() {}
    void runner_starts() {}
    void runner_ends() {}
    void caller_ends() {}
#endif
};

}  // namespace

namespace kelvaris::sign::pool {

unsigned usable_threads() {
    if (!forks_seen || pool_inherited.load(std::memory_order_relaxed)) {
        return 1;
    }
    if (!pool_used.load(std::memory_order_relaxed)) {
        pool_used.store(true);  // before anything of oneTBB runs
    }
    return machine_threads();
}

void run(unsigned count, void (*runner)(void *), void *arg) {
    tbb::task_arena &arena = arena_of(count);
    declared_order order;
    order.caller_starts();
    struct at_end {
        declared_order &order;
        ~at_end() { order.caller_ends(); }
    } end{order};
    arena.execute([&] {
        // A context of its own: cancelling work that the caller runs around
        // this call does not cancel the runners.
        tbb::task_group_context own(tbb::task_group_context::isolated);
        tbb::parallel_for(
            0u, count,
            [&](unsigned) {
                order.runner_starts();
                runner(arg);
                order.runner_ends();
            },
            tbb::simple_partitioner(), own);
    });
}

}  // namespace kelvaris::sign::pool
