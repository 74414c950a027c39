#!/usr/bin/env python3
"""No name reaches the terminal as it is when it could control the terminal,
hide text or reorder it: a table of hostile names, each used by the
command-line tool as the file to sign and verify (good verdicts with the
default trusted comment, which holds the name; bad verdicts: another key,
another namespace, a changed file, a signature of the earlier format with
and without --legacy), as an output that exists, as a missing input, as a
key pair's name, as a secret key readable by others, as a public key that
is not one, and as an unknown option, in a UTF-8 locale and in the C
locale.

Every message must show the name escaped exactly as the table says; beyond
that, no output may hold a control character (but the newline ending a
line), DEL, a C1 control, a format character (bidirectional controls,
zero-width characters), a separator other than the ASCII space, a private-use
character, a noncharacter or invalid UTF-8; in the C locale, nothing outside
ASCII. Names that are not hostile (accents, CJK, emoji) are shown as they are
in the UTF-8 locale.

Usage: cli_names.py KELVARIS
Prints one line per name and the count of messages that showed a name raw;
exits 1 if any check failed.
"""
import os
import subprocess
import sys
import tempfile
import unicodedata

# (what, name, shown in a UTF-8 locale, shown in the C locale: None = the same)
NAMES = [
    ("ESC: clear the screen", b"report\x1b[2J\x1b[H.pdf", r"report\x1b[2J\x1b[H.pdf", None),
    ("ESC: hide the rest (conceal)", b"x\x1b[8mhidden", r"x\x1b[8mhidden", None),
    ("ESC: OSC title, BEL", b"x\x1b]0;title\x07y", r"x\x1b]0;title\x07y", None),
    ("CR: overwrite the line", b"evil\rGood signature by", r"evil\rGood signature by", None),
    ("newline: a line of its own", b"a\nGood signature on b", r"a\nGood signature on b", None),
    ("tab", b"a\tb", r"a\tb", None),
    ("backspaces", b"BAD\x08\x08\x08Good", r"BAD\x08\x08\x08Good", None),
    ("DEL", b"a\x7fb", r"a\x7fb", None),
    ("C1 CSI, as UTF-8", "a\u009b2Jb".encode(), r"a\u009b2Jb", None),
    ("C1 CSI, a lone byte", b"a\x9b2Jb", r"a\x9b2Jb", None),
    ("C1 NEL", "a\u0085b".encode(), r"a\u0085b", None),
    ("invalid UTF-8", b"a\xff\xfeb", r"a\xff\xfeb", None),
    ("overlong slash", b"a\xc0\xafb", r"a\xc0\xafb", None),
    ("UTF-8 cut short", b"a\xe2\x80", r"a\xe2\x80", None),
    ("an encoded surrogate", b"a\xed\xa0\x80b", r"a\xed\xa0\x80b", None),
    ("beyond U+10FFFF", b"a\xf4\x90\x80\x80b", r"a\xf4\x90\x80\x80b", None),
    ("bidi override U+202E", "report\u202efdp.exe".encode(), r"report\u202efdp.exe", None),
    ("bidi isolate U+2067", "a\u2067b\u2069c".encode(), r"a\u2067b\u2069c", None),
    ("right-to-left mark", "a\u200fb".encode(), r"a\u200fb", None),
    ("Arabic letter mark", "a\u061cb".encode(), r"a\u061cb", None),
    ("zero width space", "a\u200bb".encode(), r"a\u200bb", None),
    ("zero width joiner", "a\u200db".encode(), r"a\u200db", None),
    ("byte order mark", "\ufeffa".encode(), r"\ufeffa", None),
    ("soft hyphen", "a\u00adb".encode(), r"a\u00adb", None),
    ("no-break space", "a\u00a0b".encode(), r"a\u00a0b", None),
    ("ideographic space", "a\u3000b".encode(), r"a\u3000b", None),
    ("line separator", "a\u2028b".encode(), r"a\u2028b", None),
    ("Hangul filler", "a\u3164b".encode(), r"a\u3164b", None),
    ("tag characters", "a\U000e0041\U000e007fb".encode(), r"a\U000e0041\U000e007fb", None),
    ("private use", "a\ue000b".encode(), r"a\ue000b", None),
    ("noncharacter", "a\ufffeb\U0001ffffc".encode(), r"a\ufffeb\U0001ffffc", None),
    ("a backslash that looks like an escape", b"a\\x1bb", r"a\\x1bb", None),
    # Not hostile: shown as they are where the terminal shows UTF-8.
    ("accents", "r\u00e9sum\u00e9.pdf".encode(), "r\u00e9sum\u00e9.pdf", r"r\u00e9sum\u00e9.pdf"),
    ("CJK", "\u5831\u544a.pdf".encode(), "\u5831\u544a.pdf", r"\u5831\u544a.pdf"),
    ("emoji", "\U0001f4c4.pdf".encode(), "\U0001f4c4.pdf", r"\U0001f4c4.pdf"),
    ("combining accent", "e\u0301.txt".encode(), "e\u0301.txt", r"e\u0301.txt"),
    ("spaces and quotes", b"my 'report' \"v2\".pdf", "my 'report' \"v2\".pdf", None),
]

