"""Cases of sign and verify: signature files, their fields (namespace, key
id, trusted comment), damage to each, many files at once, files of the wrong
kind."""

import base64
import os
import re

from cli_harness import case, flip, no_leftovers

MAGIC = bytes.fromhex("89ff4b454c56415249532d53494701")


def alice(t):
    """alice's raw keys, whose bytes the cases change one at a time; a
    message and its signature."""
    r = t.run("keygen", "--raw", "-o", "alice")
    t.check(r.code == 0 and "alice.key (not encrypted)" in r.out, "keygen --raw: " + r.text)
    t.write("msg.txt", "a message to sign\n")
    return t.run("fingerprint", "alice.pub").out.strip()


@case("sign.basic")
def sign_basic(t):
    afp = alice(t)
    t.check(len(t.read("alice.pub")) == 32 and len(t.read("alice.key")) == 64, "raw key sizes")
    t.check(oct(os.stat(t.path("alice.key")).st_mode & 0o777) == "0o600", "alice.key's mode")
    t.expect(0, "msg.txt.sig", "sign", "-k", "alice.key", "msg.txt")
    lines = t.read("msg.txt.sig").decode().split("\n")
    t.check(lines[0] == "untrusted comment: signature by " + afp, "first line: " + lines[0])
    t.check(lines[1] == "-----BEGIN KELVARIS FILE SIGNATURE-----", "second line: " + lines[1])
    t.check(lines[-2] == "-----END KELVARIS FILE SIGNATURE-----", "last line: " + lines[-2])
    t.expect(0, "Good signature by %s on msg.txt (public key alice.pub, namespace file); trusted "
             "comment: time:" % afp, "verify", "-p", "alice.pub", "msg.txt")
    t.expect(0, "Good signature", "verify", "-p", "alice.pub", "-x", "msg.txt.sig", "msg.txt")
    # Elsewhere, and standard input and output.
    t.expect(0, "other.sig", "sign", "-k", "alice.key", "-o", "other.sig", "msg.txt")
    t.expect(0, "Good signature", "verify", "-p", "alice.pub", "-x", "other.sig", "msg.txt")
    piped = t.run("sign", "-k", "alice.key", "-o", "-", "-", stdin=t.read("msg.txt"))
    t.check(piped.code == 0 and b"-----BEGIN KELVARIS FILE SIGNATURE-----" in piped.stdout,
            "sign from a pipe: " + piped.err)
    t.write("piped.sig", piped.stdout)
    t.expect(0, "Good signature", "verify", "-p", "alice.pub", "-x", "piped.sig", "-",
             stdin=t.read("msg.txt"))
    t.expect(0, "Good signature", "verify", "-p", "alice.pub", "-x", "-", "msg.txt",
             stdin=t.read("piped.sig"))
    t.write("empty", "")
    t.expect(0, "empty.sig", "sign", "-k", "alice.key", "empty")
    t.expect(0, "Good signature", "verify", "-p", "alice.pub", "empty")
    t.check(t.read("msg.txt.sig") != t.read("other.sig"), "two signatures of msg.txt are identical")
    # The binary form: the magic bytes and the version, then the fields; the
    # armor holds the same bytes.
    t.expect(0, "Wrote signature bin.sig", "sign", "--binary", "-k", "alice.key", "-t",
             "a trusted comment", "-o", "bin.sig", "msg.txt")
    binary = t.read("bin.sig")
    t.check(binary[:15] == MAGIC and len(binary) == 17088 + 50 + 4 + 17, "bin.sig: %r" % binary[:15])
    t.expect(0, "Good signature by %s on msg.txt (public key alice.pub, namespace file); trusted "
             "comment: a trusted comment" % afp, "verify", "-p", "alice.pub", "-x", "bin.sig", "msg.txt")
    inner = base64.b64decode("".join(t.read("other.sig").decode().split("\n")[2:-2]))
    t.write("other.bin", inner)
    t.check(inner[:15] == MAGIC, "the armor's payload is not the binary form")
    t.expect(0, "Good signature", "verify", "-p", "alice.pub", "-x", "other.bin", "msg.txt")


