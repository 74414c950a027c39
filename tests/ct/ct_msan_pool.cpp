// The parallel signer's pool (sign/parallel_pool.h) on plain threads, for the
// MemorySanitizer build of the constant-time check: oneTBB is not built with
// MemorySanitizer, so its scheduling is left out and each call starts its
// own threads. The runners, the signer's own code, are what is checked.
#include <pthread.h>

#include <cstddef>

#include "sign/parallel_pool.h"

namespace kelvaris::sign::pool {

namespace {

constexpr unsigned MAX_THREADS = 8;

struct call {
    void (*runner)(void *);
    void *arg;
};

void *run_one(void *c) {
    const call *const work = static_cast<const call *>(c);
    work->runner(work->arg);
    return nullptr;
}

}  // namespace

unsigned usable_threads() { return MAX_THREADS; }

void run(unsigned count, void (*runner)(void *), void *arg) {
    call work{runner, arg};
    pthread_t threads[MAX_THREADS];
    unsigned started = 0;
    for (; started + 1 < count && started < MAX_THREADS; ++started) {
        if (pthread_create(&threads[started], nullptr, run_one, &work) != 0) {
            break;  // the runners share the work: fewer threads do all of it
        }
    }
    runner(arg);
    for (unsigned i = 0; i < started; ++i) {
        pthread_join(threads[i], nullptr);
    }
}

}  // namespace kelvaris::sign::pool
