#!/usr/bin/env python3
"""kelvaris.bulk on a Dask cluster of worker processes on this machine.

Starts a LocalCluster of 3 worker processes, one thread each, every socket
bound to 127.0.0.1, then:
1. signs 20,000 distinct messages on it with kelvaris.bulk.sign, under 6
   keys that the workers make themselves (a private key refuses to travel,
   which is checked too);
2. spoils 2,400 records in six ways (a flipped bit, another key's id,
   another message, a short signature, an unknown key id, two records'
   signatures swapped, which spoils both), leaves the rest valid, shuffles
   them and stores them a file per partition, where the workers read them;
3. verifies them as a Dask bag of (message, signature, key id) records,
   with a keyring of PublicKey objects sent to every worker once with
   client.scatter, and as a Dask dataframe with a keyring of raw key bytes;
4. verifies the bag again while one worker is killed (SIGKILL) in the
   middle of a partition, the sixth to start: Dask runs it again elsewhere,
   and the partitions whose results the dead worker held; every record
   carries its number, so a record lost or counted twice shows, and the
   runs logged by the workers show that the partition really ran twice
   (the check itself is shown to catch a partition counted twice, a lost
   one and wrong answers);
5. shuts the cluster down and checks that its processes are gone and its
   port is closed.
Every answer must equal the answer known for that record.

Usage: dask_cluster.py [--haraka auto|portable]   (the build's KELVARIS_HARAKA)
Exits 0 when everything passed, 1 otherwise, 77 (skipped, with the reason
printed) when Dask is not installed or the bitsliced backend is in use: at
about 35 ms a signature and 4 ms a verification there, the 20,000 records
would take many minutes, so the test command runs this in its release stage.
"""

import argparse
import array
import os
import pickle
import random
import shutil
import signal
import socket
import sys
import tempfile
import time

import kelvaris
import kelvaris.bulk as bulk

RECORDS = 20_000
PARTITIONS = 20
WORKERS = 3
SEEDS = [bytes([i]) * 48 for i in range(1, 7)]  # test keys only
UNKNOWN_KEY = 99


# --- what runs on the workers (pickled by value with the tasks) --------------


def sign_partition(part, seeds):
    """Signatures of [(message, key index), ...]. The private keys are made
    here, on the worker, as a real job loads its key from a file there."""
    part = list(part)
    keys = [kelvaris.PrivateKey.from_seed(s) for s in seeds]
    return bulk.sign([m for m, _ in part], [keys[k] for _, k in part])


def verify_partition(part, keyring):
    """[(record numbers, answers)] for a partition of (message, signature,
    key id, record number) records: one element, so a Dask bag keeps it as
    it is."""
    part = list(part)
    numbers = array.array("I", (r[3] for r in part)).tobytes()
    return [(numbers, bulk.verify_records(part, keyring))]


