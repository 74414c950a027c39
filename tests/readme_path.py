#!/usr/bin/env python3
"""Follows README.md word for word, as a newcomer does on a fresh clone.

In a copy of the tree (the files a clone has), with a HOME of its own and
nothing in the environment that the README does not say to set:

  1. the README's main command, `scripts/kat`, and the known-answer files
     it must write;
  2. the install line the README gives for the quick starts;
  3. every quick start, in the order of the page: its set-up steps
     (```sh setup blocks: what a reader must do once, such as installing
     the Python package; the docs examples test leaves those to this one),
     its runnable blocks in the clone's folder, and its output blocks, which
     here must match everything the block printed, line by line ("..." for
     any text), not only some of it.

The Python examples run with the interpreter the Python quick start names
(PYTHON below; the page must name it). Commands are run with bash -e -o
pipefail, each block in a shell of its own, as docs_examples.py runs them.

    readme_path.py --source DIR --work DIR

Exits 0 when every step passed, 1 otherwise.
"""

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import docs_examples  # noqa: E402  (the page parser and output matching)

# The interpreter the Python quick start installs into and runs with.
PYTHON = "~/kelvaris-env/bin/python"
STEP_TIMEOUT = 1800


def copy_tree(source: Path, dest: Path) -> None:
    """The files of a clone: what git tracks and new files it does not
    ignore (the working tree as it would be committed), else all but build
    folders."""
    dest.mkdir(parents=True)
    git = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others",
                          "--exclude-standard"], capture_output=True)
    if git.returncode == 0:
        names = [n for n in git.stdout.decode().split("\0") if n]
    else:
        names = [str(p.relative_to(source)) for p in source.rglob("*")
                 if p.is_file() and not p.relative_to(source).parts[0].startswith(("build", ".git"))]
    for name in names:
        src = source / name
        if not src.is_file() and not src.is_symlink():
            continue  # deleted but not yet committed
        (dest / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(src, dest / name, follow_symlinks=False)


def strict_mismatch(expected: str, output: str):
    """None when the output's lines are exactly the expected ones, in order
    ("..." matches any text; blank lines are ignored); else what differs."""
    want = [l.rstrip() for l in expected.split("\n") if l.strip()]
    got = [l.rstrip() for l in output.split("\n") if l.strip()]
    for i, (w, g) in enumerate(zip(want, got)):
        if not docs_examples.pattern_of(w).fullmatch(g):
            return f"line {i + 1}: shown {w!r}, printed {g!r}"
    if len(want) != len(got):
        return f"the page shows {len(want)} lines, the block printed {len(got)}"
    return None


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    source = Path(args.source).resolve()
    work = Path(args.work).resolve()
    shutil.rmtree(work, ignore_errors=True)
    clone, home = work / "clone", work / "home"
    copy_tree(source, clone)
    home.mkdir(parents=True)
    # What a newcomer's shell has: a HOME, the system's PATH with the
    # folder the README puts first, a locale. Nothing of this build.
    env = {
        "HOME": str(home),
        "PATH": f"{home}/.local/bin:/usr/local/bin:/usr/bin:/bin",
        "LANG": "C.UTF-8",
        "TERM": "dumb",
        "KELVARIS_JOBS": os.environ.get("KELVARIS_JOBS", "4"),
    }
    failures = []

    def run(where: str, text: str, lang: str = "sh"):
        if lang == "python":
            script = work / f".step-{len(failures)}-{abs(hash(where))}.py"
            script.write_text(text)
            command = [PYTHON.replace("~", str(home), 1), str(script)]
        else:
            script = work / f".step-{abs(hash(where))}.sh"
            script.write_text(text)
            command = ["bash", "-e", "-o", "pipefail", str(script)]
        try:
            p = subprocess.run(command, cwd=clone, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=STEP_TIMEOUT)
        except subprocess.TimeoutExpired:
            failures.append(f"{where}: still running after {STEP_TIMEOUT} s")
            return None
        out = p.stdout.decode(errors="replace")
        if p.returncode != 0:
            failures.append(f"{where}: exit status {p.returncode}; it printed:\n{out[-3000:]}")
            return None
        print(f"ok   {where}")
        return out

    blocks = docs_examples.parse_blocks(str(clone / "README.md"), "README.md")
    readme = (clone / "README.md").read_text()
    for b in blocks:
        docs_examples.check_block_markers(b)

    # 1 and 2: the main command and the install line, shown (not marked
    # runnable: the docs examples test has a build of its own).
    main_command = [b for b in blocks if b.lang == "" and b.text.strip() == "scripts/kat"]
    install = [b for b in blocks if "cmake --install build-kat" in b.text and "setup" not in b.attrs]
    if not main_command or not install:
        print("FAIL: README.md no longer shows `scripts/kat` and the install line of build-kat "
              "as blocks of their own")
        return 1
    if run(f"{main_command[0].where} (scripts/kat)", main_command[0].text) is not None:
        for name in ("PQCsignKAT_64.req", "PQCsignKAT_64.rsp"):
            if not (clone / "build-kat" / "kat" / name).is_file():
                failures.append(f"scripts/kat wrote no build-kat/kat/{name}")
    run(f"{install[0].where} (the install line)", install[0].text)
    if failures:
        for f in failures:
            print("FAIL", f)
        return 1

    # 3: the quick starts, in the order of the page.
    if PYTHON not in readme:
        failures.append(f"README.md does not name {PYTHON}, which its Python quick start runs")
    start = next(i for i, b in enumerate(blocks) if b.where == install[0].where) + 1
    last = None
    ran = 0
    for b in blocks[start:]:
        if "file" in b.attrs:
            (clone / b.attrs["file"]).write_text(b.text)
        elif "setup" in b.attrs or "runnable" in b.attrs:
            last = (b, run(b.where, b.text, b.lang))
            ran += 1
        elif "output" in b.attrs:
            if last is None:
                failures.append(f"{b.where}: an output block after no runnable block")
                continue
            block, out = last
            last = None
            if out is None:
                continue
            why = strict_mismatch(b.text, out)
            if why:
                failures.append(f"{b.where}: the output of {block.where} differs: {why}\n"
                                f"it printed:\n{out}")
            else:
                print(f"ok   {b.where}: the whole output of {block.where}")
        else:
            last = None
    for f in failures:
        print("FAIL", f)
    print(f"README path: scripts/kat, the install line and {ran} quick-start blocks; "
          f"{len(failures)} failures")
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
