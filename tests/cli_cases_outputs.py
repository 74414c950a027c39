"""Cases of outputs: files that are not replaced (without --force, not
regular, inputs under any name), keygen's pair written whole or not at all
(failures injected with cli_fault_shim.c, SIGTERM after each step), files
that change while they are signed, leftovers of interrupted runs, writes to
full or closed standard streams."""

import fcntl
import os
import stat
import subprocess
import sys

from cli_harness import HERE, case, fault_shim, no_leftovers, same


def pair(t, name="pair"):
    """A fresh key pair NAME; its files' bytes."""
    for f in os.listdir(t.work):
        if f.startswith(name + ".") or f.startswith("." + name + "."):
            os.remove(t.path(f))
    t.run("keygen", "--no-passphrase", "-q", "-o", name)
    return t.read(name + ".key"), t.read(name + ".pub")


def matching_pair(t, when, name="pair"):
    s = t.run("sign", "-q", "--force", "-k", name + ".key", "-o", name + ".sig", "msg.txt")
    v = t.run("verify", "-q", "-p", name + ".pub", "-x", name + ".sig", "msg.txt")
    t.check(s.code == 0 and v.code == 0, "%s: %s.key and %s.pub do not belong together: %s %s"
            % (when, name, name, s.text, v.text))


@case("outputs.existing")
def outputs_existing(t):
    t.run("keygen", "-q", "--raw", "-o", "alice")
    t.write("msg.txt", "a message\n")
    key = t.read("alice.key")
    t.expect(2, "alice.key: already exists; use --force", "keygen", "--raw", "-o", "alice")
    same(t, "alice.key", key, "keygen without --force")
    t.write("carol.pub", t.read("alice.pub"))
    t.expect(2, "carol.pub: already exists", "keygen", "--no-passphrase", "-o", "carol")
    t.check(not os.path.exists(t.path("carol.key")), "carol.key written although carol.pub exists")
    t.expect(0, "alice.key", "keygen", "--raw", "--force", "-o", "alice")
    t.check(t.read("alice.key") != key, "--force did not make a new key")
    t.check(stat.S_IMODE(os.stat(t.path("alice.key")).st_mode) == 0o600, "the new alice.key's mode")
    t.run("sign", "-q", "-k", "alice.key", "msg.txt")
    sig = t.read("msg.txt.sig")
    t.expect(2, "msg.txt.sig: already exists; use --force", "sign", "-k", "alice.key", "msg.txt")
    same(t, "msg.txt.sig", sig, "sign without --force")
    t.expect(0, "msg.txt.sig", "sign", "--force", "-k", "alice.key", "msg.txt")
    t.expect(0, "Good signature", "verify", "-p", "alice.pub", "msg.txt")
    t.expect(2, "no-such-dir/dave.key: cannot create: No such file", "keygen", "--no-passphrase",
             "-o", "no-such-dir/dave")
    t.check(not os.path.exists(t.path("no-such-dir")), "no-such-dir created")
    no_leftovers(t, "existing files")


def make_target(t, kind, path):
    full = t.path(path)
    if kind == "symlink":
        os.symlink("msg.txt", full)
    elif kind == "dangling-symlink":
        os.symlink("no-such-file", full)
    elif kind == "device":
        try:
            os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            return False
    elif kind == "fifo":
        os.mkfifo(full)
    else:
        os.mkdir(full)
    return True


def is_kind(t, kind, path):
    st = os.lstat(t.path(path))
    return {"symlink": stat.S_ISLNK, "dangling-symlink": stat.S_ISLNK, "device": stat.S_ISCHR,
            "fifo": stat.S_ISFIFO, "directory": stat.S_ISDIR}[kind](st.st_mode)


DESCRIBED = {"symlink": "is a symbolic link", "dangling-symlink": "is a symbolic link",
             "device": "is a character device", "fifo": "is a FIFO", "directory": "is a directory"}


def remove(t, path):
    full = t.path(path)
    if os.path.isdir(full) and not os.path.islink(full):
        os.rmdir(full)
    elif os.path.lexists(full):
        os.remove(full)