def verify_partition_logged(part, keyring, log_dir):
    """verify_partition, each run logged as "first record number, pid". The
    first run to start once five others have is the victim: it leaves
    "first record number, pid" in log_dir/victim and waits to be killed."""
    part = list(part)
    first = part[0][3]
    with open(os.path.join(log_dir, "runs"), "a") as log:
        log.write(f"{first} {os.getpid()}\n")
    with open(os.path.join(log_dir, "runs")) as log:
        started = len(log.readlines())
    if started > 5:
        try:
            os.close(os.open(os.path.join(log_dir, "elected"), os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            pass  # another run is the victim, or this is the victim's second run
        else:
            tmp = os.path.join(log_dir, "victim.tmp")
            with open(tmp, "w") as f:
                f.write(f"{first} {os.getpid()}")
            os.rename(tmp, os.path.join(log_dir, "victim"))
            time.sleep(300)
    return verify_partition(part, keyring)


# --- the records and their answers ------------------------------------------------


def bad_records(records, rng):
    """Spoils 2,400 of the records in six ways; returns the expected answers."""
    expected = bytearray(b"\x01" * len(records))
    spoilt = rng.sample(range(len(records)), 2_400)
    for n, i in enumerate(spoilt):
        message, signature, key_id, number = records[i]
        kind = n % 6
        if kind == 0:
            s = bytearray(signature)
            s[rng.randrange(len(s))] ^= 1 << rng.randrange(8)
            records[i] = (message, bytes(s), key_id, number)
        elif kind == 1:
            records[i] = (message, signature, (key_id + 1) % len(SEEDS), number)
        elif kind == 2:
            records[i] = (message + b"\x00", signature, key_id, number)
        elif kind == 3:
            records[i] = (message, signature[:rng.randrange(len(signature))], key_id, number)
        elif kind == 4:
            records[i] = (message, signature, UNKNOWN_KEY, number)
        else:
            # Two signatures, each valid for the other record's message.
            j = rng.randrange(len(records))
            while j == i or expected[j] == 0:
                j = rng.randrange(len(records))
            mj, sj, kj, nj = records[j]
            records[i] = (message, sj, key_id, number)
            records[j] = (mj, signature, kj, nj)
            expected[j] = 0
        expected[i] = 0
    return expected


def check(results, expected, what):
    """Every record's answer, from [(record numbers, answers), ...], once."""
    times = [0] * len(expected)
    got = bytearray(len(expected))
    for numbers, answers in results:
        record = array.array("I")
        record.frombytes(numbers)
        assert len(record) == len(answers), f"{what}: {len(record)} records, {len(answers)} answers"
        for n, ok in zip(record, answers):
            times[n] += 1
            got[n] = ok
    lost = [n for n, t in enumerate(times) if t == 0]
    twice = [n for n, t in enumerate(times) if t > 1]
    assert not lost, f"{what}: {len(lost)} records lost, e.g. {lost[:10]}"
    assert not twice, f"{what}: {len(twice)} records counted more than once, e.g. {twice[:10]}"
    wrong = [n for n in range(len(expected)) if got[n] != expected[n]]
    assert not wrong, f"{what}: {len(wrong)} wrong answers, e.g. records {wrong[:10]}"
    assert sum(len(a) for _, a in results) == len(expected)
    print(f"  {what}: {len(expected)} answers right, {expected.count(0)} of them failures")


def save(obj, folder, name):
    path = os.path.join(folder, name + ".pickle")
    with open(path, "wb") as f:
        pickle.dump(obj, f, protocol=5)
    return path


def load(path):
    with open(path, "rb") as f:
        return pickle.load(f)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


# --- the test -------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--haraka", default="auto")
    args = parser.parse_args()
    if args.haraka == "portable" or os.environ.get("KELVARIS_HARAKA") == "portable":
        print("skipped: the bitsliced backend (KELVARIS_HARAKA=portable) signs and verifies "
              "some 50 times slower; 20,000 records would take many minutes there, so the "
              "release stage runs this test")
        return 77
    try:
        import dask.bag as db
        import dask.dataframe as dd
        import pandas
        from dask.distributed import Client, LocalCluster
    except ImportError as e:
        print(f"skipped: Dask cannot be imported ({e}); Debian packages python3-distributed "
              "and python3-pandas")
        return 77
    import dask

    signal.alarm(240)  # a hung cluster fails the test instead of blocking the run
    t0 = time.monotonic()

    def step(text):
        print(f"[{time.monotonic() - t0:5.1f} s] {text}", flush=True)

    rng = random.Random(2025)
    publics = {i: kelvaris.PrivateKey.from_seed(s).public_key() for i, s in enumerate(SEEDS)}
    # Distinct messages of 0 to 300 bytes, each under a key of its own choosing.
    plan = [(b"record %d:" % n + rng.randbytes(rng.randrange(290)) if n else b"",
             rng.randrange(len(SEEDS))) for n in range(RECORDS)]

    with dask.config.set({"distributed.scheduler.allowed-failures": 3}):
        cluster = LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    scheduler_port = int(cluster.scheduler_address.rsplit(":", 1)[1])
    workers = client.scheduler_info()["workers"]
    pids = set(client.run(os.getpid).values())
    step(f"cluster: scheduler {cluster.scheduler_address}, {len(workers)} workers {sorted(pids)}")
    assert len(workers) == WORKERS and len(pids) == WORKERS
    for address in [cluster.scheduler_address, *workers]:
        assert address.startswith("tcp://127.0.0.1:"), f"{address} is not bound to 127.0.0.1"

    data_dir = tempfile.mkdtemp(prefix="kelvaris-dask-")
    try:
        # 1. Signing on the cluster. A private key object cannot be sent.
        try:
            client.submit(len, kelvaris.PrivateKey.from_seed(SEEDS[0]))
        except TypeError:
            pass
        else:
            raise AssertionError("a PrivateKey was sent to a worker")
        signatures = db.from_sequence(plan, npartitions=PARTITIONS).map_partitions(
            sign_partition, SEEDS).compute()
        assert len(signatures) == RECORDS
        step(f"signed {RECORDS} messages on the cluster")
        records = [(m, s, k, n) for n, ((m, k), s) in enumerate(zip(plan, signatures))]
        del signatures
        expected = bad_records(records, rng)
        rng.shuffle(records)
        expected = bytes(expected)

        # The records where the workers read them, a file per partition, as
        # a job's records are in storage the workers reach: a partition read
        # there can be read again when a worker is lost (scattered data
        # cannot), and 340 MB of signatures need not pass through the client.
        size = RECORDS // PARTITIONS
        record_files, frame_files = [], []
        for i in range(0, RECORDS, size):
            record_files.append(save(records[i:i + size], data_dir, f"records-{i // size}"))
            frame = pandas.DataFrame(records[i:i + size],
                                     columns=["message", "signature", "key_id", "number"],
                                     index=range(i, i + size))
            frame_files.append(save(frame, data_dir, f"frame-{i // size}"))
        meta = frame.iloc[:0]
        del frame

        # 2. A bag of records, keys as objects broadcast once.
        [objects] = client.scatter([publics], broadcast=True)
        [raw] = client.scatter([{i: pk.to_bytes() for i, pk in publics.items()}],
                               broadcast=True)
        bag = db.from_delayed([dask.delayed(load)(f) for f in record_files])
        results = bag.map_partitions(verify_partition, objects).compute()
        assert len(results) == PARTITIONS
        check(results, expected, "bag, keyring of PublicKey objects")
        step("bag verified")

        # 3. A dataframe, keys as raw bytes.
        ddf = dd.from_delayed([dask.delayed(load)(f) for f in frame_files],
                              meta=meta, divisions="sorted")
        valid = ddf.map_partitions(bulk.verify_frame, raw, meta=("valid", bool))
        valid, numbers = dask.compute(valid, ddf.number)
        assert valid.index.equals(pandas.RangeIndex(RECORDS))
        check([(array.array("I", numbers).tobytes(), valid.astype("uint8").tolist())],
              expected, "dataframe, keyring of raw key bytes")
        step("dataframe verified")

        # 4. The bag again, a worker killed in the middle of a partition.
        with tempfile.TemporaryDirectory() as log_dir:
            job = client.compute(bag.map_partitions(verify_partition_logged, objects,
                                                    log_dir))
            victim_file = os.path.join(log_dir, "victim")
            deadline = time.monotonic() + 60
            while not os.path.exists(victim_file):
                assert time.monotonic() < deadline, "the partition to interrupt never started"
                assert not job.done(), f"the job ended before the partition to interrupt ran: {job}"
                time.sleep(0.01)
            with open(victim_file) as f:
                victim, killed = (int(x) for x in f.read().split())
            assert killed in pids, f"pid {killed} is not one of the workers {sorted(pids)}"
            done_before = sum(1 for line in open(os.path.join(log_dir, "runs")))
            os.kill(killed, signal.SIGKILL)
            step(f"killed worker {killed} in the middle of the partition of record {victim} "
                 f"({done_before} partition runs had started)")
            results = job.result(timeout=120)
            with open(os.path.join(log_dir, "runs")) as f:
                runs = [tuple(int(x) for x in line.split()) for line in f]
        assert len(results) == PARTITIONS
        check(results, expected, "bag with a worker killed")
        # The check sees a partition counted twice or lost, and a wrong answer.
        numbers, answers = results[3]
        for spoilt, fault in [(results + [results[3]], "counted more than once"),
                              (results[:3] + results[4:], "records lost"),
                              (results[:3] + [(numbers, bytes(1 - a for a in answers))]
                               + results[4:], "wrong answers")]:
            try:
                check(spoilt, expected, "spoilt results")
            except AssertionError as e:
                assert fault in str(e), e
            else:
                raise AssertionError(f"the check missed {fault}")
        victim_runs = [pid for first, pid in runs if first == victim]
        assert len(victim_runs) == 2 and victim_runs[0] == killed and victim_runs[1] != killed, \
            f"the partition killed ran on {victim_runs}, not on the killed worker then another"
        assert len(runs) > PARTITIONS, runs
        step(f"{len(runs)} partition runs for {PARTITIONS} partitions, the one killed ran on "
             f"{victim_runs}: every record counted once")
        # The nanny started a new worker in place of the killed one.
        client.wait_for_workers(WORKERS, timeout=60)
        pids |= set(client.run(os.getpid).values())
        assert len(pids) == WORKERS + 1, pids
    finally:
        # 5. Shut down, and nothing left behind.
        t_close = time.monotonic()
        client.close()
        cluster.close()
        shutil.rmtree(data_dir)
    deadline = time.monotonic() + 10
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = [p for p in pids if alive(p)]
    assert not left, f"worker processes still running after the cluster closed: {left}"
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", scheduler_port)) != 0, "the scheduler still listens"
    step(f"cluster shut down in {time.monotonic() - t_close:.1f} s; its {len(pids)} worker "
         f"processes are gone")
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
