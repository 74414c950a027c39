#!/usr/bin/env python3
"""Cases of the command-line tools kelvaris and kelvaris-git, each run as a
test of its own (tests/CMakeLists.txt registers one CTest test per case,
named cli.CASE), in a fresh folder with a home of its own.

Usage: cli_cases.py --list
       cli_cases.py --tool KELVARIS --git-tool KELVARIS_GIT [--module-dir DIR] CASE...

Exits 0 when every check of the cases passed, 1 when one failed, 77 when a
case cannot run here (a missing program, named in its output).
"""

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


# --- git ----------------------------------------------------------------------

class Repo:
    """A fresh git repository that signs with kelvaris-git."""

    def __init__(self, t, key):
        self.t = t
        self.git = need("git", "git")
        self.dir = t.path("repo")
        self.env = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "Alice",
                    "GIT_AUTHOR_EMAIL": "alice@example.org", "GIT_COMMITTER_NAME": "Alice",
                    "GIT_COMMITTER_EMAIL": "alice@example.org"}
        os.makedirs(self.dir)
        self("init", "-q", "-b", "main")
        # The set-up of docs/git.md, four lines.
        self("config", "gpg.format", "x509")
        self("config", "gpg.x509.program", "kelvaris-git")
        self("config", "user.signingkey", t.path(key + ".key"))
        self("config", "commit.gpgsign", "true")

    def __call__(self, *args, code=0, env=None):
        r = self.t.exec([self.git, *args], cwd=self.dir, env=dict(self.env, **(env or {})))
        if code is not None and r.code != code:
            raise Failed("git %s: exit %d, expected %d: %s" % (" ".join(args), r.code, code, r.text))
        return r

    def commit(self, message, key=None):
        extra = ["-c", "user.signingkey=" + self.t.path(key + ".key")] if key else []
        self(*extra, "commit", "-q", "--allow-empty", "-S", "-m", message)
        return self("rev-parse", "HEAD").out.strip()

    def status(self, rev):
        """%G? %GK %GF %GS %GT of `rev`, as git log shows them."""
        r = self("log", "-1", "--format=%G?|%GK|%GF|%GS|%GT", rev)
        return r.out.strip().split("|")


def git_setup(t):
    """alice (trusted for git), bob (in the keyring for file only), mallory
    (not in it)."""
    keys = {name: t.keygen(name) for name in ("alice", "bob", "mallory")}
    os.makedirs(os.path.join(t.home, ".config", "kelvaris"))
    with open(os.path.join(t.home, ".config", "kelvaris", "keyring"), "w") as f:
        f.write("# who may sign commits\n")
        f.write(t.keyring_line("alice@example.org", "git,file", "alice"))
        f.write(t.keyring_line("bob@example.org", "file", "bob"))
    return keys


@case("git.good")
def git_good(t):
    keys = git_setup(t)
    repo = Repo(t, "alice")
    t.write("repo/a.txt", "a\n")
    repo("add", "a.txt")
    first = repo.commit("first")
    body = repo("cat-file", "commit", first).out
    t.check("\ngpgsig -----BEGIN SIGNED MESSAGE-----\n" in body,
            "the commit's signature does not start as git requires: %s" % body[:400])
    tag = "v1"
    repo("tag", "-s", "-m", "release 1", tag)
    repo("checkout", "-q", "-b", "side")
    repo.commit("on the side")
    repo("checkout", "-q", "main")
    repo.commit("on main")
    repo("merge", "-q", "-S", "--no-edit", "side")
    for rev in (first, "HEAD", "HEAD^2", "HEAD^1"):
        got = repo.status(rev)
        t.check(got == ["G", keys["alice"], keys["alice"], "alice@example.org", "fully"],
                "%G? %GK %GF %GS %GT of " + rev + ": " + repr(got))
    verify = repo("verify-commit", "HEAD")
    t.check("kelvaris-git: Good signature by alice@example.org (" + keys["alice"] in verify.err,
            "verify-commit said: " + verify.text)
    tag_check = repo("verify-tag", tag)
    t.check("Good signature by alice@example.org" in tag_check.err, "verify-tag: " + tag_check.text)
    shown = repo("log", "--show-signature", "-1", first)
    t.check("Good signature by alice@example.org" in shown.out, "log --show-signature: " + shown.text)


