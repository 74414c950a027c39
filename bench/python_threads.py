#!/usr/bin/env python3
"""Wall time of signing from Python in one thread and in several at once.

The Python package releases the GIL while it signs, so N threads should sign
the same number of messages in about 1/N of the time, given N free cores.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_threads.py [--threads 2]

Every signature uses fixed per-message randomness, so each one is also
checked against the one-thread result: a wrong one is counted and reported.
"""

import argparse
import hashlib
import os
import sys
import threading
import time


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2, help="threads signing at once")
    parser.add_argument("--signatures", type=int, default=64,
                        help="signatures per measurement (divided among the threads)")
    parser.add_argument("--message-size", type=int, default=1024, help="bytes per message")
    parser.add_argument("--repeats", type=int, default=5,
                        help="measurements of each kind; the fastest is reported")
    args = parser.parse_args()
    if args.threads < 2 or args.signatures % args.threads:
        parser.error("--threads must be at least 2 and divide --signatures")

    import kelvaris

    key = kelvaris.PrivateKey.from_seed(hashlib.shake_256(b"bench key").digest(48))
    jobs = [(hashlib.shake_256(b"message %d" % i).digest(args.message_size),
             hashlib.shake_256(b"randomness %d" % i).digest(16))
            for i in range(args.signatures)]
    expected = [key.sign(m, randomness=r) for m, r in jobs]

    wrong = 0
    lock = threading.Lock()

    def sign_range(indices, start=None):
        nonlocal wrong
        if start is not None:
            start.wait()
        bad = sum(key.sign(jobs[i][0], randomness=jobs[i][1]) != expected[i] for i in indices)
        with lock:
            wrong += bad

    def one_thread() -> float:
        t0 = time.perf_counter()
        sign_range(range(args.signatures))
        return time.perf_counter() - t0

    def many_threads() -> float:
        start = threading.Barrier(args.threads + 1)
        threads = [threading.Thread(target=sign_range,
                                    args=(range(t, args.signatures, args.threads), start))
                   for t in range(args.threads)]
        for t in threads:
            t.start()
        start.wait()
        t0 = time.perf_counter()
        for t in threads:
            t.join()
        return time.perf_counter() - t0

    single = min(one_thread() for _ in range(args.repeats))
    multi = min(many_threads() for _ in range(args.repeats))

    cores = len(os.sched_getaffinity(0))
    print(f"kelvaris {kelvaris.__version__} from {os.path.dirname(kelvaris.__file__)}")
    print(f"Python {sys.version.split()[0]}, {cores} cores available")
    print(f"{args.signatures} signatures of {args.message_size}-byte messages, "
          f"fastest of {args.repeats}:")
    print(f"  1 thread:   {single * 1000:8.1f} ms  ({single / args.signatures * 1000:.2f} ms each)")
    print(f"  {args.threads} threads:  {multi * 1000:8.1f} ms  "
          f"({single / multi:.2f}x the one-thread rate)")
    if wrong:
        print(f"  WRONG: {wrong} signatures differ from the one-thread result")
        return 1
    print("  every signature matched the one-thread result")
    return 0


if __name__ == "__main__":
    sys.exit(main())