# The binary form (namespace "file", 4 bytes; the comment "a trusted
# comment", 17) changed in one bit at OFFSET: EXIT and MESSAGE.
FLIPS = [
    (0, 2, "bad.sig: not a KELVARIS file signature: it is neither armor text"),
    (13, 2, "bad.sig: not a KELVARIS file signature: it is neither armor text"),
    (14, 2, "bad.sig: a file signature of format version 0: this version of KELVARIS reads version 1"),
    (15, 2, "bad.sig: damaged file signature: "),
    (16, 1, 'BAD signature: bad.sig was made for the namespace "gile", not "file" (the one asked for)'),
    (19, 1, 'BAD signature: bad.sig was made for the namespace "fild", not "file"'),
    (20, 1, "BAD signature: bad.sig is by another key: it names SHA256:"),
    (51, 1, "BAD signature: bad.sig is by another key: it names SHA256:"),
    (52, 2, "bad.sig: damaged file signature: "),
    (53, 2, "bad.sig: damaged file signature:"),
    (54, 1, "BAD signature: bad.sig is not a signature of msg.txt by the key in alice.pub"),
    (70, 1, "BAD signature: bad.sig is not a signature of msg.txt by the key in alice.pub"),
    (71, 1, "BAD signature: bad.sig is not a signature of msg.txt by the key in alice.pub"),
    (9000, 1, "BAD signature: bad.sig is not a signature of msg.txt by the key in alice.pub"),
    (17158, 1, "BAD signature: bad.sig is not a signature of msg.txt by the key in alice.pub"),
]


@case("verify.damage")
def verify_damage(t):
    afp = alice(t)
    t.run("sign", "-q", "--binary", "-k", "alice.key", "-t", "a trusted comment", "-o", "bin.sig", "msg.txt")
    t.run("sign", "-q", "-k", "alice.key", "msg.txt")
    binary = t.read("bin.sig")
    for offset, code, message in FLIPS:
        t.write("bad.sig", binary)
        flip(t, "bad.sig", offset)
        t.expect(code, message, "verify", "-p", "alice.pub", "-x", "bad.sig", "msg.txt")
    t.write("short.sig", binary[:17158])
    t.expect(2, "short.sig: damaged file signature: its signature has 17087 bytes, not 17088 (the file "
             "was cut short)", "verify", "-p", "alice.pub", "-x", "short.sig", "msg.txt")
    t.write("long.sig", binary + t.read("msg.txt"))
    t.expect(2, "long.sig: damaged file signature: its signature has 17106 bytes, not 17088 (bytes "
             "follow it)", "verify", "-p", "alice.pub", "-x", "long.sig", "msg.txt")
    t.write("changed.txt", t.read("msg.txt"))
    flip(t, "changed.txt", 3)
    t.expect(1, "BAD signature: msg.txt.sig is not a signature of changed.txt by the key in alice.pub "
             "(%s): the file, the trusted comment or the signature was changed" % afp,
             "verify", "-p", "alice.pub", "-x", "msg.txt.sig", "changed.txt")
    # The trusted comment is covered, in the binary form and in the armor;
    # the untrusted comment is not.
    comment = binary.replace(b"a trusted comment", b"a trusted commenT")
    t.write("comment.sig", comment)
    t.expect(1, "BAD signature: comment.sig is not a signature of msg.txt", "verify", "-p",
             "alice.pub", "-x", "comment.sig", "msg.txt")
    body = base64.encodebytes(comment).decode().replace("\n", "")
    t.write("comment.asc", "-----BEGIN KELVARIS FILE SIGNATURE-----\n" +
            "\n".join(body[i:i + 64] for i in range(0, len(body), 64)) +
            "\n-----END KELVARIS FILE SIGNATURE-----\n")
    t.expect(1, "BAD signature: comment.asc is not a signature of msg.txt", "verify", "-p",
             "alice.pub", "-x", "comment.asc", "msg.txt")
    lines = t.read("msg.txt.sig").decode().split("\n")
    t.write("untrusted.sig", "\n".join(["untrusted comment: anything at all"] + lines[1:]))
    r = t.expect(0, "Good signature by " + afp, "verify", "-p", "alice.pub", "-x", "untrusted.sig", "msg.txt")
    t.check("anything at all" not in r.text, "verify showed the untrusted comment")
    # Another key: named, with the key that signed.
    t.write("bad.pub", t.read("alice.pub"))
    flip(t, "bad.pub", 20)
    t.expect(1, "BAD signature: msg.txt.sig is by another key: it names %s, the key in bad.pub is "
             "SHA256:" % afp, "verify", "-p", "bad.pub", "msg.txt")
    t.run("keygen", "-q", "--raw", "-o", "bob")
    bfp = t.run("fingerprint", "bob.pub").out.strip()
    t.expect(1, "BAD signature: msg.txt.sig is by another key: it names %s, the key in bob.pub is %s"
             % (afp, bfp), "verify", "-p", "bob.pub", "msg.txt")


