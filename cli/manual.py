#!/usr/bin/env python3
"""The one source of the tools' texts: the manual page cli/kelvaris.1.in.

From it come, at build time, the help of every command, `kelvaris --help`,
the short usage of `kelvaris` alone, the help of kelvaris-git and the
options every command takes (their names, and which take a value); and the
option tables and the examples of docs/cli.md, kept in the page between
markers that this script writes and checks.

Usage: manual.py header MANUAL OUT.inc       the C++ text of the help
       manual.py docs MANUAL CLI.md --check  exit 1 (with a diff) if CLI.md
                                             differs from what it would be
       manual.py docs MANUAL CLI.md --write  rewrite the generated parts

The manual page keeps to a subset of man(7): .TH .SH .SS .PP .TP .B .I .BR
.IR .RB .RI .BI .IB .br .nf .fi .RS .RE and comments; the escapes \\f[BIRP]
\\- \\e \\(dq \\& . Its layout carries meaning here:
  - SYNOPSIS: one group a program or command, separated by .br;
  - COMMANDS: a .TP list "COMMAND ARGUMENTS" / summary, then one .SS a
    command: its description, then its options (.TP items whose tag starts
    with a dash), then anything else (shown after the options);
  - OPTIONS OF EVERY COMMAND: .TP items every command has (a command's own
    item of the same name takes their place);
  - GIT SIGNING: the help of kelvaris-git;
  - EXIT STATUS: a .TP list; EXAMPLES: one .nf block.
"""

import difflib
import os
import re
import sys
import textwrap

WIDTH = 78
TAG_COLUMN = 28

# --- reading the roff -----------------------------------------------------------

ESCAPES = [("\\-", "-"), ("\\(dq", '"'), ("\\&", ""), ("\\e", "\\")]


def runs_of(text, font="R"):
    """[(font, text)] of a text line with \\f escapes."""
    out = []
    for i, part in enumerate(re.split(r"\\f([BIRP])", text)):
        if i % 2:
            font = "R" if part == "P" else part
            continue
        for a, b in ESCAPES:
            part = part.replace(a, b)
        if part:
            out.append((font, part))
    return out


def macro_args(rest):
    """The arguments of a macro line, with "quoted" ones kept whole."""
    return [m.group(1) if m.group(1) is not None else m.group(2)
            for m in re.finditer(r'"((?:[^"]|"")*)"|(\S+)', rest)]


FONT_MACROS = {"B": "B", "I": "I", "BR": "BR", "IR": "IR", "RB": "RB", "RI": "RI", "BI": "BI",
               "IB": "IB"}


def line_runs(line):
    """(runs, joins) of one input line: a font macro or text."""
    if line.startswith("."):
        name, _, rest = line[1:].partition(" ")
        fonts = FONT_MACROS[name]
        args = macro_args(rest)
        if len(fonts) == 1:
            return runs_of(" ".join(args), fonts)
        runs = []
        for i, a in enumerate(args):
            runs += runs_of(a, fonts[i % 2])
        return runs
    return runs_of(line)


class Block:
    def __init__(self, kind, runs=None, tag=None, lines=None, indent=0):
        self.kind = kind        # "p", "tp" or "pre"
        self.runs = runs or []  # the text (of "tp": its body)
        self.tag = tag or []    # runs of a "tp"'s tag
        self.lines = lines or []  # of "pre": [runs] a line
        self.indent = indent


def join_runs(a, b):
    """Runs of two input lines: a space between them, as roff fills."""
    if a and b:
        return a + [("R", " ")] + b
    return a + b


