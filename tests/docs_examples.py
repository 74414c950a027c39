#!/usr/bin/env python3
"""Runs the examples of README.md and docs/*.md against an installed copy of
the build, as a reader would run them.

A fenced block takes part when its info string says so:
  ```sh runnable        run with bash -e -o pipefail
  ```python runnable    run with the build's Python, its package importable
  ```c file=sign.c      written to sign.c for the blocks after it
  ```sh setup           a set-up step of the README's own path (installing
                        the Python package, say): shown, and run by
                        readme_path.py, which follows the README on a fresh
                        clone; here it is skipped, saying so, since this test
                        has an installed copy of its own
  ```text output        lines the runnable block before it must print
                        (standard output and error, in order; "..." stands
                        for any text)
Every other block is only shown. Each page runs in a fresh folder of its own
in which `build` is the build tree, with HOME a temporary folder whose
~/.local is the install prefix, and PATH, LD_LIBRARY_PATH, OPENSSL_MODULES,
PKG_CONFIG_PATH, CMAKE_PREFIX_PATH and MANPATH pointing into it.

Usage: docs_examples.py --source DIR --build DIR --cmake CMAKE --libdir LIBDIR
                        [--python PYTHON]
       docs_examples.py --self-test ...   (the same arguments)
Exits 0 when every runnable block passed, 1 otherwise (also when no block
ran at all).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

FENCE = re.compile(r"^(?P<indent>[ \t]*)(?P<fence>```+|~~~+)[ \t]*(?P<info>.*)$")
SHELLS = {"sh", "bash", "shell"}
BLOCK_TIMEOUT = 600  # seconds; the slowest block takes a few


@dataclass
class Block:
    page: str
    line: int  # of the opening fence, 1-based
    lang: str
    attrs: dict = field(default_factory=dict)
    text: str = ""

    @property
    def where(self):
        return f"{self.page}:{self.line}"


class PageError(Exception):
    pass


def parse_blocks(path, shown_name):
    """The fenced blocks of a Markdown file, with their info strings."""
    blocks = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, fence, info = m.group("indent"), m.group("fence"), m.group("info").strip()
        words = info.split()
        lang = words[0] if words else ""
        attrs = {}
        for word in words[1:]:
            key, eq, value = word.partition("=")
            attrs[key] = value if eq else True
        start = i
        body = []
        i += 1
        while i < len(lines):
            stripped = lines[i].strip()
            if stripped.startswith(fence[0] * len(fence)) and stripped.strip(fence[0]) == "":
                break
            line = lines[i]
            # Content is indented like its fence (a block inside a list item).
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            i += 1
        else:
            raise PageError(f"{shown_name}:{start + 1}: a fenced block is never closed")
        i += 1
        blocks.append(Block(shown_name, start + 1, lang, attrs, "\n".join(body) + "\n"))
    return blocks


def check_block_markers(block):
    """Refuses markers it does not know, so that a typo never leaves an
    example unrun without a word."""
    known = {"runnable", "output", "file", "setup"}
    for key in block.attrs:
        if key not in known:
            raise PageError(f"{block.where}: unknown marker '{key}' in the block's info string")
    if "setup" in block.attrs and (block.lang not in SHELLS or len(block.attrs) > 1):
        raise PageError(f"{block.where}: a set-up block is an 'sh setup' block")
    if "runnable" in block.attrs and block.lang not in SHELLS | {"python"}:
        raise PageError(f"{block.where}: 'runnable' on a '{block.lang}' block: only sh and python run")
    if "file" in block.attrs:
        name = block.attrs["file"]
        if name is True or not name or os.path.isabs(name) or ".." in name.split("/"):
            raise PageError(f"{block.where}: file= needs a relative file name, not '{name}'")
    if "output" in block.attrs and (block.lang not in ("text", "") or len(block.attrs) > 1):
        raise PageError(f"{block.where}: an output block is a 'text output' block")


def pattern_of(expected_line):
    parts = expected_line.split("...")
    return re.compile(".*".join(re.escape(p) for p in parts))


def output_mismatch(expected, output):
    """None when every expected line is matched by an output line, in order;
    else the first expected line that is not."""
    got = [line.rstrip() for line in output.split("\n")]
    at = 0
    for want in expected.split("\n"):
        want = want.rstrip()
        if not want:
            continue
        pattern = pattern_of(want)
        while at < len(got) and not pattern.fullmatch(got[at]):
            at += 1
        if at == len(got):
            return want
        at += 1
    return None


@dataclass
class Results:
    passed: int = 0
    failed: int = 0
    skipped: int = 0
    failures: list = field(default_factory=list)  # (where, why)

    def fail(self, where, why):
        self.failed += 1
        self.failures.append((where, why))
        print(f"FAIL {where}: {why}")


def run_page(blocks, workdir, build, env, python, results):
    os.makedirs(workdir)
    os.symlink(build, os.path.join(workdir, "build"))
    last = None  # (block, output) of the last runnable block that ran
    for block in blocks:
        check_block_markers(block)
        if "file" in block.attrs:
            target = os.path.join(workdir, block.attrs["file"])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as f:
                f.write(block.text)
            continue
        if "output" in block.attrs:
            if last is None:
                raise PageError(f"{block.where}: an output block follows no runnable block")
            ran, output = last
            last = None
            if output is None:
                continue  # that block failed or was skipped, and said so
            missing = output_mismatch(block.text, output)
            if missing is None:
                print(f"ok   {block.where}: the output of {ran.where}")
            else:
                results.fail(block.where, f"{ran.where} did not print a line matching "
                             f"{missing!r}; it printed:\n{output}")
            continue
        if "setup" in block.attrs:
            results.skipped += 1
            print(f"SKIP {block.where}: a set-up step of the README's path, which readme_path "
                  "runs on a fresh clone")
            last = (block, None)
            continue
        if "runnable" not in block.attrs:
            last = None
            continue
        if block.lang == "python":
            if python is None:
                results.skipped += 1
                print(f"SKIP {block.where}: the Python package is not built, so its example "
                      "cannot run")
                last = (block, None)
                continue
            script = os.path.join(workdir, f".block-{block.line}.py")
            command = [python, script]
        else:
            script = os.path.join(workdir, f".block-{block.line}.sh")
            command = ["bash", "-e", "-o", "pipefail", script]
        with open(script, "w", encoding="utf-8") as f:
            f.write(block.text)
        try:
            proc = subprocess.run(command, cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=BLOCK_TIMEOUT)
        except subprocess.TimeoutExpired as e:
            results.fail(block.where, f"still running after {BLOCK_TIMEOUT} s; it printed:\n"
                         f"{(e.output or b'').decode(errors='replace')}")
            last = (block, None)
            continue
        output = proc.stdout.decode(errors="replace")
        if proc.returncode != 0:
            results.fail(block.where, f"exit status {proc.returncode}; the block:\n{block.text}"
                         f"it printed:\n{output}")
            last = (block, None)
            continue
        results.passed += 1
        print(f"ok   {block.where}")
        last = (block, output)


def pages_of(source):
    pages = [os.path.join(source, "README.md")]
    docs = os.path.join(source, "docs")
    if os.path.isdir(docs):
        pages += sorted(os.path.join(docs, p) for p in os.listdir(docs) if p.endswith(".md"))
    return [p for p in pages if os.path.isfile(p)]


def environment(home, prefix, libdir, build, python_dir):
    env = {k: v for k, v in os.environ.items()
           if k not in ("OPENSSL_CONF", "CPATH", "LIBRARY_PATH", "C_INCLUDE_PATH",
                        "CPLUS_INCLUDE_PATH", "CFLAGS", "CXXFLAGS", "LDFLAGS", "PYTHONPATH",
                        "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH", "LD_LIBRARY_PATH", "MANPATH")}
    lib = os.path.join(prefix, libdir)
    env.update({
        "HOME": home,
        "PATH": os.path.join(prefix, "bin") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
        "LD_LIBRARY_PATH": lib,
        "OPENSSL_MODULES": os.path.join(lib, "ossl-modules"),
        "PKG_CONFIG_PATH": os.path.join(lib, "pkgconfig"),
        "CMAKE_PREFIX_PATH": prefix,
        "MANPATH": os.path.join(prefix, "share", "man") + ":",
        "PYTHONDONTWRITEBYTECODE": "1",
        "PYTHONNOUSERSITE": "1",
    })
    if python_dir:
        env["PYTHONPATH"] = python_dir
    return env


def run_all(source, build, env, python, tmp):
    results = Results()
    for page in pages_of(source):
        shown = os.path.relpath(page, source)
        try:
            blocks = parse_blocks(page, shown)
            stem = re.sub(r"[^A-Za-z0-9_.-]", "_", shown)
            run_page(blocks, os.path.join(tmp, "work", stem), build, env, python, results)
        except PageError as e:
            results.fail(shown, str(e))
    return results


def self_test(args):
    """Plants faults in a page and checks that each is reported, and that a
    good page passes."""
    planted = {
        "README.md": ("# good\n\n```sh runnable\necho hello\n```\n\n```text output\nhel...\n```\n\n"
                      "```sh setup\nfalse\n```\n"),  # a set-up step: skipped here
        "docs/a.md": ("# faults\n\n"
                      "```sh runnable\necho one\nfalse\necho never\n```\n\n"          # line 3
                      "```sh runnable\necho 'Good signature'\n```\n\n"                # line 9
                      "```text output\nBad signature\n```\n\n"                         # line 13
                      "```c file=prog.c\nint main(void) { return 0; }\n```\n\n"
                      "```sh runnable\ntest -f prog.c && test -f missing.c\n```\n\n"  # line 21
                      "```sh runable\necho typo\n```\n"),                              # line 25
    }
    expect_failed = {"docs/a.md:3", "docs/a.md:13", "docs/a.md:21", "docs/a.md"}
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "src")
        for name, text in planted.items():
            os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
            with open(os.path.join(source, name), "w") as f:
                f.write(text)
        env = dict(os.environ, HOME=tmp)
        results = run_all(source, args.build, env, None, tmp)
    failed = {where for where, _ in results.failures}
    ok = True
    if failed != expect_failed:
        print(f"self-test: reported {sorted(failed)}, planted {sorted(expect_failed)}")
        ok = False
    if not any("unknown marker" in why or "runable" in why for _, why in results.failures):
        print("self-test: the misspelt marker was not reported")
        ok = False
    if results.skipped != 1:
        print(f"self-test: {results.skipped} blocks skipped, 1 set-up block was planted")
        ok = False
    if results.passed != 2:
        print(f"self-test: {results.passed} blocks passed, 2 good ones were planted")
        ok = False
    print("self-test: every planted fault was reported" if ok else "self-test FAILED")
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--libdir", required=True)
    ap.add_argument("--python")
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.self_test:
        return self_test(args)

    tmp = tempfile.mkdtemp(prefix="kelvaris-docs-")
    try:
        home = os.path.join(tmp, "home")
        prefix = os.path.join(home, ".local")
        os.makedirs(home)
        install = subprocess.run([args.cmake, "--install", args.build, "--prefix", prefix],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if install.returncode != 0:
            print(install.stdout.decode(errors="replace"))
            print("FAIL: cmake --install into the temporary prefix")
            return 1
        python_dir = os.path.join(args.build, "python")
        python = args.python
        if not os.path.isfile(os.path.join(python_dir, "kelvaris", "__init__.py")):
            python_dir, python = None, None
        env = environment(home, prefix, args.libdir, args.build, python_dir)
        results = run_all(os.path.abspath(args.source), args.build, env, python, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"docs examples: {results.passed} passed, {results.failed} failed, "
          f"{results.skipped} skipped")
    if results.passed == 0:
        print("FAIL: no example ran")
        return 1
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
