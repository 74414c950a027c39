#!/usr/bin/env python3
"""Wall time of batch verification from Python in one thread and in several.

kelvaris.verify_batch releases the GIL once per batch, so N threads each
verifying batches should verify N times as many signatures per second, given
N free cores; one call per signature (PublicKey.verify) is measured beside it.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_verify_batch.py [--threads 8]

Prints "ratio THREADS X" lines that bench/run reads. Every answer is checked.
"""

import argparse
import hashlib
import os
import sys
import threading
import time


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=8, help="threads verifying at once")
    parser.add_argument("--batch", type=int, default=64, help="signatures per verify_batch call")
    parser.add_argument("--batches", type=int, default=8, help="calls per thread")
    parser.add_argument("--repeats", type=int, default=3,
                        help="measurements of each kind; the fastest is reported")
    args = parser.parse_args()

    import kelvaris

    keys = [kelvaris.PrivateKey.from_seed(hashlib.shake_256(b"key %d" % i).digest(48))
            for i in range(16)]
    items = []
    for i in range(args.batch):
        key = keys[i % len(keys)]
        message = hashlib.shake_256(b"message %d" % i).digest(100)
        items.append((key.public_key(), key.sign(message, randomness=bytes(16)), message))

    wrong = 0
    lock = threading.Lock()

    def work(start=None):
        nonlocal wrong
        if start is not None:
            start.wait()
        bad = 0
        for _ in range(args.batches):
            bad += kelvaris.verify_batch(items).count(False)
        with lock:
            wrong += bad

    def one_by_one():
        for _ in range(args.batches):
            for pk, sig, msg in items:
                pk.verify(sig, msg)

    def timed(threads: int, target) -> float:
        start = threading.Barrier(threads + 1)
        pool = [threading.Thread(target=lambda: (start.wait(), target())) for _ in range(threads)]
        for t in pool:
            t.start()
        start.wait()
        t0 = time.perf_counter()
        for t in pool:
            t.join()
        return time.perf_counter() - t0

    per_thread = args.batch * args.batches
    single = min(timed(1, work) for _ in range(args.repeats))
    multi = min(timed(args.threads, work) for _ in range(args.repeats))
    plain = min(timed(1, one_by_one) for _ in range(args.repeats))
    plain_multi = min(timed(args.threads, one_by_one) for _ in range(args.repeats))

    cores = len(os.sched_getaffinity(0))
    print(f"kelvaris {kelvaris.__version__}, Python {sys.version.split()[0]}, {cores} cores")
    print(f"verify_batch of {args.batch}, {args.batches} calls per thread, fastest of {args.repeats}:")
    print(f"  1 thread:   {single / per_thread * 1e6:8.1f} us per signature")
    print(f"  {args.threads} threads:  {multi / per_thread / args.threads * 1e6:8.1f} us per "
          f"signature  ({single * args.threads / multi:.2f}x the one-thread rate)")
    print(f"  PublicKey.verify one by one: 1 thread {plain / per_thread * 1e6:.1f} us, "
          f"{args.threads} threads {plain * args.threads / plain_multi:.2f}x")
    print(f"ratio {args.threads} {single * args.threads / multi:.3f}")
    print(f"ratio-one-by-one {args.threads} {plain * args.threads / plain_multi:.3f}")
    if wrong:
        print(f"  WRONG: {wrong} genuine signatures were refused")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