@case("outputs.not-regular")
def outputs_not_regular(t):
    t.run("keygen", "-q", "--raw", "-o", "alice")
    t.write("msg.txt", "a message\n")
    msg = t.read("msg.txt")
    for kind, described in DESCRIBED.items():
        what = described + ", not a regular file"
        target = "target-" + kind
        if not make_target(t, kind, target):
            print("SKIP: cannot make a %s here (mknod needs root)" % kind)
            continue
        for force in ([], ["--force"]):
            t.expect(2, "%s: %s" % (target, what), "sign", *force, "-k", "alice.key", "-o", target, "msg.txt")
            t.check(is_kind(t, kind, target), "sign %s replaced the %s" % (force, kind))
        same(t, "msg.txt", msg, "sign -o a " + kind)
        remove(t, target)
        # As either file of a key pair: the other file of the old pair stays.
        for ext, other in (("pub", "key"), ("key", "pub")):
            pair(t)
            kept = t.read("pair." + other)
            os.remove(t.path("pair." + ext))
            make_target(t, kind, "pair." + ext)
            for force in ([], ["--force"]):
                t.expect(2, "pair.%s: %s" % (ext, what), "keygen", "--no-passphrase", *force, "-o", "pair")
                t.check(is_kind(t, kind, "pair." + ext), "keygen %s replaced the %s pair.%s" % (force, kind, ext))
                same(t, "pair." + other, kept, "keygen %s with pair.%s a %s" % (force, ext, kind))
            remove(t, "pair." + ext)
        no_leftovers(t, "outputs onto a " + kind)
    t.expect(2, "out.sig/: names a directory", "sign", "-k", "alice.key", "-o", "out.sig/", "msg.txt")
    os.mkdir(t.path("adir"))
    t.expect(2, "adir/: names a directory; give the keys a name in it, as in -o adir/NAME",
             "keygen", "--no-passphrase", "-o", "adir/")
    t.expect(2, "adir: is a directory; give the keys a name in it, as in -o adir/NAME",
             "keygen", "--no-passphrase", "-o", "adir")
    t.expect(2, "adir/: names a directory", "keygen", "--no-passphrase", "--force", "-o", "adir/")
    t.expect(2, "no-such-dir/: names a directory", "keygen", "--no-passphrase", "-o", "no-such-dir/")
    t.check(not os.listdir(t.path("adir")), "keygen -o adir wrote into it")
    t.expect(0, "adir/erin.key", "keygen", "--no-passphrase", "-o", "adir/erin")


