#!/usr/bin/env python3
"""Checks that the library's includes point down its layers.

    layering.py SOURCE_DIR

The layers, top to bottom: kat (the known-answer driver), sign (the
signature interface), components, hash, common. A file of one layer may
include its own layer's headers and those of the layers below, never a layer
above. Folders outside the library (cli, tests, bench, ...) are not checked.
"""

import pathlib
import re
import sys

LAYERS = ["common", "hash", "components", "sign", "kat"]  # bottom first
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def main():
    root = pathlib.Path(sys.argv[1])
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems = []
    for layer in LAYERS:
        for path in sorted((root / layer).iterdir()):
            if path.suffix not in {".h", ".hpp", ".cpp", ".inc"}:
                continue
            text = path.read_text(encoding="utf-8")
            for number, line in enumerate(text.splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                top = target.split("/")[0] if "/" in target else layer
                if top not in rank:
                    problems.append(f"{path.relative_to(root)}:{number}: includes \"{target}\", "
                                    "which is outside the library's layers")
                elif rank[top] > rank[layer]:
                    problems.append(f"{path.relative_to(root)}:{number}: includes \"{target}\" "
                                    f"from the layer above ({top})")
                elif "/" not in target and not (path.parent / target).exists():
                    problems.append(f"{path.relative_to(root)}:{number}: includes \"{target}\", "
                                    "which is not beside it")
    for p in problems:
        print(p)
    print(f"{len(problems)} upward or unknown includes")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
