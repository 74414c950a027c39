"""Cases of key files and passphrases: PEM keys and fingerprints, passphrase
files, no terminal, passphrases typed at a terminal (after every check),
damaged keys, and the files of the openssl command with the provider."""

import os
import re
import base64
import hashlib
import sys

from cli_harness import HERE, case, need, no_leftovers, openssl


def pem(t, *args):
    return t.exec([sys.executable, os.path.join(HERE, "cli_pem.py"), *args])


def first_line(t, name):
    return t.read(name).decode(errors="replace").split("\n", 1)[0]


def carl(t):
    """carl: an encrypted pair made with --passphrase-file; its fingerprint."""
    t.write("msg.txt", "a message to sign\n")
    t.write("changed.txt", "a changed message\n")
    t.write("pass.txt", "correct horse battery staple\n")
    t.write("wrong.txt", "not the passphrase\n")
    r = t.expect(0, "Key fingerprint: SHA256:", "keygen", "--passphrase-file", "pass.txt", "-o", "carl")
    t.check("(not encrypted)" not in r.out, "keygen calls an encrypted key unencrypted")
    return re.search(r"Key fingerprint: (\S+)", r.out).group(1)


@case("keys.pem")
def keys_pem(t):
    fp = carl(t)
    t.check(first_line(t, "carl.pub") == "-----BEGIN PUBLIC KEY-----", "carl.pub")
    t.check(first_line(t, "carl.key") == "-----BEGIN ENCRYPTED PRIVATE KEY-----", "carl.key")
    t.check(os.stat(t.path("carl.key")).st_mode & 0o777 == 0o600, "carl.key's mode")
    t.check(b"correct horse" not in t.read("carl.key"), "carl.key holds the passphrase")
    t.expect(0, "Wrote signature carl.sig", "sign", "-k", "carl.key", "--passphrase-file", "pass.txt",
             "-o", "carl.sig", "msg.txt")
    t.expect(0, "Good signature by %s on msg.txt (public key carl.pub, namespace file)" % fp,
             "verify", "-p", "carl.pub", "-x", "carl.sig", "msg.txt")
    t.expect(1, "BAD signature", "verify", "-p", "carl.pub", "-x", "carl.sig", "changed.txt")
    # One fingerprint: keygen's, the .pub's, the .key's, pubkey's (PEM or
    # raw), the one verify names.
    t.check(t.run("fingerprint", "carl.pub").out == fp + "\n", "fingerprint carl.pub")
    t.check(t.run("fingerprint", "--passphrase-file", "pass.txt", "carl.key").out == fp + "\n",
            "fingerprint carl.key")
    r = t.expect(0, "-----BEGIN PUBLIC KEY-----", "pubkey", "-k", "carl.key", "--passphrase-file", "pass.txt")
    t.check(r.stdout == t.read("carl.pub"), "pubkey -k carl.key differs from carl.pub")
    t.expect(0, "Key fingerprint: " + fp, "pubkey", "--raw", "-k", "carl.key", "--passphrase-file",
             "pass.txt", "-o", "carl-raw.pub")
    t.check(len(t.read("carl-raw.pub")) == 32, "pubkey --raw's size")
    t.expect(0, fp, "fingerprint", "carl-raw.pub")
    t.expect(0, "Good signature by " + fp, "verify", "-p", "carl-raw.pub", "-x", "carl.sig", "msg.txt")
    t.expect(2, "carl-raw.pub: already exists; use --force", "pubkey", "-k", "carl.key", "-o", "carl-raw.pub")
    t.expect(2, "carl.pub: a public key, not a secret key", "pubkey", "-k", "carl.pub")
    t.expect(2, "carl.key: a secret key, not a public key; 'kelvaris pubkey -k carl.key' writes its "
             "public key", "verify", "-p", "carl.key", "-x", "carl.sig", "msg.txt")
    # Unencrypted PEM, on purpose.
    t.expect(0, "(not encrypted)", "keygen", "--no-passphrase", "-o", "dora")
    t.check(first_line(t, "dora.key") == "-----BEGIN PRIVATE KEY-----", "dora.key")
    t.check(os.stat(t.path("dora.key")).st_mode & 0o777 == 0o600, "dora.key's mode")
    t.expect(0, "Wrote signature dora.sig", "sign", "-k", "dora.key", "-o", "dora.sig", "msg.txt")
    t.expect(0, "Good signature", "verify", "-p", "dora.pub", "-x", "dora.sig", "msg.txt")
    # Armor and binary read back alike, from pipes too, and armor inside
    # other text with CRLF line ends.
    t.expect(0, "Wrote signature carl.asc", "sign", "--armor", "-k", "carl.key", "--passphrase-file",
             "pass.txt", "-o", "carl.asc", "msg.txt")
    lines = t.read("carl.asc").decode().split("\n")
    t.check(lines[0] == "untrusted comment: signature by " + fp and
            lines[1] == "-----BEGIN KELVARIS FILE SIGNATURE-----", "carl.asc: %s" % lines[:2])
    t.expect(0, "Good signature by " + fp, "verify", "-p", "carl.pub", "-x", "carl.asc", "msg.txt")
    t.expect(0, "Wrote signature carl.bin", "sign", "--binary", "-k", "carl.key", "--passphrase-file",
             "pass.txt", "-o", "carl.bin", "msg.txt")
    t.expect(0, "Good signature by " + fp, "verify", "-p", "carl.pub", "-x", "carl.bin", "msg.txt")
    t.expect(0, "", "verify", "-q", "-p", "carl.pub", "-x", "-", "msg.txt", stdin=t.read("carl.bin"))
    # CRLF line ends are read too. (What may stand around the armor is the
    # codec's grammar, which the shared vectors check.)
    t.write("crlf.asc", "".join(l + "\r\n" for l in lines[:-1]))
    t.expect(0, "Good signature by " + fp, "verify", "-p", "carl.pub", "-x", "crlf.asc", "msg.txt")
    # Damaged text, each named: the messages of the armor reader, and of the
    # signature-file codec's strict one where it says more (either is taken
    # until the codec lands).
    asc = lines
    rows = [
        ("bad.asc", asc[:2] + ["!!!!" + asc[2][4:]] + asc[3:],
         ("bad.asc: not a KELVARIS signature file: its PEM text is damaged",
          "bad.asc: damaged file signature: line 3 holds '!', which is not base64")),
        ("noend.asc", asc[:-2] + [""], ("noend.asc: not a KELVARIS signature file: its PEM text is damaged",
                                         "noend.asc: damaged file signature: it has no line -----END")),
        ("headers.asc", asc[:2] + ["Name: value"] + asc[2:],
         ("headers.asc: not a KELVARIS signature file: its PEM text is damaged",
          "headers.asc: damaged file signature: line 3 holds ':'")),
        ("short.asc", asc[:3] + asc[4:], "short.asc: damaged file signature: "),
        ("label.asc", [l.replace("KELVARIS FILE SIGNATURE", "SIGNATURE") for l in asc],
         'label.asc: not a KELVARIS file signature: its PEM block is "SIGNATURE"'),
        ("esc.asc", ["untrusted comment: a\x1b[2Jb"] + asc[1:],
         "esc.asc: damaged file signature: its untrusted comment holds a control character (U+001B)"),
    ]
    for name, text, messages in rows:
        t.write(name, "\n".join(text))
        r = t.run("verify", "-p", "carl.pub", "-x", name, "msg.txt")
        messages = (messages,) if isinstance(messages, str) else messages
        t.check(r.code == 2 and any(m in r.err for m in messages), "%s: %d %s" % (name, r.code, r.err))
    t.expect(2, "carl.pub: a public key, not a file signature", "verify", "-p", "carl.pub", "-x", "carl.pub", "msg.txt")
    t.write("cut.pub", t.read("carl.pub")[:60])
    t.expect(2, "cut.pub: not a KELVARIS public key file: its PEM text is damaged", "verify", "-p",
             "cut.pub", "-x", "carl.sig", "msg.txt")
    t.write("text.key", "hello\n")
    t.expect(2, "text.key: not a KELVARIS secret key file: a secret key file is PEM text or 64 raw bytes, "
             "this one has 6 bytes", "sign", "-k", "text.key", "-o", "x.sig", "msg.txt")
    t.write("empty", "")
    t.expect(2, "empty: not a KELVARIS public key file: a public key file is PEM text or 32 raw bytes, "
             "this one has 0 bytes (the file is empty)", "verify", "-p", "empty", "-x", "carl.sig", "msg.txt")