@case("outputs.never-an-input")
def outputs_never_an_input(t):
    """Whatever name leads to an input (its own, a hard link, a symbolic
    link, a path through a linked folder, standard input or output), with
    --force or without: exit 2, and the input as it was."""
    t.run("keygen", "--no-passphrase", "-q", "-o", "c2")
    t.write("doc.txt", "the only copy of a document\n")
    t.write("pp.txt", "a passphrase\n")
    t.write("pp.key", "a passphrase\n")
    os.link(t.path("c2.key"), t.path("c2-hard.key"))
    os.symlink("c2.key", t.path("c2-sym.key"))
    os.link(t.path("doc.txt"), t.path("doc-hard.txt"))
    os.symlink(".", t.path("here"))
    originals = {f: t.read(f) for f in ("c2.key", "doc.txt", "pp.txt", "pp.key")}
    rows = [
        ("c2.key", "c2.key: is an input (the secret key)", "pubkey -k c2.key -o c2.key"),
        ("c2.key", "c2.key: is an input (the secret key)", "sign -k c2.key -o c2.key doc.txt"),
        ("doc.txt", "doc.txt: is an input (the file to sign)", "sign -k c2.key -o doc.txt doc.txt"),
        ("c2.key", "c2-hard.key: is the same file as c2.key, an input (the secret key)", "sign -k c2.key -o c2-hard.key doc.txt"),
        ("c2.key", "c2-hard.key: is the same file as c2.key, an input (the secret key)", "pubkey -k c2.key -o c2-hard.key"),
        ("c2.key", "c2.key: is the same file as c2-sym.key, an input (the secret key)", "sign -k c2-sym.key -o c2.key doc.txt"),
        ("doc.txt", "doc-hard.txt: is the same file as doc.txt, an input (the file to sign)", "sign -k c2.key -o doc-hard.txt doc.txt"),
        ("doc.txt", "here/doc.txt: is the same file as doc.txt, an input (the file to sign)", "sign -k c2.key -o here/doc.txt doc.txt"),
        ("pp.txt", "pp.txt: is an input (the passphrase file)", "sign -k c2.key --passphrase-file pp.txt -o pp.txt doc.txt"),
        ("pp.txt", "pp.txt: is an input (the passphrase file)", "pubkey -k c2.key --passphrase-file pp.txt -o pp.txt"),
        ("pp.key", "pp.key: is an input (the passphrase file)", "keygen --passphrase-file pp.key -o pp"),
    ]
    for victim, message, command in rows:
        for force in ([], ["--force"]):
            t.expect(2, message + "; no output replaces an input, not even with --force",
                     *command.split(), *force)
            same(t, victim, originals[victim], command + " " + " ".join(force))
    t.check(not os.path.exists(t.path("pp.pub")), "keygen -o pp wrote pp.pub")

    def redirected(argv, stdin_name=None, stdout_name=None):
        with open(t.path(stdin_name), "rb") if stdin_name else open(os.devnull, "rb") as i, \
                open(t.path(stdout_name), "ab") if stdout_name else open(os.devnull, "wb") as o:
            return subprocess.run([t.tool, *argv], cwd=t.work, env=t.env, stdin=i, stdout=o,
                                  stderr=subprocess.PIPE)

    for force in ([], ["--force"]):
        r = redirected(["sign", *force, "-k", "c2.key", "-o", "doc.txt", "-"], stdin_name="doc.txt")
        t.check(r.returncode == 2 and b"doc.txt: is the same file as standard input, an input (the file "
                b"to sign)" in r.stderr, "sign -o doc.txt - <doc.txt: %r" % r.stderr)
        same(t, "doc.txt", originals["doc.txt"], "sign -o doc.txt - <doc.txt")
    r = redirected(["pubkey", "-k", "c2.key"], stdout_name="c2.key")
    t.check(r.returncode == 2 and b"standard output: is the same file as c2.key, an input (the secret key)"
            in r.stderr, "pubkey -k c2.key >>c2.key: %r" % r.stderr)
    same(t, "c2.key", originals["c2.key"], "pubkey -k c2.key >>c2.key")
    r = redirected(["sign", "-k", "c2.key", "-o", "-", "doc.txt"], stdout_name="doc.txt")
    t.check(r.returncode == 2 and b"standard output: is the same file as doc.txt, an input (the file to "
            b"sign)" in r.stderr, "sign -o - doc.txt >>doc.txt: %r" % r.stderr)
    same(t, "doc.txt", originals["doc.txt"], "sign -o - doc.txt >>doc.txt")
    no_leftovers(t, "outputs onto inputs")


