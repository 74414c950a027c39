#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of its own and types at it.

Usage: cli_pty.py [--stdin FILE] [--stdout FILE] [--timeout SECONDS]
                  [--transcript FILE] STEP... -- COMMAND...

The command becomes the leader of a new session whose controlling terminal is
the pseudo-terminal, as a program started in a terminal window is; its
standard error, and its standard input and output unless --stdin or --stdout
redirect them, are that terminal. Each STEP is "expect:TEXT" (wait until the
terminal shows TEXT, after what the previous expect matched) or "send:TEXT"
(type TEXT); "\\n" in TEXT is a newline, "\\x03" Ctrl-C.

After the command ends, prints one line "echo on" or "echo off": the
terminal's echo setting it left behind. Exits with the command's exit status
(128 + N when it was killed by signal N), or 124 when a step or the command
does not finish within the timeout (the command is then killed; the
transcript holds what the terminal showed until then).
"""
import fcntl
import os
import select
import signal
import subprocess
import sys
import termios
import time


def decode(text):
    return text.encode().decode("unicode_escape").encode("latin-1")


def main(argv):
    stdin_path = stdout_path = transcript_path = None
    timeout = 30.0
    steps = []
    i = 0
    while i < len(argv) and argv[i] != "--":
        arg = argv[i]
        if arg in ("--stdin", "--stdout", "--timeout", "--transcript"):
            value = argv[i + 1]
            i += 2
            if arg == "--stdin":
                stdin_path = value
            elif arg == "--stdout":
                stdout_path = value
            elif arg == "--timeout":
                timeout = float(value)
            else:
                transcript_path = value
            continue
        kind, _, text = arg.partition(":")
        if kind not in ("expect", "send"):
            sys.exit("cli_pty.py: unknown step %r" % arg)
        steps.append((kind, decode(text)))
        i += 1
    command = argv[i + 1:]
    if not command:
        sys.exit(__doc__)

    master, slave = os.openpty()

    def become_terminal_session():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    stdin = open(stdin_path, "rb") if stdin_path else slave
    stdout = open(stdout_path, "wb") if stdout_path else slave
    proc = subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=slave,
                            preexec_fn=become_terminal_session, close_fds=True)
    shown = b""
    deadline = time.monotonic() + timeout

    def read_some(wait):
        nonlocal shown
        ready, _, _ = select.select([master], [], [], wait)
        if ready:
            try:
                shown += os.read(master, 4096)
            except OSError:
                pass

    def save_transcript():
        if transcript_path:
            with open(transcript_path, "wb") as f:
                f.write(shown)

    def give_up(why):
        proc.kill()
        proc.wait()
        save_transcript()
        sys.stderr.write("cli_pty.py: %s; the terminal showed: %r\n" % (why, shown))
        sys.exit(124)

    matched = 0
    for kind, text in steps:
        if kind == "send":
            os.write(master, text)
            continue
        while True:
            at = shown.find(text, matched)
            if at >= 0:
                matched = at + len(text)
                break
            if proc.poll() is not None:
                read_some(0.1)
                if shown.find(text, matched) < 0:
                    give_up("the command ended before showing %r" % text)
                continue
            if time.monotonic() > deadline:
                give_up("timed out waiting for %r" % text)
            read_some(0.1)
    while proc.poll() is None:
        if time.monotonic() > deadline:
            give_up("timed out waiting for the command to end")
        read_some(0.1)
    read_some(0.1)

    echo = termios.tcgetattr(slave)[3] & termios.ECHO
    print("echo on" if echo else "echo off")
    save_transcript()
    code = proc.returncode
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(sys.argv[1:]))