@case("sign.namespaces")
def sign_namespaces(t):
    afp = alice(t)
    t.run("sign", "-q", "-k", "alice.key", "msg.txt")
    t.expect(0, "Wrote signature git.sig", "sign", "-k", "alice.key", "-n", "git", "-o", "git.sig", "msg.txt")
    t.expect(1, 'BAD signature: git.sig was made for the namespace "git", not "file" (the one asked for)',
             "verify", "-p", "alice.pub", "-x", "git.sig", "msg.txt")
    t.expect(0, "Good signature by %s on msg.txt (public key alice.pub, namespace git); trusted "
             "comment: time:" % afp, "verify", "-p", "alice.pub", "-n", "git", "-x", "git.sig", "msg.txt")
    t.expect(1, 'BAD signature: msg.txt.sig was made for the namespace "file", not "git" (the one asked for)',
             "verify", "-p", "alice.pub", "--namespace=git", "msg.txt")
    t.expect(0, "Wrote signature rel.sig", "sign", "-k", "alice.key", "--namespace", "release@example.org",
             "-o", "rel.sig", "msg.txt")
    t.expect(1, 'BAD signature: rel.sig was made for the namespace "release@example.org", not "release"',
             "verify", "-p", "alice.pub", "-n", "release", "-x", "rel.sig", "msg.txt")
    t.expect(0, "namespace release@example.org)", "verify", "-p", "alice.pub", "-n",
             "release@example.org", "-x", "rel.sig", "msg.txt")
    # Outside the rules: refused before anything is read.
    for ns, message in (("Git", 'the namespace "Git" does not start with a lowercase letter or a digit'),
                        ("-git", 'the namespace "-git" does not start with a lowercase letter or a digit'),
                        ("git hub", 'the namespace "git hub" holds " " (allowed are a-z, 0-9 and - . _ @ / +)'),
                        ("0" * 65, "has 65 characters, at most 64 are allowed")):
        t.expect(2, message, "sign", "-k", "alice.key", "-o", "x.sig", "-n", ns, "msg.txt")
        t.expect(2, message, "verify", "-p", "alice.pub", "-x", "msg.txt.sig", "-n", ns, "msg.txt")
    t.expect(2, "option '-n' needs a non-empty value", "sign", "-k", "alice.key", "-n", "", "-o",
             "x.sig", "msg.txt")
    t.check(not os.path.exists(t.path("x.sig")), "x.sig written for a namespace outside the rules")