@case("outputs.leftovers")
def outputs_leftovers(t):
    """What a run killed outright left beside a key: warned of by sign and
    pubkey, removed (each named) by the next keygen; look-alikes, files that
    are not regular and files in use are left alone."""
    t.write("msg.txt", "a message\n")
    t.run("keygen", "--no-passphrase", "-q", "-o", "lo")
    left = [".lo.key.tmp-AbC123", ".lo.key.old-XyZ789", ".lo.pub.tmp-Qwe456", ".lo.pub.old-000000"]
    alike = [".lo.key.tmp-AbC12", ".lo.key.tmp-AbC1234", ".lo.keyx.tmp-AbC123", ".lo.key.tmp-AbC_23",
             "lo.key.tmp-AbC123", ".lo.key.new-AbC123"]
    for f in left + alike:
        t.write(f, t.read("lo.key"))
    os.mkdir(t.path(".lo.key.old-Dir123"))
    os.symlink("lo.key", t.path(".lo.key.old-Lnk123"))
    r = t.expect(0, "kelvaris: warning: .lo.key.old-XyZ789, beside lo.key, was left by an interrupted "
                 "run and may hold a copy of a secret key; remove it once lo.key is the key you want",
                 "sign", "-q", "-k", "lo.key", "-o", "lo.sig", "msg.txt")
    t.check(r.err.count("left by an interrupted run") == 2 and ".lo.key.tmp-AbC123, beside lo.key" in r.err,
            "sign -k lo.key warned of: " + r.err)
    t.expect(0, "kelvaris: warning: .lo.key.old-XyZ789, beside lo.key", "pubkey", "-q", "-k", "lo.key",
             "-o", "lo-again.pub")
    t.check(all(os.path.exists(t.path(f)) for f in left), "sign or pubkey removed a leftover")
    # A file in use: a running process holds it locked, as a running
    # kelvaris does its own.
    t.write(".lo.key.tmp-Use123", t.read("lo.key"))
    held = open(t.path(".lo.key.tmp-Use123"), "rb")
    fcntl.flock(held, fcntl.LOCK_EX)
    r = t.expect(0, "kelvaris: removed .lo.key.old-XyZ789, which an interrupted run left beside lo.key",
                 "keygen", "--no-passphrase", "--force", "-o", "lo")
    for f in left:
        t.check("kelvaris: removed %s," % f in r.err and not os.path.exists(t.path(f)),
                "keygen --force -o lo and %s: %s" % (f, r.err))
    for f in alike + [".lo.key.old-Dir123", ".lo.key.old-Lnk123"]:
        t.check(os.path.lexists(t.path(f)), "keygen --force -o lo removed %s, which is not a leftover" % f)
    t.check(os.path.exists(t.path(".lo.key.tmp-Use123")), "keygen removed a leftover in use")
    held.close()
    t.expect(0, "kelvaris: removed .lo.key.tmp-Use123", "keygen", "--no-passphrase", "--force", "-o", "lo")


@case("outputs.interrupted")
def outputs_interrupted(t):
    """kill -9 and SIGTERM at random moments (cli_crash.py)."""
    r = t.exec([sys.executable, os.path.join(HERE, "cli_crash.py"), t.tool, "--kills", "200",
                "--terms", "100"])
    print(r.out, end="")
    t.check(r.code == 0, "interrupted runs: " + r.text)


# Failures once the first file may be in place: CASE, FAULTS, FORCE, EXIT,
# MESSAGE.
FAULTS = [
    ("rollback: .pub not renamed", "KELVARIS_FAULT_RENAME_TO=pair.pub", True, 2, "pair.pub: cannot write: Input/output error"),
    ("rollback: no hard links, .pub not renamed", "KELVARIS_FAULT_NO_LINKS=1 KELVARIS_FAULT_RENAME_TO=pair.pub", True, 2, "pair.pub: cannot write: Input/output error"),
    ("rollback: backup not synced", "KELVARIS_FAULT_DIR_FSYNC=1", True, 2, "cannot sync the directory: Input/output error"),
    ("rollback: no hard links, no --force", "KELVARIS_FAULT_NO_LINKS=1", False, 2, "pair.key: already exists"),
    ("replaced: no hard links", "KELVARIS_FAULT_NO_LINKS=1", True, 0, "Wrote public key pair.pub"),
    ("replaced: removal of the backup not synced", "KELVARIS_FAULT_DIR_FSYNC=3", True, 0, "Wrote public key pair.pub"),
    ("rollback: no unnamed files, .pub not renamed", "KELVARIS_FAULT_NO_TMPFILE=1 KELVARIS_FAULT_RENAME_TO=pair.pub", True, 2, "pair.pub: cannot write: Input/output error"),
    ("replaced: no unnamed files", "KELVARIS_FAULT_NO_TMPFILE=1", True, 0, "Wrote public key pair.pub"),
]


