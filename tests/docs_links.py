#!/usr/bin/env python3
"""Every cross-reference of the documentation points at something that is
there: each relative link of README.md, SECURITY.md, docs/ and the packages'
READMEs names a file or folder of the tree, and each #anchor a heading of
the page it points into (as the usual Markdown renderers make anchors from
headings: lower case, punctuation dropped, spaces as hyphens, repeats
numbered -1, -2, ...). A section named in prose, as in (see the README,
"Some heading") or (docs/cli.md, "Some heading"), must be a heading of that
page too.

    docs_links.py SOURCE_DIR
    docs_links.py --self-test

Prints each broken link with its file and line, and exits 1 if there is one.
The self-test plants each kind of broken reference in a small tree of its
own and checks that each is reported, and that the sound ones are not.
"""

import re
import sys
from pathlib import Path

LINK = re.compile(r"(?<!!)\[([^\]]*)\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```|~~~)")
# A page and a quoted section title in prose: the README, "Title".
PROSE = re.compile(r"\b(?:the )?(README|[\w./-]+\.md),?\s+\"([^\"]+)\"")


def pages(root: Path):
    for name in ("README.md", "SECURITY.md"):
        if (root / name).is_file():
            yield root / name
    yield from sorted((root / "docs").rglob("*.md"))
    for sub in ("js", "python", "mcu"):
        for readme in sorted((root / sub).glob("README.md")):
            yield readme


def lines_outside_code(path: Path):
    """(line number, text) of the lines outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading: str) -> str:
    text = re.sub(r"`([^`]*)`", r"\1", heading)           # code spans keep their text
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # links keep their text
    text = text.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)                  # punctuation goes
    return text.replace(" ", "-")


def anchors(path: Path) -> set:
    found = set()
    seen = {}
    for _, line in lines_outside_code(path):
        m = HEADING.match(line)
        if not m:
            continue
        base = slug(m.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        found.add(base if n == 0 else f"{base}-{n}")
    return found


def check(root: Path) -> list:
    broken = []
    checked = 0
    cache = {}
    for page in pages(root):
        for number, line in lines_outside_code(page):
            # Inline code is not a link.
            for m in LINK.finditer(re.sub(r"`[^`]*`", "", line)):
                target = m.group(2)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):   # http:, mailto:, ...
                    continue
                checked += 1
                where = f"{page.relative_to(root)}:{number}"
                path_part, _, anchor = target.partition("#")
                dest = page if not path_part else (page.parent / path_part).resolve()
                if not dest.exists():
                    broken.append(f"{where}: {target}: no such file")
                    continue
                if dest != root and root not in dest.parents:
                    broken.append(f"{where}: {target}: outside the tree")
                    continue
                if anchor:
                    if dest.is_dir() or dest.suffix != ".md":
                        broken.append(f"{where}: {target}: an anchor into a file that is not a page")
                        continue
                    if dest not in cache:
                        cache[dest] = anchors(dest)
                    if anchor not in cache[dest]:
                        broken.append(f"{where}: {target}: {dest.relative_to(root)} has no heading "
                                      f"with the anchor #{anchor}")
    # Prose references, which may run over a line break.
    for page in pages(root):
        text = " ".join(line for _, line in lines_outside_code(page))
        for m in PROSE.finditer(text):
            name, title = m.group(1), m.group(2)
            dest = root / "README.md" if name == "README" else (page.parent / name).resolve()
            checked += 1
            where = f"{page.relative_to(root)}"
            if not dest.is_file():
                broken.append(f"{where}: {name}, \"{title}\": no such page")
                continue
            if dest not in cache:
                cache[dest] = anchors(dest)
            if slug(title) not in cache[dest]:
                broken.append(f"{where}: {name}, \"{title}\": {dest.relative_to(root)} has no such "
                              "heading")
    print(f"{checked} links checked, {len(broken)} broken")
    return broken


def self_test() -> int:
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        (root / "docs").mkdir()
        (root / "README.md").write_text(
            "# Top\n\n## A `code` heading, here!\n\n## Twice\n\n## Twice\n\n"
            "[ok](docs/page.md) [ok](#twice-1) [ok](docs/page.md#a-page)\n"
            "[bad file](docs/missing.md) [bad anchor](docs/page.md#no-such)\n"
            "```\n[in code](docs/also-missing.md)\n```\n", encoding="utf-8")
        (root / "docs" / "page.md").write_text(
            "# A page\n\n[ok](../README.md#a-code-heading-here) [ok](https://example.org/x)\n"
            "See the README, \"Twice\", and the README,\n\"Not a heading\".\n",
            encoding="utf-8")
        broken = check(root)
    expected = ["README.md:10: docs/missing.md: no such file",
                "README.md:10: docs/page.md#no-such: docs/page.md has no heading with the anchor "
                "#no-such",
                'docs/page.md: README, "Not a heading": README.md has no such heading']
    if broken != expected:
        print("self-test: expected", expected, "got", broken)
        return 1
    print("self-test: each planted broken reference was reported, and only those")
    return 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    broken = check(Path(sys.argv[1]).resolve())
    for b in broken:
        print(b)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
