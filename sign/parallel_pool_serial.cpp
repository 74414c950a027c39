// The worker pool interface (parallel_pool.h) without a pool, for builds
// that leave oneTBB out (the Python module): every call that would spread
// its work over the pool runs on the calling thread instead. No caller
// reaches run(), since usable_threads() is 1; should one, run() throws as the
// pool does when it cannot take the work, and the caller does the work
// itself.
#include "sign/parallel_pool.h"

#include <stdexcept>

namespace kelvaris::sign::pool {

unsigned usable_threads() { return 1; }

void run(unsigned, void (*)(void *), void *) {
    throw std::runtime_error("this build has no worker pool: the work runs on the calling thread");
}

}  // namespace kelvaris::sign::pool