def env_of(shim, faults):
    env = {"LD_PRELOAD": shim}
    for item in faults.split():
        k, _, v = item.partition("=")
        env[k] = v
    return env


@case("outputs.faults")
def outputs_faults(t):
    shim = fault_shim(t)
    t.write("msg.txt", "a message\n")
    t.run("keygen", "--raw", "-q", "-o", "alice")
    pair(t)
    os.remove(t.path("pair.pub"))
    os.mkdir(t.path("pair.pub"))
    key = t.read("pair.key")
    t.expect(2, "pair.pub: is a directory", "keygen", "--no-passphrase", "--force", "-o", "pair")
    same(t, "pair.key", key, "keygen --force with pair.pub a directory")
    os.rmdir(t.path("pair.pub"))
    for what, faults, force, code, message in FAULTS:
        key, pub = pair(t)
        t.expect(code, message, "keygen", "--no-passphrase", *(["--force"] if force else []), "-o", "pair",
                 env=env_of(shim, faults))
        if what.startswith("rollback"):
            same(t, "pair.key", key, what)
            same(t, "pair.pub", pub, what)
        else:
            t.check(t.read("pair.key") != key, what + ": pair.key not replaced")
            matching_pair(t, what)
        no_leftovers(t, what)
    # A new pair whose .pub cannot be linked: the new .key goes too.
    t.expect(2, "fresh.pub: cannot write: Input/output error", "keygen", "--no-passphrase", "-o", "fresh",
             env=env_of(shim, "KELVARIS_FAULT_LINK_TO=fresh.pub"))
    t.check(not os.path.exists(t.path("fresh.key")) and not os.path.exists(t.path("fresh.pub")),
            "a half pair written")
    t.expect(0, "Wrote public key fresh2.pub", "keygen", "--no-passphrase", "-o", "fresh2",
             env=env_of(shim, "KELVARIS_FAULT_NO_LINKS=1"))
    no_leftovers(t, "keygen -o fresh")
    # All moved, but the directory cannot be synced: the new pair stays, and
    # so does the old key, named in the message.
    key, _ = pair(t)
    t.expect(2, "pair.key and pair.pub are in place but may not be on disk; the previous pair.key is kept "
             "as .pair.key.old-", "keygen", "--no-passphrase", "--force", "-o", "pair",
             env=env_of(shim, "KELVARIS_FAULT_DIR_FSYNC=2"))
    matching_pair(t, "final sync failed")
    kept = [f for f in os.listdir(t.work) if f.startswith(".pair.key.old-")]
    t.check(len(kept) == 1 and t.read(kept[0]) == key, "final sync failed: the old key kept: %s" % kept)
    for f in kept:
        os.remove(t.path(f))
    t.expect(2, "pair.sig is in place but may not be on disk", "sign", "--force", "-k", "alice.key", "-o",
             "pair.sig", "msg.txt", env=env_of(shim, "KELVARIS_FAULT_DIR_FSYNC=1"))
    t.expect(0, "Good signature", "verify", "-p", "alice.pub", "-x", "pair.sig", "msg.txt")


# SIGTERM right after a step that creates, links or renames a file: CALL,
# MORE FAULTS, COMMAND.
SIGTERMS = [
    ("mkstemp:1", "", "keygen"), ("mkstemp:3", "", "keygen"), ("create:1", "", "keygen"),
    ("create:2", "", "keygen"), ("link:1", "", "keygen"), ("link:2", "", "keygen"),
    ("link:3", "", "keygen"), ("rename:1", "", "keygen"), ("rename:2", "", "keygen"),
    ("create:1", "KELVARIS_FAULT_NO_TMPFILE=1", "keygen"), ("create:2", "KELVARIS_FAULT_NO_TMPFILE=1", "keygen"),
    ("link:1", "KELVARIS_FAULT_NO_TMPFILE=1", "keygen"), ("rename:1", "KELVARIS_FAULT_NO_TMPFILE=1", "keygen"),
    ("create:1", "", "keygen-new"), ("link:1", "", "keygen-new"), ("link:2", "", "keygen-new"),
    ("create:1", "KELVARIS_FAULT_NO_TMPFILE=1", "keygen-new"), ("link:1", "KELVARIS_FAULT_NO_TMPFILE=1", "keygen-new"),
    ("mkstemp:1", "", "sign"), ("create:1", "", "sign"), ("link:1", "", "sign"), ("rename:1", "", "sign"),
    ("create:1", "KELVARIS_FAULT_NO_TMPFILE=1", "sign"), ("rename:1", "KELVARIS_FAULT_NO_TMPFILE=1", "sign"),
]