@case("git.changed")
def git_changed(t):
    git_setup(t)
    repo = Repo(t, "alice")
    repo.commit("the message signed")
    body = repo("cat-file", "commit", "HEAD").out
    changed = body.replace("the message signed", "the message changed")
    r = t.exec([repo.git, "hash-object", "-t", "commit", "-w", "--stdin"], stdin=changed.encode(),
               cwd=repo.dir, env=repo.env)
    forged = r.out.strip()
    got = repo.status(forged)
    t.check(got[0] == "B" and got[3] == "alice@example.org" and got[4] == "undefined",
            "%G? of a commit changed after signing: " + repr(got))
    v = repo("verify-commit", forged, code=1)
    t.check("BAD signature by alice@example.org" in v.err, "verify-commit: " + v.text)


@case("git.unknown-key")
def git_unknown_key(t):
    keys = git_setup(t)
    repo = Repo(t, "alice")
    rev = repo.commit("by mallory", key="mallory")
    got = repo.status(rev)
    t.check(got == ["E", keys["mallory"], "", "", "undefined"],
            "%G? %GK %GF %GS %GT of an unknown key: " + repr(got))
    v = repo("verify-commit", rev, code=1)
    t.check("a key that is not in" in v.err and keys["mallory"] in v.err, "verify-commit: " + v.text)
    # No keyring at all: every key is unknown, and the message says where
    # it looked.
    os.remove(os.path.join(t.home, ".config", "kelvaris", "keyring"))
    rev = repo.commit("by alice, no keyring")
    t.check(repo.status(rev)[0] == "E", "%G? without a keyring: " + repr(repo.status(rev)))
    v = repo("verify-commit", rev, code=1)
    t.check("KELVARIS_KEYRING is not set, and there is no" in v.err, "verify-commit: " + v.text)


@case("git.untrusted")
def git_untrusted(t):
    keys = git_setup(t)
    repo = Repo(t, "alice")
    rev = repo.commit("by bob", key="bob")
    got = repo.status(rev)
    t.check(got == ["U", keys["bob"], keys["bob"], "bob@example.org", "undefined"],
            "%G? %GK %GF %GS %GT of a key known but not trusted for git: " + repr(got))
    v = repo("verify-commit", rev, code=1)
    t.check("Good signature by bob@example.org" in v.err and "not trusted for git" in v.err,
            "verify-commit: " + v.text)