@case("sign.trusted-comments")
def sign_trusted_comments(t):
    alice(t)
    os.makedirs(t.path("sub"))
    t.write("sub/notes.txt", "in a folder\n")
    t.expect(0, "Wrote signature sub/notes.txt.sig", "sign", "-k", "alice.key", "sub/notes.txt")
    r = t.expect(0, "Good signature", "verify", "-p", "alice.pub", "sub/notes.txt")
    t.check(re.search(r"; trusted comment: time:20\d\d-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\dZ "
                      r"file:notes\.txt$", r.out.strip()) is not None, "the default comment: " + r.out)
    t.run("sign", "-q", "-k", "alice.key", "-o", "stdin.sig", "-", stdin=t.read("msg.txt"))
    r = t.expect(0, "Good signature", "verify", "-p", "alice.pub", "-x", "stdin.sig", "msg.txt")
    t.check(re.search(r"; trusted comment: time:20[0-9-]*T[0-9:]*Z$", r.out.strip()) is not None,
            "the default comment of standard input: " + r.out)
    rows = [("release 1.2.3, built by CI", "release 1.2.3, built by CI", "release 1.2.3, built by CI"),
            ("r\u00e9sum\u00e9 \u2013 final", "r\u00e9sum\u00e9 \u2013 final", "r\\u00e9sum\\u00e9 \\u2013 final"),
            ("evil\u202efdp.exe", "evil\\u202efdp.exe", "evil\\u202efdp.exe"),
            ("a \\x1b b", "a \\x1b b", "a \\x1b b"),
            ("", "", "")]
    for comment, shown, shown_c in rows:
        if os.path.exists(t.path("tc.sig")):
            os.remove(t.path("tc.sig"))
        t.expect(0, "Wrote signature tc.sig", "sign", "-k", "alice.key", "-t", comment, "-o", "tc.sig", "msg.txt")
        for locale, expected in (("C.UTF-8", shown), ("C", shown_c)):
            r = t.run("verify", "-p", "alice.pub", "-x", "tc.sig", "msg.txt", env={"LC_ALL": locale})
            got = r.out.rstrip("\n").split("; trusted comment: ", 1)[-1]
            t.check(r.code == 0 and got == expected, "-t %r in %s shown as %r" % (comment, locale, r.out))
    for comment, message in (("a\tb", "holds a control character (U+0009)"),
                             ("line one\nline two", "holds a control character (U+000A)"),
                             ("a\x1b[2Jb", "holds a control character (U+001B)"),
                             ("a\u009bb", "holds a control character (U+009B)"),
                             (b"a\xffb", "is not UTF-8 text (at byte 1)"),
                             (b"a\xed\xa0\x80b", "is not UTF-8 text (at byte 1)"),
                             ("0" * 4097, "has 4097 bytes, at most 4096 are allowed")):
        arg = comment if isinstance(comment, str) else os.fsdecode(comment)
        t.expect(2, "kelvaris: the trusted comment " + message, "sign", "-k", "alice.key", "-t", arg,
                 "-o", "x.sig", "msg.txt")
    t.check(not os.path.exists(t.path("x.sig")), "x.sig written for a comment outside the rules")


