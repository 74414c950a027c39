#!/usr/bin/env python3
"""Checks that includes point down the layers.

    layering.py SOURCE_DIR

The library's layers, each with the layers right below it:

    files       key and signature files        -> provider
    provider    the OpenSSL provider           -> sign
    kat         the known-answer driver        -> sign
    sign        the signature interface        -> components
    components  WOTS+, FORS, trees             -> hash
    hash        Haraka and the keyed hashes    -> common
    common      parameters, random bytes

and the front doors above them, which share code only through a layer:

    cli         the command-line tool          -> files
    python      the Python package (python/src) -> files
    mcu         the microcontroller verifier   -> components

A file may include its own folder's headers and those of every layer below
its own (following the arrows), never a layer beside or above it, nor
another front door. Installed headers included as <kelvaris/NAME> count as
the layer whose folder holds NAME. Other folders (tests, bench, ...) are not
checked.
"""

import pathlib
import re
import sys

BELOW = {
    "common": [],
    "hash": ["common"],
    "components": ["hash"],
    "sign": ["components"],
    "kat": ["sign"],
    "provider": ["sign"],
    "files": ["provider"],
    "cli": ["files"],
    "python": ["files"],
    "mcu": ["components"],
}
# The folder whose files make each part (the Python package's C++ is in src).
FOLDER = {name: name for name in BELOW}
FOLDER["python"] = "python/src"

QUOTED = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
INSTALLED = re.compile(r'^\s*#\s*include\s*<kelvaris/([^>]+)>')
SUFFIXES = {".h", ".hpp", ".cpp", ".inc", ".c"}


def reachable(part):
    """The parts `part` may include: itself and everything below it."""
    seen, todo = set(), [part]
    while todo:
        p = todo.pop()
        if p not in seen:
            seen.add(p)
            todo.extend(BELOW[p])
    return seen


def main():
    root = pathlib.Path(sys.argv[1])
    # <kelvaris/NAME>: the part whose folder holds NAME.
    installed = {}
    for part, folder in FOLDER.items():
        for path in (root / folder).iterdir():
            if path.suffix in {".h", ".hpp"}:
                installed.setdefault(path.name, part)
    problems = []
    checked = 0
    for part, folder in FOLDER.items():
        allowed = reachable(part)
        for path in sorted((root / folder).iterdir()):
            if path.suffix not in SUFFIXES:
                continue
            checked += 1
            text = path.read_text(encoding="utf-8")
            for number, line in enumerate(text.splitlines(), 1):
                where = f"{path.relative_to(root)}:{number}"
                m = QUOTED.match(line)
                if m:
                    target = m.group(1)
                    if "/" not in target:
                        if not (path.parent / target).exists():
                            problems.append(f"{where}: includes \"{target}\", which is not beside it")
                        continue
                    top = target.split("/")[0]
                    if top not in BELOW:
                        problems.append(f"{where}: includes \"{target}\", which is outside the "
                                        "layers")
                    elif top not in allowed:
                        problems.append(f"{where}: includes \"{target}\" of {top}, which is not "
                                        f"below {part}")
                    continue
                m = INSTALLED.match(line)
                if m:
                    name = m.group(1)
                    owner = installed.get(name)
                    if owner is None:
                        problems.append(f"{where}: includes <kelvaris/{name}>, which no layer has")
                    elif owner not in allowed:
                        problems.append(f"{where}: includes <kelvaris/{name}> of {owner}, which "
                                        f"is not below {part}")
    for p in problems:
        print(p)
    print(f"{checked} files checked; {len(problems)} upward, sideways or unknown includes")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