@case("git.namespaces")
def git_namespaces(t):
    """A git signature is never a file signature, nor the other way round."""
    git_setup(t)
    t.write("content", "some content\n")
    signed = t.exec([t.git_tool, "--status-fd=2", "-bsau", t.path("alice.key")],
                    stdin=t.read("content"))
    t.check(signed.code == 0 and "\n[GNUPG:] SIG_CREATED " in "\n" + signed.err,
            "kelvaris-git -bsau: %d %s" % (signed.code, signed.err))
    armor = signed.out
    t.check(armor.startswith("-----BEGIN SIGNED MESSAGE-----\n") and
            armor.endswith("-----END SIGNED MESSAGE-----\n"), "the git armor: " + armor[:80])
    relabelled = armor.replace("SIGNED MESSAGE", "KELVARIS FILE SIGNATURE")
    t.write("content.sig", relabelled)
    t.expect(1, 'BAD signature: content.sig was made for the namespace "git", not "file"',
             "verify", "-p", "alice.pub", "content")
    t.run("sign", "-q", "-f", "-k", "alice.key", "content")
    as_git = t.read("content.sig").decode().split("\n", 1)[1].replace(
        "KELVARIS FILE SIGNATURE", "SIGNED MESSAGE")
    t.write("file-as-git.sig", as_git)
    v = t.exec([t.git_tool, "--status-fd=1", "--verify", "file-as-git.sig", "-"],
               stdin=t.read("content"))
    t.check(v.code == 1 and "[GNUPG:] BADSIG " in v.out and "not made for git" in v.err,
            "a file signature given to git: %d %s %s" % (v.code, v.out, v.err))
    # What git needs of the status stream: GOODSIG not on the first line.
    t.write("git.sig", armor)
    v = t.exec([t.git_tool, "--status-fd=1", "--verify", "git.sig", "-"], stdin=t.read("content"))
    t.check(v.code == 0 and "\n[GNUPG:] GOODSIG " in v.out and "[GNUPG:] TRUST_FULLY" in v.out,
            "kelvaris-git --verify: %d %s" % (v.code, v.out))
    for args, message in ((["--status-fd=2"], "give -bsau KEY to sign"),
                          (["--status-fd=3", "-bsau", "k"], "--status-fd is 1 or 2"),
                          (["--status-fd=1", "--verify", "git.sig"], "--verify SIG reads the content")):
        r = t.exec([t.git_tool, *args])
        t.check(r.code == 2 and message in r.err, "kelvaris-git %s: %d %s" % (args, r.code, r.err))


# --- the keyring of kelvaris verify -K ------------------------------------------

def keyring_setup(t):
    keys = {name: t.keygen(name) for name in ("alice", "bob", "mallory")}
    t.write("trusted", "# trusted signers\n\n" + t.keyring_line("alice@example.org", "file,git", "alice")
            + t.keyring_line("bob@example.org", "release", "bob"))
    t.write("doc.txt", "a document\n")
    return keys


@case("keyring.good")
def keyring_good(t):
    keys = keyring_setup(t)
    t.run("sign", "-q", "-k", "alice.key", "-t", "v1", "doc.txt")
    t.expect(0, "Good signature by alice@example.org (%s) on doc.txt (keyring trusted:3, "
             "namespace file); trusted comment: v1" % keys["alice"], "verify", "-K", "trusted", "doc.txt")
    t.run("sign", "-q", "-k", "bob.key", "-n", "release", "-o", "rel.sig", "doc.txt")
    t.expect(0, "Good signature by bob@example.org", "verify", "-K", "trusted", "-n", "release",
             "-x", "rel.sig", "doc.txt")
    t.write("doc.txt", "a changed document\n")
    t.expect(1, "BAD signature: doc.txt.sig is not a signature of doc.txt by alice@example.org (%s), "
             "trusted:3: the file, the trusted comment or the signature was changed" % keys["alice"],
             "verify", "-K", "trusted", "doc.txt")


@case("keyring.unknown-key")
def keyring_unknown_key(t):
    keys = keyring_setup(t)
    t.run("sign", "-q", "-k", "mallory.key", "doc.txt")
    t.expect(1, "BAD signature: doc.txt.sig is signed by %s, a key that is not in trusted"
             % keys["mallory"], "verify", "-K", "trusted", "doc.txt")


@case("keyring.not-allowed")
def keyring_not_allowed(t):
    keys = keyring_setup(t)
    t.run("sign", "-q", "-k", "bob.key", "doc.txt")
    t.expect(1, 'BAD signature: doc.txt.sig is signed by bob@example.org (%s, trusted:4), whose key '
             'may sign only for release, not for "file"' % keys["bob"], "verify", "-K", "trusted", "doc.txt")