@case("sign.many-files")
def sign_many_files(t):
    afp = alice(t)
    for f in ("f1", "f2", "f3"):
        t.write(f, "the file %s\n" % f)
    r = t.expect(0, "Wrote signature f1.sig", "sign", "-k", "alice.key", "f1", "f2", "f3")
    t.check(sorted(r.out.splitlines()) == ["Wrote signature f%d.sig" % i for i in (1, 2, 3)], r.out)
    r = t.expect(0, "Good signature", "verify", "-p", "alice.pub", "f1", "f2", "f3")
    for f in ("f1", "f2", "f3"):
        t.check(any(l.startswith("Good signature by %s on %s (public key alice.pub, namespace file); "
                                 "trusted comment: time:" % (afp, f)) and l.endswith(" file:" + f)
                    for l in r.out.splitlines()), "no verdict for %s: %s" % (f, r.out))
    t.check(len(r.out.splitlines()) == 3, "verify f1 f2 f3 printed: " + r.out)
    f2 = t.read("f2")
    t.write("f2", f2 + b"changed\n")
    r = t.expect(1, "BAD signature: f2.sig is not a signature of f2", "verify", "-p", "alice.pub", "f1", "f2", "f3")
    t.check(("on f1 " in r.out) and ("on f3 " in r.out), "the good ones beside a bad one: " + r.out)
    r = t.expect(1, "BAD signature: f2.sig", "verify", "-q", "-p", "alice.pub", "f1", "f2", "f3")
    t.check("Good" not in r.out, "verify -q printed a good verdict: " + r.out)
    os.rename(t.path("f3.sig"), t.path("f3.sig.orig"))
    r = t.expect(1, "kelvaris: f3.sig: cannot open: No such file or directory", "verify", "-p",
                 "alice.pub", "f1", "f2", "f3")
    t.check("BAD signature: f2.sig" in r.out, "a bad signature beside a missing one: " + r.text)
    t.write("f2", f2)
    r = t.expect(2, "kelvaris: f3.sig: cannot open: No such file or directory", "verify", "-p",
                 "alice.pub", "f1", "f2", "f3")
    t.check(r.out.count("Good signature") == 2, "beside a missing signature: " + r.out)
    t.expect(2, "kelvaris: missing: cannot open", "verify", "-p", "alice.pub", "f1", "missing", "f2")
    os.rename(t.path("f3.sig.orig"), t.path("f3.sig"))
    t.run("sign", "-q", "-k", "alice.key", "-o", "other.sig", "msg.txt")
    r = t.expect(2, "other.sig.sig: cannot open: No such file or directory; to check a file against a "
                 "signature file of another name, give -x SIG FILE (earlier versions took FILE SIG)",
                 "verify", "-p", "alice.pub", "msg.txt", "other.sig")
    # All or none.
    t.write("f4", "the file f4\n")
    f1_sig = t.read("f1.sig")
    t.expect(2, "kelvaris: f1.sig: already exists; use --force", "sign", "-k", "alice.key", "f4", "f1")
    t.check(not os.path.exists(t.path("f4.sig")) and t.read("f1.sig") == f1_sig,
            "sign f4 f1 without --force wrote something")
    t.expect(2, "kelvaris: f1.sig: is an input (the file to sign)", "sign", "-f", "-k", "alice.key", "f1", "f1.sig")
    t.expect(0, "Wrote signature f4.sig", "sign", "-f", "-k", "alice.key", "f4", "f1")
    t.check(t.read("f1.sig") != f1_sig, "sign -f f4 f1 did not replace f1.sig")
    t.expect(0, "Good signature", "verify", "-p", "alice.pub", "f4", "f1")
    for message, args in (("'f1' is given twice", ("sign", "-k", "alice.key", "f1", "f4", "f1")),
                          ("-o SIG is for a single FILE", ("sign", "-k", "alice.key", "-o", "x.sig", "f1", "f2")),
                          ("-x SIG is for a single FILE", ("verify", "-p", "alice.pub", "-x", "f1.sig", "f1", "f2")),
                          ("--armor and --binary exclude each other",
                           ("sign", "-a", "--binary", "-k", "alice.key", "-o", "x.sig", "f1")),
                          ("give -x SIG when the file comes from standard input",
                           ("verify", "-p", "alice.pub", "f1", "-"))):
        t.expect(2, message, *args)
    no_leftovers(t, "many files")


@case("verify.legacy")
def verify_legacy(t):
    """--legacy takes file signatures as ever, with their checks; raw ones
    are checked as raw signatures (see raw.without-legacy for openssl's)."""
    afp = alice(t)
    t.run("sign", "-q", "-k", "alice.key", "msg.txt")
    t.run("sign", "-q", "-k", "alice.key", "-n", "git", "-o", "git.sig", "msg.txt")
    t.write("zeros.sig", bytes(17088))
    t.write("zeros.asc", "-----BEGIN KELVARIS SIGNATURE-----\n" +
            "\n".join(base64.b64encode(bytes(17088)).decode()[i:i + 64] for i in range(0, 22784, 64)) +
            "\n-----END KELVARIS SIGNATURE-----\n")
    for sig in ("zeros.sig", "zeros.asc"):
        t.expect(2, "kelvaris: %s: not a KELVARIS signature file: neither a file signature nor a raw "
                 "signature of the earlier format of msg.txt by the key in alice.pub" % sig,
                 "verify", "-p", "alice.pub", "-x", sig, "msg.txt")
        t.expect(1, "BAD signature: %s is not a signature of msg.txt by the key in alice.pub (%s; a raw "
                 "signature of the earlier format, checked with --legacy)" % (sig, afp),
                 "verify", "--legacy", "-p", "alice.pub", "-x", sig, "msg.txt")
    t.expect(0, "Good signature by %s on msg.txt (public key alice.pub, namespace file)" % afp,
             "verify", "--legacy", "-p", "alice.pub", "msg.txt")
    t.expect(1, 'BAD signature: git.sig was made for the namespace "git"', "verify", "--legacy",
             "-p", "alice.pub", "-x", "git.sig", "msg.txt")


