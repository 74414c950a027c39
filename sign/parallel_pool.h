// The worker pool of the parallel signer: oneTBB's, one per process, shared
// with every other user of oneTBB in it. Internal to the library.
//
// Its threads are started once, on first use, and kept. Each call runs in a
// task arena of the concurrency it asks for; the arenas are made once per
// concurrency and kept, and all of them take their threads from the one
// pool, so callers that run at once share the machine's cores instead of
// each bringing its own threads.
//
// After fork() a child has none of its parent's threads, only a copy of
// oneTBB's state, which names the pool's workers and may hold locks that
// they held. A child of a process that has used the pool therefore never
// touches it (usable_threads() is 1 there), nor do its own children.
//
// This file's source is compiled without ThreadSanitizer's instrumentation in
// that build, as oneTBB's library is: the sanitizer sees none of oneTBB's
// code, its inline parts included. run() declares to it the ordering that
// oneTBB provides, so the runners' own code is checked in full.
#pragma once

namespace kelvaris::sign::pool {

// The most threads a call may use: the cores of this process's CPU affinity
// mask, or 1 where the pool may not be used.
unsigned usable_threads();

// Calls runner(arg) `count` times (2 <= count <= usable_threads()), side by
// side on up to `count` threads, the calling thread among them, and returns
// when all calls have returned. Everything the caller did before happens
// before each call, and each call before the return. Throws when oneTBB
// cannot take the work (no memory for an arena or a task); no call is left
// running then.
void run(unsigned count, void (*runner)(void *), void *arg);

}  // namespace kelvaris::sign::pool