@case("keyring.malformed")
def keyring_malformed(t):
    keyring_setup(t)
    good = t.keyring_line("alice@example.org", "file", "alice").split()
    rows = [
        ("alice@example.org file", "it has 2 fields, not 3 (principal, namespaces, public key)"),
        ("alice@example.org File " + good[2], 'the namespace "File" does not start with a lowercase'),
        ("alice@example.org file, " + good[2], "an empty namespace in the list"),
        ("alice@example.org file " + good[2][:-4], "the public key: "),
        ("alice@example.org file %" + good[2][1:], "the public key is not base64"),
        ("\u202eecila file " + good[2], None),  # a format character is not refused
    ]
    t.run("sign", "-q", "-k", "alice.key", "doc.txt")
    for line, message in rows:
        t.write("ring", "# first\n" + line + "\n")
        if message is None:
            t.expect(0, "Good signature by \\u202eecila", "verify", "-K", "ring", "doc.txt")
            continue
        t.expect(2, "kelvaris: ring:2: malformed line: " + message, "verify", "-K", "ring", "doc.txt")
    t.write("ring", "".join(t.keyring_line(p, "file", "alice") for p in ("a@x", "b@x")))
    t.expect(2, "kelvaris: ring:2: malformed line: its key is on line 1 already", "verify", "-K",
             "ring", "doc.txt")
    t.expect(2, "-p NAME.pub and -K KEYRING exclude each other", "verify", "-p", "alice.pub", "-K",
             "trusted", "doc.txt")
    t.expect(2, "--legacy checks raw signatures, which name no key", "verify", "--legacy", "-K",
             "trusted", "doc.txt")
    t.expect(2, "kelvaris: missing: cannot open", "verify", "-K", "missing", "doc.txt")


# --- raw signatures of the earlier format -----------------------------------------

def openssl(t, *args):
    """The openssl command with this build's provider module (with the
    sanitizer's run time preloaded for an instrumented one)."""
    need("openssl", "openssl")
    if not t.module_dir:
        raise Skip("no provider module folder given (--module-dir)")
    preload = os.environ.get("KELVARIS_TEST_PRELOAD", "")
    with open(t.tool, "rb") as f:
        instrumented = b"__asan_init" in f.read() or False
    if instrumented and not preload:
        raise Skip("the provider module is built with a sanitizer (set KELVARIS_TEST_PRELOAD)")
    env = {"OPENSSL_MODULES": t.module_dir}
    if preload:
        env["LD_PRELOAD"] = preload
    return t.exec(["openssl", args[0], "-provider", "default", "-provider", "kelvaris", *args[1:]],
                  env=env)


@case("raw.without-legacy")
def raw_without_legacy(t):
    """A raw signature is not checked as a file signature: exit 2 naming
    --legacy; bytes of that size that are none stay "not a signature
    file", exit 2."""
    t.keygen("alice")
    t.write("doc.txt", "a document\n")
    r = openssl(t, "pkeyutl", "-sign", "-rawin", "-inkey", "alice.key", "-in", "doc.txt", "-out", "raw.sig")
    if r.code != 0:
        raise Failed("openssl pkeyutl -sign: " + r.text)
    raw = t.read("raw.sig")
    t.check(len(raw) == 17088, "openssl's raw signature has %d bytes" % len(raw))
    armored = ("-----BEGIN KELVARIS SIGNATURE-----\n" +
               "\n".join(re.findall(".{1,64}", base64.b64encode(raw).decode())) +
               "\n-----END KELVARIS SIGNATURE-----\n")
    t.write("raw.asc", armored)
    t.write("random.sig", os.urandom(17088))
    t.write("random.asc", armored.replace(armored.split("\n")[1], base64.b64encode(os.urandom(48)).decode()))
    fpr = t.run("fingerprint", "alice.pub").out.strip()
    for sig in ("raw.sig", "raw.asc"):
        t.expect(2, "kelvaris: %s: a raw signature of the earlier format (of doc.txt by the key in "
                 "alice.pub), which carries no namespace: it cannot be checked as a file signature; "
                 "--legacy checks it as a raw signature of the file" % sig,
                 "verify", "-p", "alice.pub", "-x", sig, "doc.txt")
        t.expect(0, "Good legacy signature by %s on doc.txt" % fpr, "verify", "--legacy", "-p",
                 "alice.pub", "-x", sig, "doc.txt")
    for sig in ("random.sig", "random.asc"):
        t.expect(2, "kelvaris: %s: not a KELVARIS signature file: neither a file signature nor a raw "
                 "signature of the earlier format of doc.txt by the key in alice.pub" % sig,
                 "verify", "-p", "alice.pub", "-x", sig, "doc.txt")
        t.expect(1, "BAD signature: %s is not a signature of doc.txt" % sig, "verify", "--legacy",
                 "-p", "alice.pub", "-x", sig, "doc.txt")
    # Among other files: none bad, one not checked, exit 2.
    t.run("sign", "-q", "-k", "alice.key", "doc.txt")
    t.write("other.txt", "another\n")
    t.write("other.txt.sig", raw)
    r = t.expect(2, "kelvaris: other.txt.sig: not a KELVARIS signature file", "verify", "-p",
                 "alice.pub", "doc.txt", "other.txt")
    t.check("Good signature by" in r.out, "the good file beside the raw signature: " + r.text)


