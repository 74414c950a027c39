"""Cases of raw signatures without --legacy, one file under two names, passwd,
passphrase tries, default keys, the short usage and verdicts on a terminal."""

import base64
import os
import re
import shutil

from cli_harness import Failed, case, need, openssl

# --- raw signatures of the earlier format -----------------------------------------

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
