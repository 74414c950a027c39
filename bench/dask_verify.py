#!/usr/bin/env python3
"""Verifications per second of kelvaris.bulk on a Dask cluster of 1, 2 and 4
local worker processes, against kelvaris.verify_batch in this one process.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_verify.py
        [--signatures 200000] [--partition 5000] [--workers 1,2,4]

Measured in one run, each the fastest of --repeats:
- one process, no Dask: kelvaris.verify_batch over prebuilt (key, signature,
  message) tuples (the reference rate), and the bulk path over the same
  records: bulk.verify of a partition's columns (messages, one block of
  signatures, key ids looked up in a keyring) and bulk.verify_records of
  (message, signature, key id) tuples; their time per signature as a ratio
  to verify_batch's;
- for each worker count (one thread per worker, every socket on 127.0.0.1,
  the keyring sent to every worker once with client.scatter), --signatures
  signatures in partitions of --partition:
  "client":  each partition's columns sent from this process to a worker
             (client.scatter: the 17,088-byte signatures serialised and sent
             over TCP), verified there, the answers sent back;
  "storage": each partition's (message, signature, key id) records read by a
             worker from a file (the page cache: no disk), as a job reads
             records from storage the workers share;
  and, with the most workers, "client, records": partitions of record
  tuples sent from this process (Dask serialises each tuple on its own).
Every answer is checked (1% of the records are bad). The records are 10,000
distinct signed messages under 16 keys, used over again.

Prints a table, and "dask WORKERS PATH RATE RATIO" and "bulk PATH RATIO"
lines that bench/run reads. The machine's load average is printed before and
after: the workers share the cores with whatever else runs.
"""

import argparse
import hashlib
import os
import pickle
import shutil
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor


# The tasks return the answers and the seconds the worker spent verifying.


def verify_columns(part, keyring):
    import kelvaris.bulk as bulk
    messages, signatures, key_ids = part
    t = time.perf_counter()
    answers = bulk.verify(messages, signatures, key_ids, keyring=keyring)
    return answers, time.perf_counter() - t


def verify_file(path, keyring):
    import kelvaris.bulk as bulk
    with open(path, "rb") as f:
        records = pickle.load(f)
    t = time.perf_counter()
    answers = bulk.verify_records(records, keyring)
    return answers, time.perf_counter() - t


