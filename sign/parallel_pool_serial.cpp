// The worker pool interface (parallel_pool.h) without a pool, for builds
// that start no threads of their own (the Python module, whose callers have
// threads of their own): every call that would spread its work over the
// pool runs on the calling thread instead. usable_threads() is 1, so no
// caller needs run(); should one call it, the calling thread makes the one
// call the interface promises, and the runner's work-sharing leaves it
// everything.
#include "sign/parallel_pool.h"

namespace kelvaris::sign::pool {

unsigned usable_threads() { return 1; }

void run(unsigned, void (*runner)(void *), void *arg) { runner(arg); }

}  // namespace kelvaris::sign::pool