@case("passphrase.files")
def passphrase_files(t):
    """The first line of --passphrase-file, without its newline; wrong ones
    refused, nothing written."""
    carl(t)
    t.write("p-bare.txt", "one line")
    t.write("p-two.txt", "one line\nand another\n")
    t.write("p-space.txt", "one line \n")
    t.write("p-empty.txt", "")
    t.expect(0, "eve.key", "keygen", "--passphrase-file", "p-bare.txt", "-o", "eve")
    t.expect(0, "Wrote signature", "sign", "-f", "-k", "eve.key", "--passphrase-file", "p-two.txt", "-o",
             "eve.sig", "msg.txt")
    t.expect(0, "Good signature", "verify", "-p", "eve.pub", "-x", "eve.sig", "msg.txt")
    t.expect(0, "", "sign", "-q", "-f", "-k", "eve.key", "--passphrase-file", "-", "-o", "eve.sig",
             "msg.txt", stdin=t.read("p-bare.txt"))
    t.expect(2, "only one input", "sign", "-k", "-", "--passphrase-file", "-", "-o", "eve.sig", "msg.txt")
    # eve.key encrypted again with scrypt's p = 1, the cost of a key of
    # earlier versions, as the loop decrypts a dozen times.
    r = pem(t, "rekey", "eve.key", "p-bare.txt", "1", "eve1.key")
    t.check(r.code == 0, "cli_pem.py rekey: " + r.text)
    t.expect(0, "Good signature", "verify", "-p", "eve.pub", "-x", "eve.sig", "msg.txt")
    for p in ("wrong.txt", "p-space.txt", "p-empty.txt", "pass.txt"):
        t.expect(2, "eve1.key: wrong passphrase or damaged key", "sign", "-k", "eve1.key",
                 "--passphrase-file", p, "-o", "w.sig", "msg.txt")
        t.expect(2, "eve1.key: wrong passphrase or damaged key", "fingerprint", "--passphrase-file", p, "eve1.key")
        t.expect(2, "eve1.key: wrong passphrase or damaged key", "pubkey", "--passphrase-file", p, "-k",
                 "eve1.key", "-o", "w.pub")
    t.check(not os.path.exists(t.path("w.sig")) and not os.path.exists(t.path("w.pub")),
            "written with a wrong passphrase")
    t.expect(2, "p-empty.txt: the passphrase (its first line) is empty; or --no-passphrase", "keygen",
             "--passphrase-file", "p-empty.txt", "-o", "nokey")
    t.expect(2, "missing.txt: cannot open", "keygen", "--passphrase-file", "missing.txt", "-o", "nokey")
    t.expect(2, "--no-passphrase and --passphrase-file exclude each other", "keygen", "--no-passphrase",
             "--passphrase-file", "pass.txt", "-o", "nokey")
    t.expect(2, "raw key files (--raw) cannot have a passphrase", "keygen", "--raw", "--passphrase-file",
             "pass.txt", "-o", "nokey")
    t.check(not os.path.exists(t.path("nokey.key")), "nokey written")
    t.expect(2, "eve.sig: already exists", "sign", "-k", "eve.key", "-o", "eve.sig", "msg.txt")
    t.expect(2, "eve.key: already exists", "keygen", "-o", "eve")