# --- one file under two names ---------------------------------------------------

@case("sign.same-file")
def sign_same_file(t):
    t.keygen("alice")
    t.write("a", "the file a\n")
    os.makedirs(t.path("d"))
    os.symlink("..", t.path("d/up"))
    os.link(t.path("a"), t.path("hard"))
    for force in ([], ["-f"]):
        for other, message in (("./a", "'./a' and 'a' are the same file (./a.sig and a.sig would be one)"),
                               ("d/../a", "'d/../a' and 'a' are the same file"),
                               ("d/up/a", "'d/up/a' and 'a' are the same file"),
                               ("a", "'a' is given twice"),
                               ("hard", "'hard' and 'a' are the same file")):
            t.expect(2, message, "sign", *force, "-k", "alice.key", "a", other)
            t.check(not os.path.exists(t.path("a.sig")) and not os.path.exists(t.path("hard.sig")),
                    "sign a %s wrote a signature" % other)
    t.expect(0, "Wrote signature a.sig", "sign", "-k", "alice.key", "a")


# --- conveniences ---------------------------------------------------------------

@case("passwd")
def passwd(t):
    t.keygen("k")
    fpr = t.run("fingerprint", "k.pub").out.strip()
    t.write("p1", "first passphrase\n")
    t.write("p2", "second passphrase\n")
    t.expect(0, "Wrote secret key k.key (encrypted with the new passphrase)", "passwd", "-k", "k.key",
             "--new-passphrase-file", "p1")
    t.check(t.read("k.key").startswith(b"-----BEGIN ENCRYPTED PRIVATE KEY-----"), "k.key not encrypted")
    t.check(oct(os.stat(t.path("k.key")).st_mode & 0o777) == "0o600", "k.key's mode")
    t.expect(0, fpr, "fingerprint", "--passphrase-file", "p1", "k.key")
    before = t.read("k.key")
    t.expect(2, "k.key: wrong passphrase or damaged key", "passwd", "-k", "k.key",
             "--passphrase-file", "p2", "--new-passphrase-file", "p1")
    t.check(t.read("k.key") == before, "a wrong passphrase changed k.key")
    t.expect(0, "Wrote secret key k.key", "passwd", "-k", "k.key", "--passphrase-file", "p1",
             "--new-passphrase-file", "p2")
    t.expect(2, "wrong passphrase", "fingerprint", "--passphrase-file", "p1", "k.key")
    t.expect(0, "Wrote secret key k.key (not encrypted)", "passwd", "-k", "k.key",
             "--passphrase-file", "p2", "--no-passphrase")
    t.check(t.read("k.key").startswith(b"-----BEGIN PRIVATE KEY-----"), "k.key not decrypted")
    t.expect(0, fpr, "fingerprint", "k.key")
    # A raw key gets a passphrase too (and becomes PEM).
    t.run("keygen", "-q", "--raw", "-o", "raw")
    raw_fpr = t.run("fingerprint", "raw.pub").out.strip()
    t.expect(0, "Wrote secret key raw.key", "passwd", "-k", "raw.key", "--new-passphrase-file", "p1")
    t.expect(0, raw_fpr, "fingerprint", "--passphrase-file", "p1", "raw.key")
    t.check(not t.leftovers(), "files left: %s" % t.leftovers())
    # Refusals: nothing changes.
    os.symlink("k.key", t.path("link.key"))
    t.expect(2, "link.key: is a symbolic link, not a regular file", "passwd", "-k", "link.key",
             "--no-passphrase")
    t.expect(2, "--no-passphrase and --new-passphrase-file exclude each other", "passwd", "-k",
             "k.key", "--no-passphrase", "--new-passphrase-file", "p1")
    t.expect(2, "p1: is an input (the new passphrase file)", "passwd", "-k", "p1",
             "--new-passphrase-file", "p1")
    t.expect(2, "passwd writes the key file anew", "passwd", "-k", "-", "--no-passphrase")
    t.write("empty", "\n")
    t.expect(2, "empty: the passphrase (its first line) is empty", "passwd", "-k", "k.key",
             "--new-passphrase-file", "empty")