def verify_mapped(paths, keyring):
    """A partition stored as columns: the signatures one block, memory-mapped
    (no copy), the messages and key ids pickled beside it."""
    import mmap
    import kelvaris.bulk as bulk
    block_path, rest_path = paths
    with open(rest_path, "rb") as f:
        messages, key_ids = pickle.load(f)
    with open(block_path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as block:
        t = time.perf_counter()
        answers = bulk.verify(messages, block, key_ids, keyring=keyring)
        return answers, time.perf_counter() - t


def verify_records(records, keyring):
    import kelvaris.bulk as bulk
    t = time.perf_counter()
    answers = bulk.verify_records(records, keyring)
    return answers, time.perf_counter() - t


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--signatures", type=int, default=200_000)
    parser.add_argument("--partition", type=int, default=5_000)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--baseline", type=int, default=40_000,
                        help="signatures per single-process measurement")
    args = parser.parse_args()
    try:
        import numpy
        from dask.distributed import Client, LocalCluster
    except ImportError as e:
        print(f"skipped: Dask or numpy cannot be imported ({e}); Debian package "
              "python3-distributed")
        return 0

    import kelvaris
    import kelvaris.bulk as bulk

    size = args.partition
    distinct = 10_000 - 10_000 % size if size <= 10_000 else size
    keys = [kelvaris.PrivateKey.from_seed(hashlib.shake_256(b"bench key %d" % i).digest(48))
            for i in range(16)]
    ring = {i: k.public_key() for i, k in enumerate(keys)}
    ring_raw = {i: pk.to_bytes() for i, pk in ring.items()}
    messages = [hashlib.shake_256(b"message %d" % i).digest(100) for i in range(distinct)]
    key_ids = [i % len(keys) for i in range(distinct)]
    t = time.perf_counter()
    signatures = bulk.sign(messages, [keys[k] for k in key_ids], threads=8)
    signing = time.perf_counter() - t
    for i in range(0, distinct, 100):  # 1% bad: a flipped bit
        s = bytearray(signatures[i])
        s[(i * 7919) % len(s)] ^= 1
        signatures[i] = bytes(s)
    expected_bad = {p: sum(1 for i in range(p * size, (p + 1) * size) if i % 100 == 0)
                    for p in range(distinct // size)}

    # A partition: columns (messages, a (size, 17088) array of signatures, key
    # ids), or records (message, signature, key id).
    columns, records = [], []
    for p in range(distinct // size):
        lo, hi = p * size, (p + 1) * size
        block = numpy.frombuffer(b"".join(signatures[lo:hi]), dtype=numpy.uint8)
        # Messages in a numpy object array, not a list: Dask serialises the
        # elements of a list one by one, an array in one piece.
        column = numpy.empty(size, dtype=object)
        column[:] = messages[lo:hi]
        columns.append((column, block.reshape(size, kelvaris.SIGNATURE_SIZE),
                        numpy.array(key_ids[lo:hi])))
        records.append(list(zip(messages[lo:hi], signatures[lo:hi], key_ids[lo:hi])))
    count = args.signatures // size
    if count * size != args.signatures:
        print(f"--signatures must be a multiple of --partition ({size})", file=sys.stderr)
        return 2

    busy = []

    def check(p, answers):
        if isinstance(answers, tuple):
            answers, seconds = answers
            busy.append(seconds)
        bad = answers.count(0)
        assert len(answers) == size and bad == expected_bad[p % len(records)], \
            f"partition {p}: {bad} failures, not {expected_bad[p % len(records)]}"

    load0 = os.getloadavg()
    cores = len(os.sched_getaffinity(0))
    print("\nkelvaris.bulk on a Dask cluster of local worker processes (bench/dask_verify.py)")
    print(f"kelvaris {kelvaris.__version__}, Python {sys.version.split()[0]}, {cores} cores; "
          f"{distinct} distinct records signed in {signing:.1f} s")

    # --- one process, no Dask ----------------------------------------------------
    items = [[(ring[k], s, m) for m, s, k in part] for part in records]
    per_call = max(1, args.baseline // size)
    best = {"verify_batch": float("inf"), "columns": float("inf"), "records": float("inf")}

    def one_process(rounds):
        """The three side by side, `rounds` times; the fastest of each kept."""
        for _ in range(rounds):
            for what in best:
                t = time.perf_counter()
                for c in range(per_call):
                    p = c % len(records)
                    if what == "verify_batch":
                        answers = bytes(kelvaris.verify_batch(items[p]))
                    elif what == "columns":
                        answers = bulk.verify(columns[p][0], columns[p][1], columns[p][2],
                                              keyring=ring_raw)
                    else:
                        answers = bulk.verify_records(records[p], ring_raw)
                    check(p, answers)
                best[what] = min(best[what], time.perf_counter() - t)
        return per_call * size / best["verify_batch"]

    rate_before = one_process(3)

    # --- the cluster -------------------------------------------------------------
    folder = tempfile.mkdtemp(prefix="kelvaris-bench-")
    files, mapped = [], []
    for p, part in enumerate(records):
        files.append(os.path.join(folder, f"part-{p}.pickle"))
        with open(files[-1], "wb") as f:
            pickle.dump(part, f, protocol=5)
        mapped.append((os.path.join(folder, f"part-{p}.signatures"),
                       os.path.join(folder, f"part-{p}.rest")))
        with open(mapped[-1][0], "wb") as f:
            f.write(columns[p][1].tobytes())
        with open(mapped[-1][1], "wb") as f:
            pickle.dump((list(columns[p][0]), columns[p][2].tolist()), f, protocol=5)
    worker_counts = [int(w) for w in args.workers.split(",")]
    try:
        pickle.dumps(ring)
        sent, sent_as = ring, "PublicKey objects"
    except TypeError:
        sent, sent_as = ring_raw, "raw key bytes (PublicKey does not pickle in this build)"
    measured = []
    try:
        for workers in worker_counts:
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                              host="127.0.0.1", dashboard_address=None) as cluster, \
                    Client(cluster) as client:
                [keyring] = client.scatter([sent], broadcast=True)
                # Every worker imports the package and takes a first partition.
                for answers in client.gather(client.map(verify_file, files[:1] * workers,
                                                        keyring=keyring, pure=False)):
                    check(0, answers)

                addresses = sorted(client.scheduler_info()["workers"])

                def feed(parts, kind, task):
                    """Two threads per worker, each sending a partition to its
                    worker and waiting for the answers before the next: every
                    worker has one partition to verify and the next arriving."""
                    def feeder(k):
                        address = addresses[k % workers]
                        for p in range(k, parts, 2 * workers):
                            [part] = client.scatter([kind[p % len(kind)]], workers=[address],
                                                    direct=True, hash=False)
                            check(p, client.submit(task, part, keyring, workers=[address],
                                                   pure=False).result())
                    with ThreadPoolExecutor(2 * workers) as pool:
                        list(pool.map(feeder, range(2 * workers)))

                def from_storage(kind, task):
                    futures = client.map(task, [kind[p % len(kind)] for p in range(count)],
                                         keyring=keyring, pure=False)
                    for p, answers in enumerate(client.gather(futures)):
                        check(p, answers)

                runs = [("client", lambda: feed(count, columns, verify_columns), count),
                        ("storage", lambda: from_storage(mapped, verify_mapped), count),
                        ("storage, records", lambda: from_storage(files, verify_file), count)]
                if workers == max(worker_counts):
                    n = max(2 * workers, count // 5)
                    runs.append(("client, records", lambda: feed(n, records, verify_records), n))
                for what, run, parts in runs:
                    best_time, best_busy = float("inf"), 0.0
                    for _ in range(args.repeats):
                        busy.clear()
                        t = time.perf_counter()
                        run()
                        elapsed = time.perf_counter() - t
                        if elapsed < best_time:
                            best_time, best_busy = elapsed, sum(busy)
                    measured.append((workers, what, parts * size / best_time,
                                     best_busy / (workers * best_time),
                                     parts * size / best_busy))
                    print(f"  ({workers} workers, {what}: {measured[-1][2]:.0f} per s)",
                          file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(folder)
    load1 = os.getloadavg()
    rate_after = one_process(3)
    # The faster of this process's measurements before and after the cluster
    # is the reference, which is the harder one to beat.
    base_rate = max(rate_before, rate_after)

    print(f"\none process, partitions of {size}, {per_call * size} signatures, fastest of 3 "
          f"before and 3 after the cluster runs:")
    print(f"  kelvaris.verify_batch      {base_rate:9.0f} per s  "
          f"({1e6 / base_rate:.1f} us per signature; {rate_before:.0f} before, "
          f"{rate_after:.0f} after)")
    for what, label in (("columns", "bulk.verify (columns)"),
                        ("records", "bulk.verify_records")):
        ratio = best[what] / best["verify_batch"]
        print(f"  {label:26s} {per_call * size / best[what]:9.0f} per s  "
              f"{ratio:5.3f} x verify_batch's time per signature")
        print(f"bulk {what} {ratio:.4f}")

    print(f"\nDask, {args.signatures} signatures in partitions of {size}, keyring of "
          f"{sent_as}, fastest of {args.repeats}; the share of the time the workers spent "
          f"verifying, and how fast they verified while they did (against this process "
          f"alone: below 1 where the cores were shared):")
    print(f"  {'workers':>7s}  {'from':17s} {'per s':>9s}  {'x verify_batch':>14s}  "
          f"{'verifying':>9s}  {'their rate':>10s}")
    for workers, what, rate, share, inside in measured:
        print(f"  {workers:7d}  {what:17s} {rate:9.0f}  {rate / base_rate:12.2f} x  "
              f"{100 * share:8.0f}%  {inside / base_rate:8.2f} x")
        print(f"dask {workers} {what.replace(', ', '-')} {rate:.0f} {rate / base_rate:.3f}")
    print(f"load average {load0[0]:.1f} at the start, {load1[0]:.1f} after the cluster runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