@case("outputs.sigterm")
def outputs_sigterm(t):
    """The signal is held back while a name is created and registered for
    removal, and while the files move: the run ends (exit 143) leaving the
    old files or the new ones, and no temporary file."""
    shim = fault_shim(t)
    t.write("msg.txt", "a message\n")
    for call, faults, command in SIGTERMS:
        key, pub = pair(t)
        t.run("sign", "-q", "-k", "pair.key", "-o", "pair.sig", "msg.txt")
        sig = t.read("pair.sig")
        if command == "keygen-new":
            os.remove(t.path("pair.key"))
            os.remove(t.path("pair.pub"))
        args = {"keygen": ["keygen", "--no-passphrase", "--force", "-o", "pair"],
                "keygen-new": ["keygen", "--no-passphrase", "-o", "pair"],
                "sign": ["sign", "--force", "-k", "pair.key", "-o", "pair.sig", "msg.txt"]}[command]
        what = "SIGTERM after %s in %s%s" % (call, command, " (%s)" % faults if faults else "")
        r = t.run(*args, env=env_of(shim, (faults + " KELVARIS_FAULT_SIGTERM_AFTER=" + call).strip()))
        if "fault: SIGTERM" not in r.err:
            print("SKIP: %s: this build makes no such call" % what)
            t.check(r.code == 0, "%s: exit %d: %s" % (what, r.code, r.err))
            no_leftovers(t, what)
            continue
        t.check(r.code in (143, -15), "%s: exit %d, not 143 (ended by SIGTERM): %s" % (what, r.code, r.err))
        if command == "keygen" and (t.read("pair.key") != key or t.read("pair.pub") != pub):
            t.check(t.read("pair.key") != key, what + ": a new pair.pub beside the old pair.key")
            t.check(t.read("pair.pub") != pub, what + ": a new pair.key beside the old pair.pub")
            matching_pair(t, what)
        elif command == "keygen-new" and (os.path.exists(t.path("pair.key")) or os.path.exists(t.path("pair.pub"))):
            matching_pair(t, what)
        elif command == "sign" and t.read("pair.sig") != sig:
            v = t.run("verify", "-q", "-p", "pair.pub", "-x", "pair.sig", "msg.txt")
            t.check(v.code == 0, what + ": pair.sig is neither the old signature nor a new one")
        no_leftovers(t, what)


