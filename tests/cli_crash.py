#!/usr/bin/env python3
"""Kills the command-line tool at random moments while it replaces a key
pair or a signature, and counts the files it leaves behind.

1. --kills N times, `keygen --force --no-passphrase -o k` over an existing
   pair, killed with SIGKILL after a random delay spread over the time a run
   takes. A run killed outright cannot clean up, but it may leave only
   files that the next run removes: after one more `keygen --force`, the
   folder must hold k.key and k.pub, a matching pair, and nothing else.
2. --terms N times each, `keygen --force --no-passphrase -o k`,
   `sign --force -k k.key -o m.sig m` and `sign --force -k k.key m n`
   (two signature files, put in place together), sent SIGTERM after a
   random delay: after each, the folder must hold only what it held before
   (k.key, k.pub, m, m.sig, n, n.sig), with no temporary file, empty or
   not, and after the two-file sign either both signature files are the old
   ones or both are new.

Usage: cli_crash.py KELVARIS [--kills N] [--terms N] [--seed S]
Prints the counts; exits 1 if a file was left behind where none may be.
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

EXPECTED = {"k.key", "k.pub", "m", "m.sig", "n", "n.sig"}


def run(tool, work, *args):
    return subprocess.run([tool, *args], cwd=work, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


def duration(tool, work, args):
    """The median time of three runs of `args`, start to end."""
    times = []
    for _ in range(3):
        t0 = time.monotonic()
        proc = run(tool, work, *args)
        times.append(time.monotonic() - t0)
        if proc.returncode != 0:
            sys.exit("cli_crash.py: %s failed: %r" % (" ".join(args), proc.stderr))
    return statistics.median(times)


def interrupted(tool, work, args, sig, delay):
    """Starts the tool, sends `sig` after `delay` seconds; True if the signal
    ended it (rather than the run finishing first)."""
    proc = subprocess.Popen([tool, *args], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(delay)
    try:
        proc.send_signal(sig)
    except ProcessLookupError:
        pass
    return proc.wait(timeout=120) == -sig


def strays(work):
    return sorted(set(os.listdir(work)) - EXPECTED)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--terms", type=int, default=100)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args(argv)
    tool = os.path.abspath(args.tool)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    failures = 0
    keygen = ["keygen", "--force", "--no-passphrase", "-q", "-o", "k"]
    sign = ["sign", "--force", "-q", "-k", "k.key", "-o", "m.sig", "m"]
    sign_two = ["sign", "--force", "-q", "-k", "k.key", "m", "n"]

    with tempfile.TemporaryDirectory() as work:
        for name in ("m", "n"):
            with open(os.path.join(work, name), "wb") as f:
                f.write(os.urandom(1 << 20))
        span = duration(tool, work, keygen)
        run(tool, work, *sign_two)

        # 1. kill -9 during keygen --force.
        killed = 0
        most = 0
        for _ in range(args.kills):
            killed += interrupted(tool, work, keygen, signal.SIGKILL, rng.uniform(0, 1.3 * span))
            most = max(most, len(strays(work)))
        before = strays(work)
        proc = run(tool, work, *keygen)
        after = strays(work)
        removed = proc.stderr.decode(errors="replace").count("kelvaris: removed ")
        print("kill -9 during keygen --force: %d runs (%d killed before they ended, "
              "delays up to %.0f ms, seed %d); %d stray files before the next run (at most %d "
              "at a time), the next run removed %d, %d stray files after it"
              % (args.kills, killed, 1300 * span, seed, len(before), most, removed, len(after)))
        if proc.returncode != 0:
            print("FAIL: the next keygen --force failed: %r" % proc.stderr)
            failures += 1
        if after:
            print("FAIL: left after the next run: %s" % ", ".join(after))
            failures += 1
        if removed != len(before):
            print("FAIL: %d stray files before the next run, %d reported removed: %r"
                  % (len(before), removed, proc.stderr))
            failures += 1
        check = run(tool, work, *sign)
        verify = run(tool, work, "verify", "-q", "-p", "k.pub", "-x", "m.sig", "m")
        if check.returncode != 0 or verify.returncode != 0:
            print("FAIL: k.key and k.pub do not belong together after the next run: %r %r"
                  % (check.stderr, verify.stdout))
            failures += 1

        # 2. SIGTERM during keygen --force and sign --force, from a clean
        # folder with a matching pair.
        for name in strays(work):
            os.remove(os.path.join(work, name))
        run(tool, work, *keygen)
        run(tool, work, *sign_two)

        def signatures():
            return [open(os.path.join(work, name), "rb").read() for name in ("m.sig", "n.sig")]

        for what, command in (("keygen --force", keygen), ("sign --force", sign),
                              ("sign --force of two files", sign_two)):
            span = duration(tool, work, command)
            stopped = 0
            left = []
            halves = 0
            for _ in range(args.terms):
                before = signatures()
                stopped += interrupted(tool, work, command, signal.SIGTERM,
                                       rng.uniform(0, 1.3 * span))
                after = signatures()
                if command is sign_two and (before[0] == after[0]) != (before[1] == after[1]):
                    halves += 1
                now = strays(work)
                if now:
                    left += now
                    for name in now:
                        os.remove(os.path.join(work, name))
            print("SIGTERM during %s: %d runs (%d stopped by it), %d files left behind%s"
                  % (what, args.terms, stopped, len(left),
                     ", %d runs replaced one of the two signature files" % halves
                     if command is sign_two else ""))
            if left:
                print("FAIL: left behind after SIGTERM: %s" % ", ".join(sorted(set(left))))
                failures += 1
            if halves:
                print("FAIL: %d runs replaced one signature file of the two" % halves)
                failures += 1
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
