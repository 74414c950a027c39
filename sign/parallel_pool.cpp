// The worker pool of the parallel signer (see parallel_pool.h).
//
// A call sits in one of a few slots: its runner, its argument, the seats
// still open to workers and the number of workers that have left it. The
// generation counter moves on with every call. Sleeping workers wait on a
// word of their group (std::atomic::wait, a futex on Linux); a caller wakes
// only the few wakers, and each waker wakes its group.
#include "sign/parallel_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

// Set before the first use of the pool in this process or in an ancestor it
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

// The cores of the affinity mask.
unsigned machine_threads() {
    static const unsigned n = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0) {
            return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
        }
        return std::max(1u, std::thread::hardware_concurrency());
    }();
    return n;
}

// How long a worker watches for the next call before it sleeps: long enough
// for a caller that signs again right away, short enough that an idle
// process spends next to nothing.
constexpr auto WATCH = std::chrono::microseconds(100);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until pred() holds or `watch` has passed; returns pred().
template <class Pred>
bool watch_for(Pred pred, std::chrono::microseconds watch) {
    const auto until = std::chrono::steady_clock::now() + watch;
    for (unsigned i = 0;; ++i) {
        if (pred()) {
            return true;
        }
        relax();
        if (i % 64 == 63 && std::chrono::steady_clock::now() >= until) {
            return pred();
        }
    }
}

constexpr int CLOSED = -(1 << 30);

struct call_slot {
    std::atomic<bool> in_use{false};
    void (*runner)(void *) = nullptr;
    void *arg = nullptr;
    // Seats still open to workers; CLOSED once the caller has closed them.
    std::atomic<int> seats{CLOSED};
    // Workers that have taken a seat and returned.
    std::atomic<int> left{0};
};

class worker_pool {
public:
    explicit worker_pool(unsigned workers) {
        // Threads that cannot be started are simply not there: their share
        // of each call falls to the others and the caller.
        for (unsigned i = 0; i < workers; ++i) {
            try {
                std::thread([this, i] { work(i); }).detach();
            } catch (const std::system_error &) {
                break;
            }
        }
    }

    void run(unsigned count, void (*runner)(void *), void *arg) {
        call_slot *slot = claim();
        if (slot == nullptr) {
            runner(arg);  // the pool is full: the caller does it all
            return;
        }
        slot->runner = runner;
        slot->arg = arg;
        slot->left.store(0, std::memory_order_relaxed);
        const int offered = static_cast<int>(count) - 1;
        slot->seats.store(offered, std::memory_order_release);
        // Sequentially consistent with a sleeping worker's count-then-look,
        // so that one of the two always sees the other.
        generation_.fetch_add(1);
        if (asleep_.load() > 0) {
            // Waking a sleeping thread takes the waking thread some time in
            // the kernel, for each thread woken. The caller wakes the wakers
            // only, each of which wakes its group.
            for (wake_word &w : wakers_) {
                w.word.fetch_add(1);
                w.word.notify_one();
            }
        }
        runner(arg);
        // No seat is taken from here on; then wait for those taken.
        const int open = slot->seats.exchange(CLOSED, std::memory_order_acq_rel);
        const int taken = offered - std::max(open, 0);
        const auto all_left = [&] { return slot->left.load(std::memory_order_acquire) == taken; };
        if (!watch_for(all_left, WATCH)) {
            for (int seen = slot->left.load(std::memory_order_acquire); seen != taken;
                 seen = slot->left.load(std::memory_order_acquire)) {
                slot->left.wait(seen, std::memory_order_acquire);
            }
        }
        slot->in_use.store(false, std::memory_order_release);
    }

private:
    static constexpr std::size_t SLOTS = 8;
    // Workers 0 .. WAKERS - 1 are the wakers; worker i >= WAKERS belongs to
    // the group of waker i % WAKERS.
    static constexpr unsigned WAKERS = 2;

    struct alignas(64) wake_word {
        std::atomic<std::uint32_t> word{0};
    };

    call_slot *claim() {
        for (call_slot &s : slots_) {
            bool expected = false;
            if (!s.in_use.load(std::memory_order_relaxed) &&
                s.in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
                return &s;
            }
        }
        return nullptr;
    }

    // Takes a seat in some call and makes its call; false when none is open.
    bool serve_one() {
        for (call_slot &s : slots_) {
            int open = s.seats.load(std::memory_order_relaxed);
            while (open > 0) {
                if (s.seats.compare_exchange_weak(open, open - 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed)) {
                    s.runner(s.arg);
                    s.left.fetch_add(1, std::memory_order_release);
                    s.left.notify_all();
                    return true;
                }
            }
        }
        return false;
    }

    [[noreturn]] void work(unsigned index) {
        const bool waker = index < WAKERS;
        // A waker sleeps on its own word and wakes its group's word.
        std::atomic<std::uint32_t> &sleep_on =
            waker ? wakers_[index].word : groups_[index % WAKERS].word;
        std::atomic<std::uint32_t> &group = groups_[index % WAKERS].word;
        std::uint32_t seen = generation_.load();
        std::uint32_t asked = sleep_on.load();
        for (;;) {
            while (serve_one()) {
            }
            const auto moved = [&] { return generation_.load() != seen; };
            if (!watch_for(moved, WATCH)) {
                asleep_.fetch_add(1);
                // A caller moves the generation first, then reads asleep_,
                // then moves the wakers' words: whichever of the two comes
                // second sees the other.
                if (!moved()) {
                    if (waker) {
                        sleep_on.wait(asked);
                    } else {
                        while (!moved() && sleep_on.load() == asked) {
                            sleep_on.wait(asked);
                        }
                    }
                }
                asleep_.fetch_sub(1);
            }
            if (waker) {
                group.fetch_add(1);
                group.notify_all();
            }
            asked = sleep_on.load();
            seen = generation_.load();
        }
    }

    std::array<call_slot, SLOTS> slots_;
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<int> asleep_{0};
    std::array<wake_word, WAKERS> wakers_;
    std::array<wake_word, WAKERS> groups_;
};

// Made on first use and kept for the life of the process, never destroyed,
// so that a call made while the process exits finds it intact.
worker_pool &the_pool() {
    static worker_pool *const pool = new worker_pool(machine_threads() - 1);
    return *pool;
}

}  // namespace

namespace kelvaris::sign::pool {

unsigned usable_threads() {
    if (!forks_seen || pool_inherited.load(std::memory_order_relaxed)) {
        return 1;
    }
    if (!pool_used.load(std::memory_order_relaxed)) {
        pool_used.store(true);  // before the pool starts
    }
    return machine_threads();
}

void run(unsigned count, void (*runner)(void *), void *arg) { the_pool().run(count, runner, arg); }

}  // namespace kelvaris::sign::pool