@case("sign.changing-file")
def sign_changing_file(t):
    """A file that changes while it is signed gets no signature: exit 2,
    nothing written, to a file or to standard output; among other files, no
    signature at all."""
    shim = fault_shim(t)
    t.run("keygen", "--raw", "-q", "-o", "alice")
    for how, message in (("grow", "its size changed from 55 to 99 bytes"), ("rewrite", "it was written to"),
                         ("replace", "another file was put under its name")):
        for out in ("file", "stdout"):
            t.write("changing.txt", "a file to sign, which something else changes meanwhile\n")
            for f in ("changing.txt.sig", "changing.txt.replacement"):
                if os.path.exists(t.path(f)):
                    os.remove(t.path(f))
            what = "a file that changes while it is signed (%s, to %s)" % (how, out)
            args = ["sign", "-k", "alice.key"] + (["-o", "-"] if out == "stdout" else []) + ["changing.txt"]
            r = t.run(*args, env={"LD_PRELOAD": shim, "KELVARIS_FAULT_CHANGE": "%s:%s" % (how, t.path("changing.txt"))})
            t.check("fault: change " + t.path("changing.txt") in r.err, what + ": the file was not changed: " + r.err)
            t.check(r.code == 2 and "kelvaris: changing.txt: changed while it was being read (%s); no signature "
                    "written" % message in r.err, "%s: %d %s" % (what, r.code, r.err))
            t.check(not os.path.exists(t.path("changing.txt.sig")), what + ": changing.txt.sig written")
            t.check(out == "file" or not r.stdout, what + ": a signature written to standard output")
    for f in ("f1", "f2"):
        t.write(f, "the file %s\n" % f)
    t.write("changing.txt", "a file to sign, which something else changes meanwhile\n")
    r = t.run("sign", "-k", "alice.key", "f1", "f2", "changing.txt",
              env={"LD_PRELOAD": shim, "KELVARIS_FAULT_CHANGE": "grow:" + t.path("changing.txt")})
    t.check(r.code == 2 and "kelvaris: changing.txt: changed while it was being read (its size changed from 55 "
            "to 99 bytes); no signature written, for any FILE" in r.err, "sign f1 f2 changing.txt: " + r.err)
    t.check(not any(os.path.exists(t.path(f)) for f in ("f1.sig", "f2.sig", "changing.txt.sig")),
            "sign f1 f2 changing.txt wrote a signature")
    no_leftovers(t, "files that change while they are signed")


@case("streams.failed-writes")
def streams_failed_writes(t):
    """A failed write to standard output or error: exit 2; quiet runs write
    nothing there."""
    t.run("keygen", "--raw", "-q", "-o", "alice")
    t.write("msg.txt", "a message\n")
    t.write("changed.txt", "another message\n")
    t.run("sign", "-q", "-k", "alice.key", "msg.txt")

    def full(code, *args, stderr_to_full=False):
        with open("/dev/full", "wb") as dev:
            r = subprocess.run([t.tool, *args], cwd=t.work, env=t.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL if stderr_to_full else dev,
                               stderr=dev if stderr_to_full else subprocess.PIPE)
        err = (r.stderr or b"").decode(errors="replace")
        t.check(r.returncode == code, "kelvaris %s >/dev/full: exit %d, expected %d: %s"
                % (" ".join(args), r.returncode, code, err))
        if code == 2 and not stderr_to_full:
            t.check("kelvaris: standard output: cannot write: No space left on device" in err,
                    "kelvaris %s >/dev/full: no message: %s" % (" ".join(args), err))

    if not os.access("/dev/full", os.W_OK):
        print("SKIP: no /dev/full")
    else:
        for args in (["verify", "-p", "alice.pub", "msg.txt"], ["verify", "-p", "alice.pub", "-x", "msg.txt.sig", "changed.txt"],
                     ["sign", "-k", "alice.key", "-o", "-", "msg.txt"], ["sign", "--force", "-k", "alice.key", "-o", "full.sig", "msg.txt"],
                     ["keygen", "--no-passphrase", "-o", "full"], ["--help"], ["help"], ["help", "verify"],
                     ["sign", "--help"], ["--version"]):
            full(2, *args)
        for args in (["verify", "-q", "-p", "alice.pub", "msg.txt"], ["sign", "-q", "--force", "-k", "alice.key", "-o", "full.sig", "msg.txt"],
                     ["keygen", "--no-passphrase", "-q", "--force", "-o", "full"]):
            full(0, *args)
        t.write("open.key", t.read("alice.key"), mode=0o644)
        full(2, "sign", "-q", "--force", "-k", "open.key", "-o", "full.sig", "msg.txt", stderr_to_full=True)
    closed = subprocess.run([t.tool, "verify", "-p", "alice.pub", "msg.txt"], cwd=t.work, env=t.env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: os.close(1))
    t.check(closed.returncode == 2, "verify with standard output closed: exit %d" % closed.returncode)
    closed = subprocess.run([t.tool, "verify", "-q", "-p", "alice.pub", "msg.txt"], cwd=t.work, env=t.env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: os.close(1))
    t.check(closed.returncode == 0, "verify -q with standard output closed: %r" % closed.stderr)
