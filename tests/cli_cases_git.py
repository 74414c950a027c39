"""Cases of git signing (kelvaris-git) and of the keyring of trusted signers."""

import base64
import os
import re
import shutil

from cli_harness import Failed, case, need, openssl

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
    # Allowed for git and file, but a git signature is still not a file one.
    t.run("sign", "-q", "-k", "alice.key", "-n", "git", "-o", "git.sig", "doc.txt")
    t.expect(1, 'BAD signature: git.sig was made for the namespace "git", not "file" (the one asked for)',
             "verify", "-K", "trusted", "-x", "git.sig", "doc.txt")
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
