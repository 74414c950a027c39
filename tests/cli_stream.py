#!/usr/bin/env python3
"""Signing and verifying stream: the command-line tool reads a file of any
size once, in pieces, and its memory does not grow with it.

A key pair is made, then, each run under peak_rss (which reports the peak
resident memory of the command alone):
  1. `sign -o S -` with --mib MiB of content from a pipe,
  2. `verify -x S -` with the same content from a pipe: good,
  3. `verify -x S -` with the content changed in one byte near its end: bad
     (so the content is read and hashed to its end, not skipped),
  4. `verify -x S FILE` with the content in a file: good;
  5. `verify --legacy -x RAW -` with a raw signature of the earlier format
     from a pipe: bad, streamed as well;
each must stay within --limit-mib MiB of resident memory. The checker is
shown able to fail first: a program that holds the whole content in memory
(Python reading its standard input to the end) must peak above the limit,
or the measurement does not see the command's memory.

Usage: cli_stream.py KELVARIS PEAK_RSS [--mib N] [--limit-mib N]
Exits 0 when every check passed, 77 when it cannot measure here (a
sanitizer build, whose shadow memory is not the tool's), 1 otherwise.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading

CHUNK = 1 << 20


def content(mib, changed_at=None):
    """The pieces of the content: `mib` MiB, every MiB different; one byte
    changed at the offset `changed_at`, if given."""
    for i in range(mib):
        block = bytearray(i.to_bytes(4, "big") * (CHUNK // 4))
        if changed_at is not None and i * CHUNK <= changed_at < (i + 1) * CHUNK:
            block[changed_at - i * CHUNK] ^= 1
        yield bytes(block)


def measured(peak_rss, work, command, mib=None, changed_at=None):
    """Runs `command` under peak_rss, feeding it the content from a pipe
    when `mib` is given; (exit status, output, peak in KiB)."""
    report = os.path.join(work, "peak.txt")
    proc = subprocess.Popen([peak_rss, report] + command, cwd=work,
                            stdin=subprocess.PIPE if mib else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = []
    reader = threading.Thread(target=lambda: output.append(proc.stdout.read()))
    reader.start()
    if mib:
        try:
            for piece in content(mib, changed_at):
                proc.stdin.write(piece)
            proc.stdin.close()
        except BrokenPipeError:
            pass
    code = proc.wait(timeout=600)
    reader.join()
    with open(report) as f:
        words = f.read().split()
    return code, output[0].decode(errors="replace"), int(words[words.index("max_rss_kib") + 1])


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("peak_rss")
    ap.add_argument("--mib", type=int, default=200)
    ap.add_argument("--limit-mib", type=int, default=32)
    args = ap.parse_args(argv)
    tool = os.path.abspath(args.tool)
    args.peak_rss = os.path.abspath(args.peak_rss)
    with open(tool, "rb") as f:
        binary = f.read()
    for marker, name in ((b"__asan_init", "AddressSanitizer"), (b"__tsan_init", "ThreadSanitizer"),
                         (b"__msan_init", "MemorySanitizer")):
        if marker in binary:
            print("SKIP: the tool is built with %s, whose shadow memory hides its own: "
                  "memory is not measured" % name)
            return 77
    limit = args.limit_mib * 1024
    failures = 0

    def check(what, got, code, expected_code, text, peak, bound=True):
        nonlocal failures
        line = "%-44s exit %d, peak %6.1f MiB" % (what, code, peak / 1024)
        problems = []
        if code != expected_code:
            problems.append("exit %d, expected %d" % (code, expected_code))
        if text not in got:
            problems.append("no %r in %r" % (text, got))
        if bound and peak > limit:
            problems.append("more than %d MiB resident" % args.limit_mib)
        print(("ok   " if not problems else "FAIL ") + line + "".join("; " + p for p in problems))
        failures += bool(problems)

    with tempfile.TemporaryDirectory() as work:
        subprocess.run([tool, "keygen", "--no-passphrase", "-q", "-o", "k"], cwd=work, check=True)

        # The checker first: a run that holds the content must be seen.
        code, out, peak = measured(args.peak_rss, work,
                                   [sys.executable, "-c",
                                    "import sys; print('held', len(sys.stdin.buffer.read()))"],
                                   args.mib)
        check("self-test: a program holding its input", out, code, 0,
              "held %d" % (args.mib * CHUNK), peak, bound=False)
        if peak <= limit or peak < args.mib * 1024:
            print("FAIL self-test: a run that holds %d MiB peaked at %.1f MiB: the measurement "
                  "does not see the tool's memory" % (args.mib, peak / 1024))
            failures += 1

        code, out, peak = measured(args.peak_rss, work,
                                   [tool, "sign", "-k", "k.key", "-o", "s.sig", "-"], args.mib)
        check("sign %d MiB from a pipe" % args.mib, out, code, 0, "Wrote signature s.sig", peak)
        code, out, peak = measured(args.peak_rss, work,
                                   [tool, "verify", "-p", "k.pub", "-x", "s.sig", "-"], args.mib)
        check("verify %d MiB from a pipe" % args.mib, out, code, 0,
              "Good signature by SHA256:", peak)
        code, out, peak = measured(args.peak_rss, work,
                                   [tool, "verify", "-p", "k.pub", "-x", "s.sig", "-"], args.mib,
                                   changed_at=args.mib * CHUNK - 7)
        check("verify, one byte changed near the end", out, code, 1, "BAD signature: s.sig", peak)
        with open(os.path.join(work, "raw.sig"), "wb") as f:
            f.write(bytes(17088))
        code, out, peak = measured(args.peak_rss, work,
                                   [tool, "verify", "--legacy", "-p", "k.pub", "-x", "raw.sig", "-"],
                                   args.mib)
        check("verify --legacy, a raw signature, from a pipe", out, code, 1,
              "BAD signature: raw.sig is not a signature of standard input", peak)
        with open(os.path.join(work, "content"), "wb") as f:
            for piece in content(args.mib):
                f.write(piece)
        code, out, peak = measured(args.peak_rss, work,
                                   [tool, "verify", "-p", "k.pub", "-x", "s.sig", "content"])
        check("verify %d MiB from a file" % args.mib, out, code, 0,
              "Good signature by SHA256:", peak)
    print("streaming: %s (at most %d MiB resident for %d MiB of content)"
          % ("all checks passed" if not failures else "%d checks failed" % failures,
             args.limit_mib, args.mib))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