def parse(roff):
    """{section: {"": [blocks], subsection: [blocks]}} in order."""
    sections = {}
    current = None
    sub = ""
    blocks = None
    pending_tag = False
    block = None
    verbatim = None
    indent = 0

    def new_block(kind, **kw):
        nonlocal block
        block = Block(kind, indent=indent, **kw)
        blocks.append(block)

    for line in roff.split("\n"):
        if line.startswith('.\\"') or line.startswith(".TH"):
            continue
        if verbatim is not None:
            if line == ".fi":
                new_block("pre", lines=verbatim)
                verbatim = None
                block = None
            else:
                verbatim.append(line_runs(line) if line.startswith(".") and not line.startswith(".\\")
                                else runs_of(line))
            continue
        if line.startswith(".SH"):
            current = " ".join(macro_args(line[3:]))
            sections[current] = {"": []}
            sub, blocks, block = "", sections[current][""], None
            continue
        if line.startswith(".SS"):
            sub = " ".join(macro_args(line[3:]))
            sections[current][sub] = []
            blocks, block = sections[current][sub], None
            continue
        if line == ".PP":
            block = None
            continue
        if line == ".TP":
            pending_tag = True
            block = None
            continue
        if line == ".nf":
            verbatim = []
            continue
        if line == ".RS":
            indent += 1
            block = None
            continue
        if line == ".RE":
            indent -= 1
            block = None
            continue
        if line == ".br":
            if block is not None:
                block.runs.append(("R", "\n"))
            continue
        if line.startswith(".") and line[1:].split(" ")[0] not in FONT_MACROS:
            raise SystemExit("manual.py: unsupported macro: " + line)
        runs = line_runs(line)
        if pending_tag:
            new_block("tp", tag=runs)
            pending_tag = False
            continue
        if block is None:
            new_block("p")
        block.runs = join_runs(block.runs, runs)
    return sections


# --- plain text ---------------------------------------------------------------------

def plain(runs):
    return "".join(t for _, t in runs)


def fill(text, width=WIDTH, first="", rest=""):
    out = []
    for part in text.split("\n"):
        out += textwrap.wrap(part, width=width, initial_indent=first if not out else rest,
                             subsequent_indent=rest, break_long_words=False,
                             break_on_hyphens=False) or [first.rstrip()]
    return "\n".join(out)


def option_line(tag, body, column=TAG_COLUMN):
    """An item as help shows it: "  -k, --key NAME.key   body", the body
    in a column of its own (after the tag when the tag is too long)."""
    tag = plain(tag)
    if tag.startswith("--"):
        tag = "    " + tag
    head = "  " + tag
    first = head.ljust(column) if len(head) + 2 <= column else head + "  "
    return fill(plain(body), first=first, rest=" " * column)


def render(blocks, width=WIDTH, indent=""):
    out = []
    for b in blocks:
        pad = indent + "  " * b.indent
        if b.kind == "p":
            out.append(fill(plain(b.runs), width=width, first=pad, rest=pad))
        elif b.kind == "pre":
            out.append("\n".join(pad + "  " + plain(l) for l in b.lines))
        else:
            out.append(fill(plain(b.tag), first=pad, rest=pad) + "\n" +
                       fill(plain(b.runs), first=pad + "    ", rest=pad + "    "))
    return "\n\n".join(out)


def is_option(block):
    return block.kind == "tp" and plain(block.tag).startswith("-")


def option_names(tag):
    """(short, long, takes a value) of an option's tag "-k, --key NAME"."""
    m = re.match(r"(?:-([A-Za-z]), )?--([a-z][a-z-]*)( \S.*)?$", plain(tag))
    if not m:
        raise SystemExit("manual.py: not an option's tag: %r" % plain(tag))
    return m.group(1) or "", m.group(2), m.group(3) is not None


