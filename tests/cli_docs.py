#!/usr/bin/env python3
"""The command-line tool's help texts, its manual page and its docs page
must not drift apart.

The commands come from `kelvaris --help` (its "Commands:" list), each
command's options from the "Options:" list of `kelvaris COMMAND --help`.
Then, for the manual page (kelvaris.1, one `.SS COMMAND` section each) and
the docs page (docs/cli.md, one `### COMMAND` section each under
"## Commands"):
  - every command has its section (`help` is described in the general part);
  - every option of a command, long and short name, appears in its section,
    or, for the options every command has (-q, -h), in the general part;
  - no section names an option its command does not have.
The manual page must also render with groff without a warning (skipped, and
said so, where groff is missing).

Usage: cli_docs.py --cli KELVARIS --man KELVARIS.1 --docs CLI.md
Before it trusts itself, it plants drifts in copies of the texts and checks
that it finds each.
"""

import argparse
import re
import shutil
import subprocess
import sys

OPTION_LINE = re.compile(r"^\s+(?:(-[A-Za-z]), )?(--[a-z][a-z-]*)")
LONG = re.compile(r"(?<![\w-])(--[a-z][a-z-]*)")
SHORT = re.compile(r"(?<![\w-])(-[A-Za-z])(?![\w-])")


def run(cli, *args):
    proc = subprocess.run([cli, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise SystemExit(f"FAIL: {cli} {' '.join(args)} exited {proc.returncode}: "
                         f"{proc.stderr.decode(errors='replace')}")
    return proc.stdout.decode()


def list_after(text, heading):
    """The lines of the indented list that follows `heading`."""
    lines = text.split("\n")
    start = lines.index(heading) + 1
    out = []
    for line in lines[start:]:
        if not line.strip():
            break
        out.append(line)
    return out


def help_model(cli):
    """{command: {long: short or None}} from the tool's help texts."""
    commands = [line.split()[0] for line in list_after(run(cli, "--help"), "Commands:")]
    model = {}
    for command in commands:
        if command == "help":
            model[command] = {}
            continue
        options = {}
        for line in list_after(run(cli, command, "--help"), "Options:"):
            m = OPTION_LINE.match(line)
            if m:
                options[m.group(2)] = m.group(1)
        if not options:
            raise SystemExit(f"FAIL: no options read from 'kelvaris {command} --help'")
        model[command] = options
    return model


def man_text(roff):
    """The manual page's source as plain words: fonts and escapes removed."""
    text = re.sub(r"\\f[BIRP]|\\f\[[A-Z]*\]", "", roff)
    text = text.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")
    return text


def man_sections(roff):
    """(general part of COMMANDS, {command: text}) of the manual page."""
    text = man_text(roff)
    general, sections, current = [], {}, None
    in_commands = False
    for line in text.split("\n"):
        if line.startswith(".SH"):
            in_commands = line.split(None, 1)[1:] == ["COMMANDS"]
            current = None
            continue
        if not in_commands:
            continue
        if line.startswith(".SS"):
            current = line.split(None, 1)[1].strip().strip('"')
            sections[current] = []
            continue
        (sections[current] if current else general).append(line)
    return "\n".join(general), {k: "\n".join(v) for k, v in sections.items()}


def without_code_blocks(markdown):
    out, in_block = [], False
    for line in markdown.split("\n"):
        if line.lstrip().startswith("```"):
            in_block = not in_block
            continue
        if not in_block:
            out.append(line)
    return "\n".join(out)


def docs_sections(markdown):
    """(general part of "## Commands", {command: text}) of the docs page; the
    examples in fenced blocks are left out (they may run other commands)."""
    general, sections, current = [], {}, None
    in_commands = False
    for line in without_code_blocks(markdown).split("\n"):
        if line.startswith("## "):
            in_commands = line[3:].strip() == "Commands"
            current = None
            continue
        if not in_commands:
            continue
        if line.startswith("### "):
            current = line[4:].strip().strip("`")
            sections[current] = []
            continue
        (sections[current] if current else general).append(line)
    return "\n".join(general), {k: "\n".join(v) for k, v in sections.items()}


def named_options(text, backticks_only):
    """The option names a text mentions (in `code` spans only, for Markdown)."""
    if backticks_only:
        text = " ".join(re.findall(r"`([^`]*)`", text))
    return set(LONG.findall(text)) | set(SHORT.findall(text))


def check(model, general, sections, where, backticks_only):
    problems = []
    commands = [c for c in model if c != "help"]
    common = set.intersection(*(set(model[c]) for c in commands))
    for command in commands:
        if command not in sections:
            problems.append(f"{where}: no section for the command '{command}'")
            continue
        body = sections[command]
        mentioned = named_options(body, backticks_only)
        general_mentioned = named_options(general, backticks_only)
        for long, short in model[command].items():
            for name in filter(None, (long, short)):
                if name in mentioned or (long in common and name in general_mentioned):
                    continue
                problems.append(f"{where}: '{command}' section lacks its option {name}")
        known = set(model[command]) | {s for s in model[command].values() if s}
        for name in sorted(mentioned - known):
            problems.append(f"{where}: '{command}' section names {name}, "
                            f"which 'kelvaris {command} --help' does not have")
    for extra in sorted(set(sections) - set(commands) - {"help"}):
        problems.append(f"{where}: a section for '{extra}', which is not a command")
    if "help" in model and "help" not in sections and not re.search(r"\bhelp\b", general):
        problems.append(f"{where}: the command 'help' is not described")
    return problems


def check_all(model, roff, markdown):
    problems = check(model, *man_sections(roff), "manual page", False)
    problems += check(model, *docs_sections(markdown), "docs page", True)
    return problems


def render_warnings(man_path):
    groff = shutil.which("groff")
    if groff is None:
        print("SKIP: groff not found (Debian package groff-base): the manual page is not "
              "rendered")
        return []
    proc = subprocess.run([groff, "-man", "-Tutf8", "-ww", "-z", man_path],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    warnings = proc.stderr.decode(errors="replace").strip()
    if proc.returncode != 0 or warnings:
        return [f"manual page: groff reports: {warnings or 'exit status %d' % proc.returncode}"]
    print("ok   the manual page renders without warnings")
    return []


def self_test(model, roff, markdown):
    """Each planted drift must be found: an option left out of a section, an
    option a command does not have, a missing section."""
    plants = [
        ("man: --raw left out of pubkey",
         lambda r, m: (r.replace(".B \\-\\-raw\nWrite the 32 raw bytes.", "Write 32 bytes."), m)),
        ("man: an option sign does not have",
         lambda r, m: (r.replace(".SS sign\n", ".SS sign\nSee \\-\\-no\\-such\\-option.\n"), m)),
        ("docs: the verify section removed",
         lambda r, m: (r, m.replace("### verify", "### verifying"))),
        ("docs: --armor left out of sign",
         lambda r, m: (r, m.replace("--armor", "armor"))),
    ]
    ok = True
    for what, plant in plants:
        r, m = plant(roff, markdown)
        if (r, m) == (roff, markdown):
            print(f"self-test: could not plant '{what}' (the texts changed?)")
            ok = False
        elif not check_all(model, r, m):
            print(f"self-test: '{what}' was not found")
            ok = False
    print("self-test: every planted drift was found" if ok else "self-test FAILED")
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--man", required=True)
    ap.add_argument("--docs", required=True)
    args = ap.parse_args()
    model = help_model(args.cli)
    roff = open(args.man, encoding="utf-8").read()
    markdown = open(args.docs, encoding="utf-8").read()
    for command, options in model.items():
        print(f"kelvaris {command}: {' '.join(sorted(options)) or '(no options)'}")
    problems = check_all(model, roff, markdown) + render_warnings(args.man)
    for p in problems:
        print("FAIL " + p)
    if not self_test(model, roff, markdown):
        problems.append("self-test")
    print("cli docs: in step" if not problems else f"cli docs: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
