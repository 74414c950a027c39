"""Cases of the command line itself: option spellings as getopt_long reads
them, usage errors with a pointer to the help, -q, --version, and names
shown escaped in every message (cli_names.py)."""

import os
import re
import sys

from cli_harness import HERE, case


def silent(t, *args):
    r = t.run(*args)
    t.check(r.code == 0 and not r.stdout and not r.stderr,
            "kelvaris %s: exit %d, not silent: %s" % (" ".join(args), r.code, r.text))


@case("options.spellings")
def options_spellings(t):
    t.run("keygen", "-q", "--raw", "-o", "alice")
    t.write("msg.txt", "a message\n")
    t.write("-q", "a file named -q\n")
    for file, command in (("msg.txt", "sign -qfk alice.key -o g.sig msg.txt"),
                          ("msg.txt", "sign -qf -kalice.key -og.sig msg.txt"),
                          ("msg.txt", "sign -fqog.sig -k alice.key msg.txt"),
                          ("msg.txt", "sign --key=alice.key --output=g.sig --force --quiet msg.txt"),
                          ("msg.txt", "sign --ke alice.key --out=g.sig --fo --qu msg.txt"),
                          ("msg.txt", "sign msg.txt -k alice.key -o g.sig -qf"),
                          ("-q", "sign -qf -k alice.key -o g.sig -- -q")):
        if os.path.exists(t.path("g.sig")):
            os.remove(t.path("g.sig"))
        silent(t, *command.split())
        r = t.run("verify", "-q", "-p", "alice.pub", "-x", "g.sig", "--", file)
        t.check(r.code == 0, "%s: g.sig is not a signature of %s: %s" % (command, file, r.text))
    silent(t, "sign", "-qfk", "alice.key", "-o", "g.sig", "msg.txt")
    silent(t, "verify", "-qp", "alice.pub", "-xg.sig", "msg.txt")
    silent(t, "keygen", "-qfo", "grp", "--no-passphrase")
    for message, command in (("unknown option '-z'", "sign -qz -k alice.key msg.txt"),
                             ("option '--force' takes no value", "sign --force=yes -k alice.key msg.txt"),
                             ("option '--help' takes no value", "sign --help=yes"),
                             ("option '-k' needs a value", "sign msg.txt -k"),
                             ("option '--key' needs a value", "sign msg.txt --key"),
                             ("option '-o' given twice", "sign -o a.sig -o b.sig -k alice.key msg.txt"),
                             ("option '--output' needs a non-empty value", "sign --output= -k alice.key msg.txt"),
                             ("ambiguous option '--n' (--new-passphrase-file, --no-passphrase)", "passwd --n x"),
                             ("unexpected argument 'extra'", "keygen -qo grp2 --no-passphrase extra")):
        r = t.expect(2, "kelvaris: " + message, *command.split())
        t.check("Try 'kelvaris " in r.err, "kelvaris %s: no pointer to the help" % command)


@case("usage.errors")
def usage_errors(t):
    t.run("keygen", "-q", "--raw", "-o", "alice")
    t.write("msg.txt", "a message\n")
    t.run("sign", "-q", "-k", "alice.key", "msg.txt")
    for message, args in (("missing -o NAME", ["keygen"]),
                          ("missing -k NAME.key", ["sign", "msg.txt"]),
                          ("missing FILE to sign", ["sign", "-k", "alice.key"]),
                          ("missing -p NAME.pub", ["verify", "msg.txt"]),
                          ("give -o SIG when signing standard input", ["sign", "-k", "alice.key", "-"]),
                          ("only one input", ["verify", "-p", "-", "-x", "msg.txt.sig", "-"]),
                          ("only one input", ["verify", "-p", "alice.pub", "-x", "-", "-"]),
                          ("only one input", ["sign", "-k", "-", "-o", "x.sig", "-"]),
                          ("unknown option '--bogus'", ["sign", "--bogus", "-k", "alice.key", "msg.txt"]),
                          ("unknown command 'frobnicate'", ["frobnicate"]),
                          ("missing key FILE", ["fingerprint"]),
                          ("missing -k NAME.key", ["pubkey"]),
                          ("missing -k NAME.key", ["passwd"]),
                          ("unknown option '--armor'", ["verify", "--armor", "-p", "alice.pub", "msg.txt"]),
                          ("no help on 'nothing'", ["help", "nothing"]),
                          ("--version takes no arguments", ["--version", "sign"])):
        t.expect(2, message, *args)
    t.expect(0, "Usage: kelvaris COMMAND", "--help")
    t.expect(0, "Commands:", "help")
    for command in ("keygen", "sign", "verify", "pubkey", "fingerprint", "passwd"):
        t.expect(0, "Usage: kelvaris " + command, command, "--help")


@case("quiet-and-version")
def quiet_and_version(t):
    t.write("msg.txt", "a message\n")
    t.run("keygen", "-q", "--raw", "-o", "alice")
    silent(t, "keygen", "--no-passphrase", "-q", "-o", "quiet")
    silent(t, "sign", "--quiet", "-k", "quiet.key", "-o", "quiet.sig", "msg.txt")
    silent(t, "verify", "-q", "-p", "quiet.pub", "-x", "quiet.sig", "msg.txt")
    t.expect(1, "BAD signature", "verify", "-q", "-p", "alice.pub", "-x", "quiet.sig", "msg.txt")
    t.expect(2, "quiet.key: already exists", "keygen", "--no-passphrase", "-q", "-o", "quiet")
    t.expect(2, "missing.key: cannot open", "sign", "-q", "-k", "missing.key", "msg.txt")
    os.chmod(t.path("quiet.key"), 0o644)
    t.expect(0, "warning: quiet.key can be read by other users", "sign", "-q", "--force", "-k",
             "quiet.key", "-o", "quiet.sig", "msg.txt")
    with open(os.path.join(HERE, "..", "CMakeLists.txt")) as f:
        version = re.search(r"project\(kelvaris VERSION ([0-9.]+)", f.read()).group(1)
    r = t.expect(0, "kelvaris " + version, "--version")
    lines = r.out.rstrip("\n").split("\n")
    t.check(len(lines) == 2 and lines[0] == "kelvaris " + version, "--version printed: " + r.out)
    # The second line names the hashing backend and the CPU features found.
    t.check(len(lines) == 2 and re.fullmatch(
        r"hashing backend: (portable|aesni|vaes|vaes512|armv8aes) \(CPU features: [a-z0-9. ]*\)",
        lines[1]) is not None, "--version printed: " + r.out)
    r = t.expect(0, "hashing backend: portable (", "--version", env={"KELVARIS_HARAKA": "portable"})


@case("names.hostile")
def names_hostile(t):
    """The table of hostile names is cli_names.py's."""
    r = t.exec([sys.executable, os.path.join(HERE, "cli_names.py"), t.tool])
    print(r.out.splitlines()[-1] if r.out else r.err)
    t.check(r.code == 0, "hostile names: " + "\n".join(l for l in r.out.splitlines() if not l.startswith("ok")))