class Manual:
    def __init__(self, roff):
        self.sections = parse(roff)
        self.synopsis = {}
        group = []
        for b in self.sections["SYNOPSIS"][""]:
            for part in plain(b.runs).split("\n"):
                part = part.strip()
                if part:
                    group.append(part)
        for g in group:
            words = g.split()
            name = words[1] if words[0] == "kelvaris" and len(words) > 1 else words[0]
            self.synopsis.setdefault(name, []).append(g)
        commands = self.sections["COMMANDS"]
        self.summary = [b for b in commands[""] if b.kind == "tp"]
        self.intro = [b for b in commands[""] if b.kind != "tp"]
        self.commands = [plain(b.tag).split()[0] for b in self.summary]
        self.command_blocks = {k: v for k, v in commands.items() if k}
        self.common = [b for b in self.sections["OPTIONS OF EVERY COMMAND"][""] if is_option(b)]

    def options(self, command):
        """The option blocks of a command, its own then the common ones."""
        own = [b for b in self.command_blocks.get(command, []) if is_option(b)]
        names = {option_names(b.tag)[1] for b in own}
        return own + [b for b in self.common if option_names(b.tag)[1] not in names]

    def usage(self, command):
        out = []
        for n, text in enumerate(self.synopsis[command]):
            lead = "Usage: " if n == 0 else "       "
            words = text.split(" ")
            prefix = " ".join(words[:2]) if words[0] == "kelvaris" else words[0]
            # No line break inside [...]: a no-break space there while filling.
            text = re.sub(r"\[[^\]]*\]", lambda m: m.group(0).replace(" ", "\u00a0"), text)
            out.append(fill(text, first=lead, rest=" " * (len(lead) + len(prefix) + 1))
                       .replace("\u00a0", " "))
        return "\n".join(out)

    def command_help(self, command):
        blocks = self.command_blocks[command]
        description = []
        after = []
        seen_option = False
        for b in blocks:
            if is_option(b):
                seen_option = True
            elif seen_option:
                after.append(b)
            else:
                description.append(b)
        parts = [self.usage(command), render(description),
                 "Options:\n" + "\n".join(option_line(b.tag, b.runs) for b in self.options(command))]
        if after:
            parts.append(render(after))
        return "\n\n".join(p for p in parts if p) + "\n"

    def main_help(self):
        name = plain(self.sections["NAME"][""][0].runs).split(" - ", 1)[1]
        commands = "\n".join(option_line(b.tag, b.runs, 37) for b in self.summary)
        exits = "\n".join(fill(plain(b.runs), first="  %s  " % plain(b.tag), rest="     ")
                          for b in self.sections["EXIT STATUS"][""] if b.kind == "tp")
        environment = "\n".join(option_line(b.tag, b.runs)
                                for b in self.sections["ENVIRONMENT"][""] if b.kind == "tp")
        return ("Usage: kelvaris COMMAND [OPTIONS] [ARGUMENTS]\n\n" + name[0].upper() + name[1:] +
                ".\n\nCommands:\n" + commands + "\n\n" + render(self.intro) +
                "\n\nEnvironment:\n" + environment + "\n\nExit status:\n" + exits + "\n")

    def short_usage(self):
        return ("Usage: kelvaris COMMAND [OPTIONS] [ARGUMENTS]\nCommands: " +
                ", ".join(self.commands) +
                ".\nTry 'kelvaris --help' for more, 'kelvaris COMMAND --help' for a command.\n")

    def git_help(self):
        return self.usage("kelvaris-git") + "\n\n" + render(self.sections["GIT SIGNING"][""]) + "\n"


# --- the C++ text ---------------------------------------------------------------------

def cxx_string(text):
    delimiter = "HELP"
    assert ")" + delimiter + '"' not in text
    return 'R"' + delimiter + "(" + text + ")" + delimiter + '"'


def header(manual):
    out = ["// Generated by cli/manual.py from cli/kelvaris.1.in: do not edit.",
           "#pragma once", "", "#include <string_view>", "",
           "namespace kelvaris::cli::manual {", "",
           "struct option_text {",
           "    char short_name;        // '\\0' for none",
           "    const char *long_name;  // without \"--\"",
           "    bool takes_value;",
           "};", ""]
    out.append("inline constexpr std::string_view main_help = " + cxx_string(manual.main_help()) + ";")
    out.append("inline constexpr std::string_view short_usage = " + cxx_string(manual.short_usage()) + ";")
    out.append("inline constexpr std::string_view git_help = " + cxx_string(manual.git_help()) + ";")
    out.append("")
    for c in manual.commands:
        if c == "help":
            continue
        ident = c.replace("-", "_")
        out.append("inline constexpr std::string_view help_%s = %s;" % (ident, cxx_string(manual.command_help(c))))
        opts = []
        for b in manual.options(c):
            short, long, value = option_names(b.tag)
            if long == "help":
                continue
            opts.append("    {%s, \"%s\", %s}," % ("'%s'" % short if short else "'\\0'", long,
                                                    "true" if value else "false"))
        out.append("inline constexpr option_text options_%s[] = {\n%s\n};" % (ident, "\n".join(opts)))
        out.append("")
    out.append("}  // namespace kelvaris::cli::manual")
    return "\n".join(out) + "\n"


