"""What the cases of the command-line tools share (cli_cases.py runs them):
the registry of cases, a case's folder with its checks, and helpers."""

import argparse
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = {}


def case(name):
    def register(f):
        CASES[name] = f
        return f
    return register


class Skip(Exception):
    pass


class Failed(Exception):
    pass


class Result:
    def __init__(self, proc):
        self.code = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.out = proc.stdout.decode(errors="replace")
        self.err = proc.stderr.decode(errors="replace")
        self.text = self.out + self.err


class T:
    """One case's folder, tools and checks."""

    def __init__(self, tools, work):
        self.tool, self.git_tool, self.module_dir = tools
        self.work = work
        self.home = os.path.join(work, "home")
        os.makedirs(self.home)
        self.failures = 0
        self.env = {
            "PATH": os.path.dirname(self.git_tool) + os.pathsep + os.environ.get("PATH", ""),
            "HOME": self.home,
            "LC_ALL": "C.UTF-8",
        }

    def check(self, ok, what):
        if not ok:
            print("FAIL: " + what)
            self.failures += 1
        return ok

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, data, mode=None):
        with open(self.path(name), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        if mode is not None:
            os.chmod(self.path(name), mode)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def exec(self, argv, stdin=None, env=None, cwd=None):
        full_env = dict(self.env, **(env or {}))
        full_env = {k: v for k, v in full_env.items() if v is not None}
        proc = subprocess.run(argv, cwd=cwd or self.work, env=full_env,
                              input=stdin if stdin is not None else b"",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return Result(proc)

    def run(self, *args, stdin=None, env=None):
        return self.exec([self.tool, *args], stdin=stdin, env=env)

    def expect(self, code, texts, *args, stdin=None, env=None):
        """Runs kelvaris ARGS; its exit status must be `code` and its output
        (standard output and error) must hold each of `texts`."""
        r = self.run(*args, stdin=stdin, env=env)
        label = "kelvaris " + " ".join(args)
        self.check(r.code == code, "%s: exit %d, expected %d: %s" % (label, r.code, code, r.text))
        for text in [texts] if isinstance(texts, str) else texts:
            self.check(text in r.text, "%s: no %r in: %s" % (label, text, r.text))
        return r

    def keygen(self, name, passphrase=None):
        if passphrase is None:
            r = self.run("keygen", "-q", "--no-passphrase", "-o", name)
        else:
            self.write(name + ".pass", passphrase + "\n")
            r = self.run("keygen", "-q", "--passphrase-file", name + ".pass", "-o", name)
        if r.code != 0:
            raise Failed("keygen -o %s: %s" % (name, r.text))
        return self.run("fingerprint", name + ".pub").out.strip()

    def keyring_line(self, principal, namespaces, name):
        pem = self.read(name + ".pub").decode().split("\n")
        return "%s %s %s\n" % (principal, namespaces, "".join(pem[1:-2]))

    def pty(self, steps, *args, stdin=None, timeout=60, env=None):
        """Runs kelvaris ARGS on a terminal of its own (cli_pty.py), with
        expect:/send: steps; returns (exit status, what the terminal showed,
        cli_pty.py's own report)."""
        transcript = self.path("tty.txt")
        argv = [sys.executable, os.path.join(HERE, "cli_pty.py"), "--timeout", str(timeout),
                "--transcript", transcript]
        if stdin:
            argv += ["--stdin", stdin]
        r = self.exec(argv + list(steps) + ["--", self.tool, *args], env=env)
        shown = open(transcript, "rb").read().decode(errors="replace") \
            if os.path.exists(transcript) else ""
        return r.code, shown, r.text

    def leftovers(self):
        return [n for n in os.listdir(self.work) if ".tmp-" in n or ".old-" in n]


def need(program, package):
    found = shutil.which(program)
    if found is None:
        raise Skip("no %s (Debian package %s)" % (program, package))
    return found


def openssl(t, *args):
    """The openssl command with this build's provider module (with the
    sanitizer's run time preloaded for an instrumented one)."""
    need("openssl", "openssl")
    if not t.module_dir:
        raise Skip("no provider module folder given (--module-dir)")
    preload = os.environ.get("KELVARIS_TEST_PRELOAD", "")
    with open(t.tool, "rb") as f:
        binary = f.read()
    instrumented = b"__asan_init" in binary or b"__tsan_init" in binary
    if instrumented and not preload:
        raise Skip("the provider module is built with a sanitizer (set KELVARIS_TEST_PRELOAD)")
    env = {"OPENSSL_MODULES": t.module_dir}
    if preload:
        env["LD_PRELOAD"] = preload
    return t.exec(["openssl", args[0], "-provider", "default", "-provider", "kelvaris", *args[1:]],
                  env=env)


def flip(t, name, offset):
    """Inverts the lowest bit of the byte of file `name` at `offset`."""
    data = bytearray(t.read(name))
    data[offset] ^= 1
    t.write(name, bytes(data))


def no_leftovers(t, when):
    t.check(not t.leftovers(), "%s: files left behind: %s" % (when, t.leftovers()))


def same(t, name, before, when):
    t.check(t.read(name) == before, "%s: %s changed" % (when, name))


def fault_shim(t):
    """The fault-injecting preload library (cli_fault_shim.c), built for the
    case, or Skip where no C compiler is at hand."""
    out = t.path("fault_shim.so")
    for cc in filter(None, (os.environ.get("CC"), "cc", "gcc", "clang")):
        if shutil.which(cc) and subprocess.run(
                [cc, "-shared", "-fPIC", "-o", out, os.path.join(HERE, "cli_fault_shim.c"), "-ldl"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return out
    raise Skip("no C compiler for the fault shim: failures while installing are not tested")