@case("passphrase.no-terminal")
def passphrase_no_terminal(t):
    """Without a terminal: a clear error, never a wait."""
    need("setsid", "util-linux")
    carl(t)
    t.run("keygen", "-q", "--no-passphrase", "-o", "dora")

    def notty(code, pattern, *args):
        r = t.exec(["timeout", "60", "setsid", "-w", t.tool, *args])
        t.check(r.code == code and pattern in r.err, "kelvaris %s without a terminal: %d %s"
                % (" ".join(args), r.code, r.err))

    notty(2, "nokey.key: no terminal to ask for the passphrase at; give --passphrase-file FILE, or "
          "--no-passphrase for a key without one", "keygen", "-o", "nokey")
    t.check(not os.path.exists(t.path("nokey.key")), "nokey written without a passphrase")
    notty(2, "carl.key: no terminal to ask for the passphrase at; the key is encrypted: give "
          "--passphrase-file FILE", "sign", "-k", "carl.key", "-o", "w.sig", "msg.txt")
    notty(2, "carl.key: no terminal", "fingerprint", "carl.key")
    notty(0, "", "sign", "-q", "-k", "dora.key", "-o", "notty.sig", "msg.txt")


@case("passphrase.terminal")
def passphrase_terminal(t):
    """Typed twice at keygen, not echoed; once at sign, whose message comes
    from a pipe; once for many files; an empty one; Ctrl-C at the prompt."""
    t.write("msg.txt", "a message to sign\n")
    code, shown, report = t.pty(["expect:Passphrase for the new key tty.key: ", "send:typed secret\\n",
                                 "expect:The same passphrase again: ", "send:typed secret\\n"],
                                "keygen", "-o", "tty")
    t.check(code == 0 and "echo on" in report and "typed secret" not in shown and
            "Key fingerprint: SHA256:" in shown, "keygen at a terminal: %d %r %r" % (code, shown, report))
    t.check(first_line(t, "tty.key") == "-----BEGIN ENCRYPTED PRIVATE KEY-----", "tty.key")
    t.write("tty-pass.txt", "typed secret\n")
    t.expect(0, "Wrote signature", "sign", "-k", "tty.key", "--passphrase-file", "tty-pass.txt", "-o",
             "tty-file.sig", "msg.txt")
    argv = [sys.executable, os.path.join(HERE, "cli_pty.py"), "--stdin", t.path("msg.txt"), "--stdout",
            t.path("tty.sig"), "--transcript", t.path("tty.txt"), "expect:Passphrase for tty.key: ",
            "send:typed secret\\n", "--", t.tool, "sign", "-k", "tty.key", "-o", "-", "-"]
    r = t.exec(argv)
    t.check(r.code == 0, "sign at a terminal, the message from a pipe: " + r.text)
    t.expect(0, "Good signature", "verify", "-p", "tty.pub", "-x", "tty.sig", "msg.txt")
    for f in ("t1", "t2", "t3"):
        t.write(f, "the file %s\n" % f)
    code, shown, report = t.pty(["expect:Passphrase for tty.key: ", "send:typed secret\\n"],
                                "sign", "-k", "tty.key", "t1", "t2", "t3")
    t.check(code == 0 and shown.count("Passphrase") == 1, "sign t1 t2 t3 at a terminal: %r" % shown)
    r = t.expect(0, "Good signature", "verify", "-p", "tty.pub", "t1", "t2", "t3")
    t.check(r.out.count("Good signature") == 3, "verify t1 t2 t3: " + r.out)
    code, shown, report = t.pty(["expect:new key tty2.key: ", "send:\\n"], "keygen", "-o", "tty2")
    t.check(code == 2 and "empty passphrase: no key written" in shown, "an empty typed passphrase: %r" % shown)
    t.check(not os.path.exists(t.path("tty2.key")), "tty2 written")
    code, shown, report = t.pty(["expect:Passphrase for tty.key: ", "send:half\\x03"],
                                "sign", "-k", "tty.key", "-o", "tty-int.sig", "msg.txt")
    t.check(code == 130 and "echo on" in report and not os.path.exists(t.path("tty-int.sig")),
            "Ctrl-C at the prompt: %d %r" % (code, report))
    # The prompt shows a hostile name escaped.
    hostile = "evil\x1b[2J\x1b[Hname"
    code, shown, report = t.pty(["expect:Passphrase for the new key evil\\\\x1b[2J\\\\x1b[Hname.key: ",
                                 "send:typed secret\\n", "expect:again: ", "send:typed secret\\n"],
                                "keygen", "-o", hostile)
    t.check(code == 0 and "\x1b" not in shown, "keygen -o a hostile name at a terminal: %r" % shown)
    no_leftovers(t, "passphrases at a terminal")


