#!/usr/bin/env python3
"""The tools' texts come from one source, the manual page cli/kelvaris.1.in
(cli/manual.py), and say what the tools do.

Checks, comparing whole texts:
  - the generated parts of docs/cli.md (every command's synopsis and option
    table with its defaults, the environment, the examples, the exit
    statuses) are the manual page's;
  - `kelvaris --help`, `kelvaris COMMAND --help`, the short usage of
    `kelvaris` alone and `kelvaris-git --help` are the texts the manual page
    gives (so the build did not keep a stale copy);
  - every option of the manual page is one the command takes, with a value
    where the page gives one, and an option it does not list is refused;
  - the defaults the page states hold: a signature's default trusted comment
    has the stated form, in the stated order, and the default namespace is
    the one stated;
  - the manual page renders with groff without a warning (skipped, and said
    so, where groff is missing).
Before it trusts itself, it plants drifts and checks that it finds each.

Usage: cli_docs.py --cli KELVARIS --git KELVARIS_GIT --source KELVARIS.1.IN
                   --man KELVARIS.1 --docs CLI.md
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


sys.path.insert(0, os.path.join(HERE, "..", "cli"))
import manual as M  # noqa: E402  (cli/manual.py, the generator under test)


def run(argv, cwd=None, env=None):
    return subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def text_problems(manual, cli, git):
    """The tools' texts against the manual's."""
    problems = []
    expected = {("--help",): manual.main_help()}
    for c in manual.commands:
        if c != "help":
            expected[(c, "--help")] = manual.command_help(c)
            expected[("help", c)] = manual.command_help(c)
    for args, text in expected.items():
        got = run([cli, *args]).stdout.decode(errors="replace")
        if got != text:
            problems.append("kelvaris %s: its text is not the manual page's" % " ".join(args))
    alone = run([cli])
    if alone.returncode != 2 or alone.stderr.decode() != manual.short_usage():
        problems.append("kelvaris alone: its short usage is not the manual page's")
    if run([git, "--help"]).stdout.decode() != manual.git_help():
        problems.append("kelvaris-git --help: its text is not the manual page's")
    return problems


def option_problems(manual, cli):
    """Every option of the manual page is taken, with or without a value as
    the page says; an option it does not list is refused."""
    problems = []
    for c in manual.commands:
        if c == "help":
            continue
        for b in manual.options(c):
            short, long, value = M.option_names(b.tag)
            spellings = ["--" + long + ("=x" if value else "")]
            if short:
                spellings.append("-" + short + ("x" if value else ""))
            for spelling in spellings:
                r = run([cli, c, spelling, "--help"])
                if r.returncode != 0:
                    problems.append("kelvaris %s %s: refused: %s" % (c, spelling, r.stderr.decode()))
            if value:
                r = run([cli, c, "--" + long, ])
                if r.returncode != 2 or b"needs a value" not in r.stderr:
                    problems.append("kelvaris %s --%s: takes no value, the page gives one" % (c, long))
        r = run([cli, c, "--no-such-option", "--help"])
        if r.returncode != 2:
            problems.append("kelvaris %s takes an option the page does not list" % c)
    return problems


def default_problems(manual, cli):
    """The stated default trusted comment and namespace against what sign
    and verify do."""
    problems = []
    tag = [b for b in manual.options("sign") if M.option_names(b.tag)[1] == "trusted-comment"][0]
    body = M.plain(tag.runs)
    m = re.search(r"By default (\S+ \S+) \(", body)
    if not m:
        return ["the manual page states no default trusted comment"]
    stated = m.group(1)
    pattern = "^" + re.escape(stated).replace("YYYY", r"\d{4}").replace("MM", r"\d{2}") \
        .replace("DD", r"\d{2}").replace("HH", r"\d{2}").replace("SS", r"\d{2}") \
        .replace("NAME", "notes\\.txt") + "$"
    ns = re.search(r"\(default (\S+?)\)", M.plain(
        [b for b in manual.options("sign") if M.option_names(b.tag)[1] == "namespace"][0].runs))
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, HOME=work, LC_ALL="C.UTF-8")
        run([cli, "keygen", "-q", "--no-passphrase", "-o", "k"], cwd=work, env=env)
        with open(os.path.join(work, "notes.txt"), "w") as f:
            f.write("notes\n")
        run([cli, "sign", "-q", "-k", "k.key", "notes.txt"], cwd=work, env=env)
        verdict = run([cli, "verify", "-p", "k.pub", "notes.txt"], cwd=work, env=env).stdout.decode()
    comment = verdict.split("; trusted comment: ", 1)[-1].strip()
    if not re.match(pattern, comment):
        problems.append("the default trusted comment is %r, the manual page says %r" % (comment, stated))
    if not ns or "namespace %s)" % ns.group(1) not in verdict:
        problems.append("the default namespace is not the manual page's (%s): %s"
                        % (ns.group(1) if ns else "none stated", verdict))
    return problems


def docs_problems(source_text, page_text):
    manual = M.Manual(source_text)
    try:
        if M.docs(manual, page_text) != page_text:
            return ["docs page: its generated parts are not the manual page's (run cli/manual.py "
                    "docs cli/kelvaris.1.in docs/cli.md --write)"]
    except SystemExit as e:
        return ["docs page: %s" % e]
    return []


def render_warnings(man_path):
    groff = shutil.which("groff")
    if groff is None:
        print("SKIP: groff not found (Debian package groff-base): the manual page is not rendered")
        return []
    proc = run([groff, "-man", "-Tutf8", "-ww", "-z", man_path])
    warnings = proc.stderr.decode(errors="replace").strip()
    if proc.returncode != 0 or warnings:
        return ["manual page: groff reports: %s" % (warnings or "exit status %d" % proc.returncode)]
    print("ok   the manual page renders without warnings")
    return []


def self_test(source, page, cli, git):
    """Each planted drift must be found."""
    manual = M.Manual(source)
    plants = []

    def plant_docs(what, old, new):
        changed = page.replace(old, new, 1)
        plants.append((what, changed != page, lambda: docs_problems(source, changed)))

    plant_docs("docs: a default changed in sign's table", "(default `file`)", "(default `files`)")
    plant_docs("docs: an example changed", "kelvaris passwd -k alice.key", "kelvaris passwd alice.key")
    plant_docs("docs: an exit status changed", "- `1`: verify:", "- `1`: sign:")

    def plant_manual(what, old, new, check):
        changed = source.replace(old, new, 1)
        plants.append((what, changed != source, lambda: check(M.Manual(changed))))

    plant_manual("help: a text the build does not have", "Write the compact binary form",
                 "Write the binary form", lambda m: text_problems(m, cli, git))
    plant_manual("help: the default comment's order the other way round",
                 ".B time:YYYY\\-MM\\-DDTHH:MM:SSZ file:NAME", ".B file:NAME time:YYYY\\-MM\\-DDTHH:MM:SSZ",
                 lambda m: default_problems(m, cli))
    plant_manual("manual: an option the tool does not have", ".B \\-\\-legacy\nAlso accept",
                 ".B \\-\\-legacy\\-only\nAlso accept", lambda m: option_problems(m, cli))
    plant_manual("manual: another default namespace", "What the signatures are for (default\n.BR file ):",
                 "What the signatures are for (default\n.BR git ):", lambda m: default_problems(m, cli))
    ok = True
    for what, planted, check in plants:
        if not planted:
            print("self-test: could not plant '%s' (the texts changed?)" % what)
            ok = False
        elif not check():
            print("self-test: '%s' was not found" % what)
            ok = False
    del manual
    print("self-test: every planted drift was found" if ok else "self-test FAILED")
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--git", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--man", required=True)
    ap.add_argument("--docs", required=True)
    args = ap.parse_args()
    args.cli, args.git = os.path.abspath(args.cli), os.path.abspath(args.git)
    source = open(args.source, encoding="utf-8").read()
    page = open(args.docs, encoding="utf-8").read()
    manual = M.Manual(source)
    problems = (docs_problems(source, page) + text_problems(manual, args.cli, args.git) +
                option_problems(manual, args.cli) + default_problems(manual, args.cli) +
                render_warnings(args.man))
    for p in problems:
        print("FAIL " + p)
    if not self_test(source, page, args.cli, args.git):
        problems.append("self-test")
    print("cli docs: one source, in step" if not problems else "cli docs: %d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