@case("passphrase.tries")
def passphrase_tries(t):
    """On a terminal a wrong passphrase is asked for again (three tries in
    all), and two new passphrases that differ are asked for again."""
    t.keygen("k", passphrase="right one")
    t.write("m", "a message\n")
    code, shown, report = t.pty(["expect:Passphrase for k.key: ", "send:wrong\\n",
                                 "expect:try again", "expect:Passphrase for k.key: ", "send:right one\\n"],
                                "sign", "-k", "k.key", "m")
    t.check(code == 0 and "Wrote signature m.sig" in shown, "a second try: %d %s %s" % (code, shown, report))
    os.remove(t.path("m.sig"))
    steps = []
    for _ in range(3):
        steps += ["expect:Passphrase for k.key: ", "send:wrong\\n"]
    code, shown, report = t.pty(steps, "sign", "-k", "k.key", "m")
    t.check(code == 2 and shown.count("Passphrase for k.key: ") == 3 and
            "kelvaris: k.key: wrong passphrase or damaged key\r\n" in shown and
            not os.path.exists(t.path("m.sig")), "three wrong tries: %d %r" % (code, shown))
    code, shown, report = t.pty(["expect:Passphrase for the new key n.key: ", "send:one\\n",
                                 "expect:again: ", "send:two\\n", "expect:type them again",
                                 "expect:Passphrase for the new key n.key: ", "send:three\\n",
                                 "expect:again: ", "send:three\\n"], "keygen", "-o", "n")
    t.check(code == 0 and os.path.exists(t.path("n.key")), "differing, then matching: %d %r" % (code, shown))
    steps = []
    for i in range(3):
        steps += ["expect:new key p.key: ", "send:a%d\\n" % i, "expect:again: ", "send:b%d\\n" % i]
    code, shown, report = t.pty(steps, "keygen", "-o", "p")
    t.check(code == 2 and "the two passphrases differ: no key written" in shown and
            not os.path.exists(t.path("p.key")), "three differing pairs: %d %r" % (code, shown))
    code, shown, report = t.pty(["expect:Passphrase for k.key: ", "send:right one\\n",
                                 "expect:New passphrase for k.key: ", "send:new one\\n",
                                 "expect:again: ", "send:new one\\n"], "passwd", "-k", "k.key")
    t.check(code == 0 and "Wrote secret key k.key" in shown, "passwd at a terminal: %d %r" % (code, shown))
    t.write("new", "new one\n")
    t.expect(0, "Wrote signature", "sign", "-k", "k.key", "--passphrase-file", "new", "m")