@case("passphrase.after-checks")
def passphrase_after_checks(t):
    """A missing input, an output that cannot be written, that exists, that
    is an input or a terminal taking binary bytes: an error at once, before
    any prompt."""
    carl(t)
    t.run("keygen", "-q", "--no-passphrase", "-o", "dora")
    t.write("carl.sig", "in the way\n")
    t.run("sign", "-q", "-k", "dora.key", "msg.txt")
    rows = [
        ("kelvaris: missing.pdf: cannot open: No such file or directory", "sign -k carl.key missing.pdf"),
        ("kelvaris: no-such-dir/x.sig: cannot create: No such file or directory", "sign -k carl.key -o no-such-dir/x.sig msg.txt"),
        ("kelvaris: msg.txt/x.sig: cannot create: Not a directory", "sign -k carl.key -o msg.txt/x.sig msg.txt"),
        ("kelvaris: carl.key: is an input (the secret key)", "sign --force -k carl.key -o carl.key msg.txt"),
        ("kelvaris: carl.sig: already exists", "sign -k carl.key -o carl.sig msg.txt"),
        ("kelvaris: no-such-dir/x.pub: cannot create: No such file or directory", "pubkey -k carl.key -o no-such-dir/x.pub"),
        ("kelvaris: standard output is a terminal, and the output is binary: a binary signature is not written "
         "there; leave out --binary for PEM text, or give -o FILE", "sign --binary -k carl.key -o - msg.txt"),
        ("kelvaris: missing.pdf: cannot open: No such file or directory", "sign -k carl.key msg.txt missing.pdf"),
        ("kelvaris: msg.txt.sig: already exists", "sign -k carl.key changed.txt msg.txt"),
        ("kelvaris: standard output is a terminal, and the output is binary: a raw key is not written there; "
         "leave out --raw for PEM text, or give -o FILE", "pubkey --raw -k carl.key"),
    ]
    for message, command in rows:
        code, shown, report = t.pty([], *command.split(), timeout=20)
        t.check(code == 2 and message in shown and "Passphrase" not in shown,
                "kelvaris %s at a terminal: %d %r" % (command, code, shown))
    code, shown, report = t.pty([], "sign", "-k", "dora.key", "-o", "-", "msg.txt")
    t.check(code == 0 and "-----BEGIN KELVARIS FILE SIGNATURE-----" in shown, "sign -o - at a terminal: %r" % shown)
    code, shown, report = t.pty([], "pubkey", "-k", "dora.key")
    t.check(code == 0 and "-----BEGIN PUBLIC KEY-----" in shown, "pubkey at a terminal: %r" % shown)
    no_leftovers(t, "passphrases after the checks")