# --- the docs page ------------------------------------------------------------------

BEGIN = "<!-- generated from cli/kelvaris.1.in by cli/manual.py (%s): do not edit -->"
END = "<!-- end of the generated text -->"


def markdown(runs):
    out = []
    for font, text in runs:
        if font == "B" and text.strip():
            lead = text[:len(text) - len(text.lstrip())]
            trail = text[len(text.rstrip()):]
            out.append(lead + "`" + text.strip() + "`" + trail)
        else:
            out.append(text.replace("|", "\\|").replace("*", "\\*").replace("_", "\\_"))
    return re.sub(r"`\s*`", "", "".join(out)).replace("\n", " ")


def options_table(manual, command):
    rows = ["| option | what it does |", "| --- | --- |"]
    for b in manual.options(command):
        short, long, value = option_names(b.tag)
        tag = plain(b.tag)
        rows.append("| `%s` | %s |" % (tag, markdown(b.runs).strip()))
    return "\n".join(rows)


def docs_regions(manual):
    regions = {}
    for c in manual.commands:
        if c != "help":
            regions["options of " + c] = "`%s`\n\n%s" % ("`  \n`".join(manual.synopsis[c]),
                                                          options_table(manual, c))
    examples = [b for b in manual.sections["EXAMPLES"][""] if b.kind == "pre"]
    regions["examples"] = "```sh\n" + "\n".join(plain(l) for l in examples[0].lines) + "\n```"
    regions["exit status"] = "\n".join("- `%s`: %s" % (plain(b.tag), markdown(b.runs).strip())
                                       for b in manual.sections["EXIT STATUS"][""] if b.kind == "tp")
    regions["environment"] = "\n".join("- `%s`: %s" % (plain(b.tag), markdown(b.runs).strip())
                                       for b in manual.sections["ENVIRONMENT"][""] if b.kind == "tp")
    return regions


def docs(manual, page):
    """The page with every generated region rewritten; fails on a region
    the manual does not have or one the page lacks."""
    regions = docs_regions(manual)
    found = set()
    out = []
    lines = page.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"<!-- generated from cli/kelvaris\.1\.in by cli/manual\.py \((.*)\): do not edit -->$",
                     lines[i])
        if not m:
            out.append(lines[i])
            i += 1
            continue
        name = m.group(1)
        if name not in regions:
            raise SystemExit("manual.py: docs page: no region %r in the manual" % name)
        found.add(name)
        j = i + 1
        while j < len(lines) and lines[j] != END:
            j += 1
        if j == len(lines):
            raise SystemExit("manual.py: docs page: region %r has no end marker" % name)
        out += [lines[i], regions[name], END]
        i = j + 1
    missing = sorted(set(regions) - found)
    if missing:
        raise SystemExit("manual.py: docs page: no generated region for: " + ", ".join(missing) +
                         " (add a line " + BEGIN % missing[0] + " and " + END + ")")
    return "\n".join(out)


def main(argv):
    if len(argv) >= 3 and argv[0] == "header":
        manual = Manual(open(argv[1], encoding="utf-8").read())
        text = header(manual)
        try:
            if open(argv[2], encoding="utf-8").read() == text:
                return 0
        except OSError:
            pass
        os.makedirs(os.path.dirname(os.path.abspath(argv[2])), exist_ok=True)
        with open(argv[2], "w", encoding="utf-8") as f:
            f.write(text)
        return 0
    if len(argv) == 4 and argv[0] == "docs" and argv[3] in ("--check", "--write"):
        manual = Manual(open(argv[1], encoding="utf-8").read())
        page = open(argv[2], encoding="utf-8").read()
        new = docs(manual, page)
        if argv[3] == "--write":
            if new != page:
                with open(argv[2], "w", encoding="utf-8") as f:
                    f.write(new)
            return 0
        if new != page:
            sys.stdout.writelines(difflib.unified_diff(page.splitlines(True), new.splitlines(True),
                                                       argv[2], argv[2] + " (from the manual)"))
            print("%s: the generated text differs from the manual page's; run cli/manual.py docs "
                  "%s %s --write" % (argv[2], argv[1], argv[2]))
            return 1
        print("%s: every generated part is the manual page's" % argv[2])
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