@case("files.wrong-kind")
def files_wrong_kind(t):
    alice(t)
    t.run("sign", "-q", "-k", "alice.key", "-o", "other.sig", "msg.txt")
    t.write("zeros.sig", bytes(17088))
    t.write("short.pub", t.read("alice.pub")[:31])
    t.write("short.key", t.read("alice.key")[:63])
    rows = [
        ("short.pub: not a KELVARIS public key file", ("verify", "-p", "short.pub", "msg.txt")),
        ("this one has 64 bytes (the size of a raw secret key)", ("verify", "-p", "alice.key", "msg.txt")),
        ("short.key: not a KELVARIS secret key file", ("sign", "-k", "short.key", "-o", "x.sig", "msg.txt")),
        ("alice.pub: not a KELVARIS secret key file", ("sign", "-k", "alice.pub", "-o", "x.sig", "msg.txt")),
        ("this one has 17088 bytes (the size of a raw signature)", ("sign", "-k", "zeros.sig", "-o", "x.sig", "msg.txt")),
        ('alice.pub: not a KELVARIS file signature: it is neither armor text (-----BEGIN KELVARIS FILE '
         'SIGNATURE-----) nor the binary form (which starts with the bytes 89 FF "KELVARIS-SIG"); this one '
         'has 32 bytes', ("verify", "-p", "alice.pub", "-x", "alice.pub", "msg.txt")),
        ('alice.key: not a KELVARIS file signature: it is neither armor text (-----BEGIN KELVARIS FILE '
         'SIGNATURE-----) nor the binary form (which starts with the bytes 89 FF "KELVARIS-SIG"); this one '
         'has 64 bytes (the size of a raw secret key)', ("verify", "-p", "alice.pub", "-x", "alice.key", "msg.txt")),
        ("missing.pub: cannot open: No such file", ("verify", "-p", "missing.pub", "msg.txt")),
        ("missing.txt: cannot open: No such file", ("verify", "-p", "alice.pub", "-x", "other.sig", "missing.txt")),
        ("missing.key: cannot open: No such file", ("sign", "-k", "missing.key", "msg.txt")),
        ("missing.txt: cannot open: No such file", ("sign", "-k", "alice.key", "missing.txt")),
    ]
    for message, args in rows:
        t.expect(2, message, *args)
    # Right size, wrong content: the root no longer belongs to the seeds
    # (bytes 0-15, 32-63; the message PRF key, 16-31, is not part of the
    # public key).
    for offset in (0, 15, 32, 47, 48, 63):
        t.write("damaged.key", t.read("alice.key"))
        flip(t, "damaged.key", offset)
        t.expect(2, "damaged.key: not a KELVARIS secret key file", "sign", "-k", "damaged.key", "-o",
                 "x.sig", "msg.txt")
    t.check(not os.path.exists(t.path("x.sig")) and not os.path.exists(t.path("missing.txt.sig")),
            "a signature written for a wrong file")
    t.write("unsigned.txt", "unsigned\n")
    t.expect(2, "unsigned.txt.sig: cannot open: No such file", "verify", "-p", "alice.pub", "unsigned.txt")
    os.makedirs(t.path("adir"))
    t.expect(2, "adir: is a directory", "sign", "-k", "alice.key", "-o", "x.sig", "adir")


@case("sign.special-files")
def sign_special_files(t):
    """Files under /proc and /sys report no size or a wrong one: read to
    their end all the same."""
    alice(t)
    t.write("empty", "")
    for f in ("/proc/version", "/sys/devices/system/cpu/online"):
        try:
            with open(f, "rb") as src:
                copy = src.read()
        except OSError:
            print("SKIP: %s cannot be read here" % f)
            continue
        if not copy:
            continue
        t.write("copy.txt", copy)
        t.expect(0, "Wrote signature proc.sig", "sign", "--force", "-k", "alice.key", "-o", "proc.sig", f)
        t.expect(0, "Good signature", "verify", "-p", "alice.pub", "-x", "proc.sig", "copy.txt")
        t.expect(0, "Good signature", "verify", "-p", "alice.pub", "-x", "proc.sig", f)
    # Every reader of /proc/self/status sees itself: at least not the empty
    # message's signature.
    t.expect(0, "Wrote signature status.sig", "sign", "-k", "alice.key", "-o", "status.sig", "/proc/self/status")
    t.expect(1, "BAD signature", "verify", "-p", "alice.pub", "-x", "status.sig", "empty")