@case("keys.damaged")
def keys_damaged(t):
    """Unencrypted PKCS#8: damage to the secret seed, the public seed or the
    root is found; damage to the structure before the key is refused or
    leaves the key as it was."""
    t.write("msg.txt", "a message\n")
    t.run("keygen", "-q", "--no-passphrase", "-o", "dora")
    der = int(pem(t, "length", "dora.key").out)
    key_at = der - 64
    for offset in range(der):
        pem(t, "flip", "dora.key", str(offset), "damaged.key")
        k = offset - key_at
        r = t.run("sign", "-q", "-k", "damaged.key", "-o", "damaged.sig", "msg.txt")
        if k < 0:
            if r.code == 0:
                v = t.run("verify", "-q", "-p", "dora.pub", "-x", "damaged.sig", "msg.txt")
                t.check(v.code == 0, "DER byte %d: a damaged key signs" % offset)
        elif k < 16 or k >= 32:
            t.check(r.code == 2 and "damaged.key: damaged secret key" in r.err,
                    "damage to byte %d of the key: %d %s" % (k, r.code, r.err))
        if os.path.exists(t.path("damaged.sig")):
            os.remove(t.path("damaged.sig"))


@case("openssl.interop")
def openssl_interop(t):
    """The tool's files in openssl with the provider, and openssl's in the
    tool."""
    fp = carl(t)
    t.run("keygen", "-q", "--no-passphrase", "-o", "dora")
    need("openssl", "openssl")
    r = t.exec(["openssl", "asn1parse", "-in", "carl.key"])
    for item in (":PBES2", ":scrypt", "INTEGER           :4000", "INTEGER           :08",
                 "INTEGER           :20", ":aes-256-cbc"):
        t.check(item in r.out, "carl.key has no %r" % item)
    r = openssl(t, "pkey", "-in", "carl.key", "-passin", "file:pass.txt", "-pubout", "-out", "ossl-carl.pub")
    t.check(r.code == 0 and t.read("ossl-carl.pub") == t.read("carl.pub"), "openssl pkey -in carl.key: " + r.text)
    t.check(openssl(t, "pkey", "-in", "carl.key", "-passin", "file:wrong.txt", "-noout").code != 0,
            "openssl read carl.key with a wrong passphrase")
    t.check(openssl(t, "pkey", "-in", "dora.key", "-noout").code == 0, "openssl pkey -in dora.key")
    # The signature inside a signature file is the scheme's over the header
    # and the file's SHA-512, and not over the file.
    t.run("sign", "-q", "--binary", "-k", "carl.key", "--passphrase-file", "pass.txt", "-o", "carl.bin", "msg.txt")
    b = t.read("carl.bin")
    n = b[15]
    end = 50 + n + int.from_bytes(b[48 + n:50 + n], "big")
    t.write("carl.message", b[:end] + hashlib.sha512(t.read("msg.txt")).digest())
    t.write("carl.inner", b[end:])
    r = openssl(t, "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", "carl.pub", "-in", "carl.message",
                "-sigfile", "carl.inner")
    t.check(r.code == 0, "openssl pkeyutl -verify over header || SHA-512: " + r.text)
    for f in ("msg.txt", "changed.txt"):
        r = openssl(t, "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", "carl.pub", "-in", f,
                    "-sigfile", "carl.inner")
        t.check(r.code != 0, "openssl took the inner signature for a raw signature of " + f)
    t.expect(2, "kelvaris: carl.inner: not a KELVARIS signature file: neither a file signature nor a raw "
             "signature of the earlier format of msg.txt", "verify", "-p", "carl.pub", "-x", "carl.inner", "msg.txt")
    t.expect(1, "BAD signature: carl.inner is not a signature of msg.txt", "verify", "--legacy", "-p",
             "carl.pub", "-x", "carl.inner", "msg.txt")
    der = openssl(t, "pkey", "-pubin", "-in", "carl.pub", "-outform", "DER").stdout
    t.check("SHA256:" + base64.b64encode(hashlib.sha256(der).digest()).decode().rstrip("=") == fp,
            "the fingerprint by openssl")
    # openssl's key files: unencrypted, PBKDF2 with AES-256, scrypt.
    openssl(t, "genpkey", "-algorithm", "KELVARIS", "-out", "o.key")
    openssl(t, "pkey", "-in", "o.key", "-pubout", "-out", "o.pub")
    openssl(t, "pkey", "-in", "o.key", "-aes256", "-passout", "file:pass.txt", "-out", "o-aes.key")
    openssl(t, "pkcs8", "-topk8", "-scrypt", "-in", "o.key", "-passout", "file:pass.txt", "-out", "o-scrypt.key")
    ofp = t.run("fingerprint", "o.pub").out.strip()
    for k in ("o.key", "o-aes.key", "o-scrypt.key"):
        t.expect(0, ofp, "fingerprint", "--passphrase-file", "pass.txt", k)
        t.expect(0, "Wrote signature", "sign", "-f", "-k", k, "--passphrase-file", "pass.txt", "-o", "o.sig", "msg.txt")
        t.expect(0, "Good signature by " + ofp, "verify", "-p", "o.pub", "-x", "o.sig", "msg.txt")
    for k in ("o-aes.key", "o-scrypt.key"):
        t.expect(2, k + ": wrong passphrase or damaged key", "sign", "-f", "-k", k, "--passphrase-file",
                 "wrong.txt", "-o", "o.sig", "msg.txt")
    r = t.expect(0, "-----BEGIN PUBLIC KEY-----", "pubkey", "-k", "o.key")
    t.check(r.stdout == t.read("o.pub"), "pubkey -k o.key differs from openssl's o.pub")
    if openssl(t, "genpkey", "-algorithm", "ED25519", "-out", "ed.key").code == 0:
        openssl(t, "pkey", "-in", "ed.key", "-pubout", "-out", "ed.pub")
        t.run("sign", "-q", "-k", "carl.key", "--passphrase-file", "pass.txt", "-o", "carl.sig", "msg.txt")
        t.expect(2, "ed.key: not a KELVARIS key: it is a key of another algorithm (ED25519)", "sign", "-k",
                 "ed.key", "-o", "x.sig", "msg.txt")
        t.expect(2, "ed.pub: not a KELVARIS key: it is a key of another algorithm (ED25519)", "verify", "-p",
                 "ed.pub", "-x", "carl.sig", "msg.txt")
    # A certificate's signature is a raw signature of its TBSCertificate:
    # never a file signature.
    r = openssl(t, "req", "-x509", "-new", "-key", "o.key", "-subj", "/CN=A KELVARIS test", "-days", "1",
                "-outform", "DER", "-out", "cert.der")
    if r.code == 0:
        der = t.read("cert.der")

        def item(at):
            n = der[at + 1]
            if n < 0x80:
                return at + 2, at + 2 + n
            k = n & 0x7F
            return at + 2 + k, at + 2 + k + int.from_bytes(der[at + 2:at + 2 + k], "big")

        body, _ = item(0)
        _, tbs_end = item(body)
        _, alg_end = item(tbs_end)
        bits, bits_end = item(alg_end)
        t.write("tbs.der", der[body:tbs_end])
        t.write("cert.sig", der[bits + 1:bits_end])
        t.check(len(t.read("cert.sig")) == 17088, "the certificate's signature size")
        t.expect(2, "kelvaris: cert.sig: a raw signature of the earlier format (of tbs.der by the key in o.pub), "
                 "which carries no namespace: it cannot be checked as a file signature; --legacy", "verify",
                 "-p", "o.pub", "-x", "cert.sig", "tbs.der")
        t.expect(0, "Good legacy signature by %s on tbs.der" % ofp, "verify", "--legacy", "-p", "o.pub",
                 "-x", "cert.sig", "tbs.der")
    else:
        t.check(False, "openssl req -x509 with o.key: " + r.text)
    # The encrypted key damaged in every other byte of its DER (as p = 1, so
    # that the decryptions take seconds): refused, or the key exactly as it
    # was.
    carl_text = openssl(t, "pkey", "-in", "carl.key", "-passin", "file:pass.txt", "-text", "-noout").out
    pem(t, "rekey", "carl.key", "pass.txt", "1", "carl-p1.key")
    length = int(pem(t, "length", "carl-p1.key").out)
    for offset in range(0, length, 2):
        pem(t, "flip", "carl-p1.key", str(offset), "damaged.key")
        r = t.run("fingerprint", "--passphrase-file", "pass.txt", "damaged.key")
        if r.code == 0:
            got = openssl(t, "pkey", "-in", "damaged.key", "-passin", "file:pass.txt", "-text", "-noout").out
            t.check(got == carl_text, "DER byte %d of carl.key damaged: another key is taken" % offset)
        else:
            t.check(any(m in r.err for m in ("damaged.key: wrong passphrase or damaged key",
                                             "damaged.key: damaged secret key", "damaged.key: cannot decrypt the key",
                                             "damaged.key: not a KELVARIS")),
                    "DER byte %d of carl.key damaged: %s" % (offset, r.err))