@case("defaults")
def defaults(t):
    """The default key and public key: the environment, then the XDG
    configuration folder."""
    t.keygen("k")
    t.write("m", "a message\n")
    t.expect(2, "missing -k NAME.key (no default key: KELVARIS_KEY is not set, and there is no "
             + t.home + "/.config/kelvaris/default.key)", "sign", "m")
    t.expect(0, "Wrote signature m.sig", "sign", "m", env={"KELVARIS_KEY": "k.key"})
    t.expect(0, "Good signature", "verify", "m", env={"KELVARIS_PUBLIC_KEY": "k.pub"})
    t.expect(2, "kelvaris: nothing.key: cannot open", "sign", "-f", "m",
             env={"KELVARIS_KEY": "nothing.key"})
    config = t.path("config")
    os.makedirs(os.path.join(config, "kelvaris"))
    for ext in ("key", "pub"):
        shutil.copy(t.path("k." + ext), os.path.join(config, "kelvaris", "default." + ext))
    xdg = {"XDG_CONFIG_HOME": config}
    t.expect(0, "Wrote signature m.sig", "sign", "-f", "m", env=xdg)
    t.expect(0, "Good signature", "verify", "m", env=xdg)
    # An XDG_CONFIG_HOME that is not an absolute path is ignored: HOME's
    # .config is used.
    os.makedirs(t.path("h/.config"))
    os.symlink(os.path.join(config, "kelvaris"), t.path("h/.config/kelvaris"))
    t.expect(0, "Good signature", "verify", "m", env={"XDG_CONFIG_HOME": "relative", "HOME": t.path("h")})
    t.expect(2, "missing -p NAME.pub or -K KEYRING (no default public key: KELVARIS_PUBLIC_KEY is not set",
             "verify", "m")


@case("usage.short")
def usage_short(t):
    r = t.expect(2, "Try 'kelvaris --help'")
    t.check(len(r.err.splitlines()) <= 4 and not r.out, "kelvaris alone printed: %r" % r.text)
    t.expect(0, "Usage: kelvaris COMMAND", "--help")


@case("verdict.terminal-width")
def verdict_terminal_width(t):
    """Verdicts fit 80 columns on a terminal, and stay one line in scripts."""
    t.keygen("a-key-with-a-rather-long-name-for-the-lines")
    name = "a-file-whose-name-alone-is-long-enough-to-need-a-line-of-its-own-" + "x" * 40 + ".txt"
    t.write(name, "a message\n")
    t.run("sign", "-q", "-k", "a-key-with-a-rather-long-name-for-the-lines.key", "-t",
          "release 1.2.3 built by the CI of the project on a machine with a long name", name)
    args = ["verify", "-p", "a-key-with-a-rather-long-name-for-the-lines.pub", name]
    piped = t.run(*args)
    t.check(piped.code == 0 and len(piped.out.splitlines()) == 1 and len(piped.out) > 200,
            "the verdict in a pipe: %r" % piped.out)
    code, shown, report = t.pty([], *args)
    lines = [l for l in shown.replace("\r", "").split("\n") if l]
    t.check(code == 0 and len(lines) > 2 and all(len(l) <= 80 for l in lines),
            "the verdict on a terminal: %r" % shown)
    t.check(" ".join(l.strip() for l in lines) == piped.out.strip() or
            "".join(l.strip() for l in lines).replace(" ", "") == piped.out.strip().replace(" ", ""),
            "the wrapped verdict says something else: %r" % shown)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--tool")
    ap.add_argument("--git-tool")
    ap.add_argument("--module-dir", default="")
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args(argv)
    if args.list:
        print("\n".join(CASES))
        return 0
    tools = (os.path.abspath(args.tool), os.path.abspath(args.git_tool),
             os.path.abspath(args.module_dir) if args.module_dir else "")
    status = 0
    for name in args.cases:
        with tempfile.TemporaryDirectory(prefix="kelvaris-cli-") as work:
            t = T(tools, work)
            try:
                CASES[name](t)
            except Skip as e:
                print("SKIP: %s: %s" % (name, e))
                status = max(status, 77) if status == 0 else status
                continue
            except Failed as e:
                print("FAIL: " + str(e))
                t.failures += 1
            print("%s: %s" % (name, "ok" if not t.failures else "%d checks failed" % t.failures))
            if t.failures:
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
