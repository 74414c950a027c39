// The worker pool of the parallel signer: one per process. Internal to the
// library.
//
// Its threads (one fewer than the cores of the process's CPU affinity mask)
// are started on first use and kept. A call hands its work to the pool and
// runs it on the calling thread as well; workers take seats in the call one
// at a time, so a worker that comes late, or not at all, leaves its share to
// the others. Callers that run at once share the workers: the pool holds a
// few calls at a time, and a caller that finds it full runs its work alone.
//
// Idle workers cost nothing: after a call they watch for the next one for a
// short while (a signature right after another finds them awake), then
// block in the kernel until a call wakes them. The caller wakes one of them
// only, which wakes the others, so that the caller starts on its own share
// at once instead of waiting in the kernel while every worker is woken.
//
// After fork() a child has none of its parent's threads, only a copy of the
// pool's state, which names the parent's workers. A child of a process that
// has used the pool therefore never touches it (usable_threads() is 1
// there), nor do its own children.
#pragma once

namespace kelvaris::sign::pool {

// The most threads a call may use: the cores of this process's CPU affinity
// mask, or 1 where the pool may not be used.
unsigned usable_threads();

// Calls runner(arg) up to `count` times (2 <= count <= usable_threads()),
// side by side on up to `count` threads, the calling thread among them (it
// always makes one of the calls), and returns when all calls have returned.
// Everything the caller did before happens before each call, and each call
// before the return.
void run(unsigned count, void (*runner)(void *), void *arg);

}  // namespace kelvaris::sign::pool