LOCALES = [("C.UTF-8", 2), ("C", 3)]  # (LC_ALL, column of the expected form)


def unsafe_characters(text):
    """Characters of `text` that no message may show raw."""
    bad = []
    for ch in text:
        cp = ord(ch)
        category = unicodedata.category(ch)
        if ch == "\n":
            continue
        if (category in ("Cc", "Cf", "Co", "Cs", "Zl", "Zp")
                or (category == "Zs" and ch != " ")
                or (cp & 0xFFFE) == 0xFFFE or 0xFDD0 <= cp <= 0xFDEF
                or ch in "\u115f\u1160\u3164\uffa0\u034f"):
            bad.append("U+%04X" % cp)
    return bad


class Checker:
    def __init__(self, tool, work):
        self.tool = tool
        self.work = work
        self.failures = 0
        self.messages = 0
        self.raw = 0

    def fail(self, text):
        print("FAIL: " + text)
        self.failures += 1

    def run(self, locale, args, stdin=None):
        env = dict(os.environ, LC_ALL=locale)
        proc = subprocess.run([self.tool.encode()] + args, cwd=self.work, env=env,
                              stdin=subprocess.DEVNULL if stdin is None else stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return proc.returncode, proc.stdout + proc.stderr

    def check(self, what, locale, name, shown, expected_texts, args, code):
        """Runs the tool; checks its exit status, that each expected text
        appears, that the name is not shown raw where it is to be escaped,
        and that the output is safe."""
        got, out = self.run(locale, args)
        self.messages += 1
        label = "%s [%s] %s" % (what, locale, args[0].decode(errors="replace"))
        if got != code:
            self.fail("%s: exit %d, expected %d: %r" % (label, got, code, out))
        if shown.encode() != name and name in out:
            self.fail("%s: the name is shown raw: %r" % (label, out))
            self.raw += 1
        try:
            text = out.decode("utf-8")
        except UnicodeDecodeError:
            self.fail("%s: the output is not UTF-8: %r" % (label, out))
            return
        bad = unsafe_characters(text)
        if bad:
            self.fail("%s: the output holds %s: %r" % (label, ", ".join(bad), out))
        if locale == "C" and any(ord(ch) > 0x7F for ch in text):
            self.fail("%s: the C locale got text outside ASCII: %r" % (label, out))
        for expected in expected_texts:
            if expected not in text:
                self.fail("%s: no %r in %r" % (label, expected, text))


def main(argv):
    if len(argv) != 1:
        sys.exit(__doc__)
    tool = os.path.abspath(argv[0])
    with tempfile.TemporaryDirectory() as work:
        c = Checker(tool, work)

        def path(*parts):
            return os.path.join(work.encode(), *parts)

        for key in (b"alice", b"bob"):
            code, out = c.run("C", [b"keygen", b"--no-passphrase", b"-q", b"-o", key])
            if code != 0:
                sys.exit("keygen failed: %r" % out)

        for what, name, shown_utf8, shown_c in NAMES:
            for locale, column in LOCALES:
                shown = shown_utf8 if column == 2 or shown_c is None else shown_c
                for leftover in os.listdir(work):
                    if leftover not in ("alice.key", "alice.pub", "bob.key", "bob.pub"):
                        os.remove(os.path.join(work, leftover))
                with open(path(name), "wb") as f:
                    f.write(b"a message with a hostile name\n")
                sig = name + b".sig"
                c.check(what, locale, name, shown, ["Wrote signature %s.sig" % shown],
                        [b"sign", b"-k", b"alice.key", name], 0)
                # The default trusted comment holds the name, escaped as in
                # a UTF-8 locale, and is shown as the name is.
                verdict = ["Good signature by SHA256:",
                           " on %s (public key alice.pub, namespace file); trusted comment: time:"
                           % shown, " file:%s\n" % shown]
                c.check(what, locale, name, shown, verdict,
                        [b"verify", b"-p", b"alice.pub", name], 0)
                c.check(what, locale, name, shown, verdict,
                        [b"verify", b"-p", b"alice.pub", b"-x", sig, name], 0)
                c.check(what, locale, name, shown,
                        ["BAD signature: %s.sig is by another key: it names SHA256:" % shown,
                         ", the key in bob.pub is SHA256:"],
                        [b"verify", b"-p", b"bob.pub", name], 1)
                c.check(what, locale, name, shown,
                        ['BAD signature: %s.sig was made for the namespace "file", not "git"'
                         % shown],
                        [b"verify", b"-p", b"alice.pub", b"-n", b"git", name], 1)
                with open(path(name), "ab") as f:
                    f.write(b"changed\n")
                c.check(what, locale, name, shown,
                        ["BAD signature: %s.sig is not a signature of %s by the key in alice.pub"
                         % (shown, shown)],
                        [b"verify", b"-p", b"alice.pub", name], 1)
                with open(path(name + b".raw"), "wb") as f:
                    f.write(bytes(17088))
                c.check(what, locale, name, shown,
                        ["kelvaris: %s.raw: not a KELVARIS signature file: neither a file signature "
                         "nor a raw signature of the earlier format of %s" % (shown, shown)],
                        [b"verify", b"-p", b"alice.pub", b"-x", name + b".raw", name], 2)
                c.check(what, locale, name, shown,
                        ["BAD signature: %s.raw is not a signature of %s by the key in alice.pub"
                         % (shown, shown)],
                        [b"verify", b"--legacy", b"-p", b"alice.pub", b"-x", name + b".raw", name], 1)
                c.check(what, locale, name, shown,
                        ["kelvaris: %s.sig: already exists; use --force" % shown],
                        [b"sign", b"-k", b"alice.key", name], 2)
                c.check(what, locale, name, shown,
                        ["kelvaris: %s.sig: is an input (the file to sign)" % shown],
                        [b"sign", b"-f", b"-k", b"alice.key", b"-o", sig, sig], 2)
                c.check(what, locale, name, shown,
                        ["kelvaris: missing-%s: cannot open: No such file or directory" % shown],
                        [b"sign", b"-k", b"alice.key", b"missing-" + name], 2)
                c.check(what, locale, name, shown,
                        ["kelvaris: %s: not a KELVARIS public key file" % shown],
                        [b"verify", b"-p", name, b"-x", sig, name], 2)
                c.check(what, locale, name, shown,
                        ["Wrote public key %s-key.pub and secret key %s-key.key (not encrypted)"
                         % (shown, shown)],
                        [b"keygen", b"--no-passphrase", b"-o", name + b"-key"], 0)
                os.chmod(path(name + b"-key.key"), 0o644)
                c.check(what, locale, name, shown,
                        ["kelvaris: warning: %s-key.key can be read by other users; "
                         "'chmod 600 %s-key.key' restricts it" % (shown, shown)],
                        [b"sign", b"-q", b"-f", b"-k", name + b"-key.key", name], 0)
                c.check(what, locale, name, shown, ["kelvaris: unknown option '--%s'" % shown],
                        [b"sign", b"--" + name, name], 2)
                c.check(what, locale, name, shown, ["kelvaris: unknown command '%s'" % shown], [name], 2)
            print("ok   %-40s shown as %s" % (what, shown_utf8 if shown_c is None else
                                             "%s (C locale: %s)" % (shown_utf8, shown_c)))

        # A label read from a file is shown escaped like a name.
        with open(path(b"label.sig"), "wb") as f:
            f.write(b"-----BEGIN X\x1b[2J\xe2\x80\xae-----\nAAAA\n-----END X\x1b[2J\xe2\x80\xae-----\n")
        with open(path(b"msg"), "wb") as f:
            f.write(b"m\n")
        for locale, _ in LOCALES:
            c.check("a PEM label", locale, b"X\x1b[2J\xe2\x80\xae", r"X\x1b[2J\xe2\x80\xae",
                    [r'label.sig: not a KELVARIS file signature: its PEM block is "X\x1b[2J\xe2\x80\xae"'],
                    [b"verify", b"-p", b"alice.pub", b"-x", b"label.sig", b"msg"], 2)

        print("%d hostile and ordinary names, %d messages: %d showed a name raw, %d checks failed"
              % (len(NAMES), c.messages, c.raw, c.failures))
        return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
