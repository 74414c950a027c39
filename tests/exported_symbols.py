#!/usr/bin/env python3
"""Compares the dynamic symbol table of the built library with its exported set.

    exported_symbols.py --nm NM --library LIB --map MAP
                        [--pending NAME ...] HEADER...

MAP is the linker version script that names the exported set: C names one by
one, the C++ interface as patterns on demangled names. The check fails when

  - a C name of the map is not defined by the library (missing),
  - the library defines a name that neither is a C name of the map nor
    matches one of its C++ patterns (extra: a leak),
  - a C++ pattern matches nothing,
  - a public header declares a name with KELVARIS_EXPORT that the map does
    not list (it would silently stay inside the library), or the map lists a
    C name that no public header declares,
  - a name is exported with a symbol version (the set has none).

A name given with --pending is in the map ahead of its definition: it must
not be defined yet, and is then not reported as missing. Once it is defined
the check fails and asks for the --pending entry to be removed.

With --doc PAGE (docs/c.md), the page's tables must agree with the map and
the headers: its "Exported names" table lists every C name of the map,
nothing else, each in the row of the header that declares it; and its
"The functions" table names every function that api.h declares.
"""

import argparse
import fnmatch
import re
import subprocess
import sys


def strip_c_comments(text):
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.S)


def parse_map(path):
    """Returns (C names, C++ patterns) of the map's global section."""
    text = strip_c_comments(open(path, encoding="utf-8").read())
    match = re.search(r"global\s*:(.*?)\blocal\s*:", text, flags=re.S)
    if not match:
        sys.exit(f"{path}: no 'global:' section followed by 'local:'")
    body = match.group(1)
    cxx_patterns = []
    for block in re.finditer(r'extern\s+"C\+\+"\s*\{(.*?)\}\s*;', body, flags=re.S):
        for entry in block.group(1).split(";"):
            entry = entry.strip()
            if entry:
                cxx_patterns.append(entry.strip('"'))
    body = re.sub(r'extern\s+"C\+\+"\s*\{.*?\}\s*;', " ", body, flags=re.S)
    c_names = [e.strip() for e in body.split(";") if e.strip()]
    for name in c_names:
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            sys.exit(f"{path}: '{name}' is not a C name (patterns belong in extern \"C++\")")
    return c_names, cxx_patterns


def dynamic_symbols(nm, library):
    """Returns [(name, demangled name)] of the library's defined dynamic symbols."""

    def run(*flags):
        out = subprocess.run([nm, "-D", "--defined-only", *flags, library],
                             check=True, capture_output=True, text=True).stdout
        names = []
        for line in out.splitlines():
            parts = line.split(maxsplit=2)
            if len(parts) == 3:
                names.append(parts[2])
        return names

    plain, demangled = run(), run("-C")
    if len(plain) != len(demangled):
        sys.exit("nm gave different symbol counts with and without -C")
    return list(zip(plain, demangled))


def header_exports(path):
    """Names declared with KELVARIS_EXPORT in a C header."""
    text = strip_c_comments(open(path, encoding="utf-8").read())
    text = re.sub(r"#[^\n]*", " ", text)  # the KELVARIS_EXPORT definition itself
    names = []
    for decl in re.finditer(r"\bKELVARIS_EXPORT\b([^;]*);", text):
        d = re.sub(r"__attribute__\s*\(\(.*?\)\)", " ", decl.group(1))
        m = re.search(r"([A-Za-z_][A-Za-z0-9_]*)\s*[(\[]", d) or \
            re.search(r"([A-Za-z_][A-Za-z0-9_]*)\s*$", d)
        if m:
            names.append(m.group(1))
    return names


def cxx_header_exports(path):
    """(function names, class names) declared with KELVARIS_EXPORT in a C++ header."""
    text = strip_c_comments(open(path, encoding="utf-8").read())
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"#[^\n]*", " ", text)
    classes = re.findall(r"\b(?:class|struct)\s+KELVARIS_EXPORT\s+([A-Za-z_]\w*)", text)
    functions = re.findall(r"\bKELVARIS_EXPORT\s+[^;{(]*?\b([A-Za-z_]\w*)\s*\(", text)
    return functions, classes


def doc_section(text, title):
    """The text of the section headed `## title`, up to the next such heading."""
    m = re.search(rf"^## {re.escape(title)}\s*$(.*?)(?=^## |\Z)", text, flags=re.M | re.S)
    return m.group(1) if m else None


def table_rows(section):
    """[[cell, ...]] of the Markdown table rows of a section (header row included)."""
    rows = []
    for line in section.splitlines():
        if line.startswith("|") and not re.fullmatch(r"\|[-| :]*\|", line.strip()):
            rows.append([c.strip() for c in line.strip().strip("|").split("|")])
    return rows


def check_doc(page, c_names, headers):
    """Problems of the page's tables against the map and the headers."""
    problems = []
    text = open(page, encoding="utf-8").read()
    declared_in = {}
    for header in headers:
        if not header.endswith(".hpp"):
            for name in header_exports(header):
                declared_in[name] = header.rsplit("/", 1)[-1]
    exported = doc_section(text, "Exported names")
    if exported is None:
        return [f"{page}: no section '## Exported names'"]
    listed = {}
    for cells in table_rows(exported)[1:]:
        if len(cells) < 2:
            continue
        row_headers = re.findall(r"`([\w.]+\.h)`", cells[0])
        for name in re.findall(r"`([A-Za-z_]\w*)`", cells[1]):
            if name in listed:
                problems.append(f"{page}: {name} is listed twice in 'Exported names'")
            listed[name] = row_headers
    for name in sorted(set(c_names) - set(listed)):
        problems.append(f"{page}: 'Exported names' does not list {name}, which the map exports")
    for name in sorted(set(listed) - set(c_names)):
        problems.append(f"{page}: 'Exported names' lists {name}, which the map does not export")
    for name, row_headers in sorted(listed.items()):
        where = declared_in.get(name)
        if where and where not in row_headers:
            problems.append(f"{page}: 'Exported names' lists {name} under {', '.join(row_headers)}; "
                            f"{where} declares it")
    functions = doc_section(text, "The functions")
    if functions is None:
        return problems + [f"{page}: no section '## The functions'"]
    named = set(re.findall(r"`([A-Za-z_]\w*)\(", functions))
    for name, header in sorted(declared_in.items()):
        if header == "api.h" and name not in named:
            problems.append(f"{page}: 'The functions' does not describe {name}() of api.h")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--pending", action="append", default=[])
    ap.add_argument("--doc")
    ap.add_argument("headers", nargs="*")
    args = ap.parse_args()

    c_names, cxx_patterns = parse_map(args.map)
    symbols = dynamic_symbols(args.nm, args.library)
    defined = {name for name, _ in symbols}
    problems = []

    for name in sorted(set(c_names) - defined - set(args.pending)):
        problems.append(f"missing: {name} is in the map but not defined by the library")
    for name in args.pending:
        if name not in c_names:
            problems.append(f"pending: {name} is not in the map")
        elif name in defined:
            problems.append(f"pending: {name} is now defined; remove its --pending entry")

    for name, demangled in symbols:
        if "@" in name:
            problems.append(f"versioned: {name} (the exported names carry no symbol version)")
        elif name in c_names:
            continue
        elif not any(fnmatch.fnmatchcase(demangled, p) for p in cxx_patterns):
            problems.append(f"extra: {name} ({demangled}) is exported but not in the map")
    for pattern in cxx_patterns:
        if not any(fnmatch.fnmatchcase(d, pattern) for _, d in symbols):
            problems.append(f"missing: the C++ pattern '{pattern}' matches no exported name")

    declared = set()
    for header in args.headers:
        if header.endswith(".hpp"):
            functions, classes = cxx_header_exports(header)
            for f in functions:
                if not any(re.search(rf"\bkelvaris::(?:\w+::)*{re.escape(f)}(?:\[abi:\w+\])?\(", d)
                           for _, d in symbols):
                    problems.append(f"missing: {header} exports {f}() but the library does not")
            for c in classes:
                if not any(re.fullmatch(rf"typeinfo for kelvaris::(?:\w+::)*{re.escape(c)}", d)
                           for _, d in symbols):
                    problems.append(f"missing: {header} exports class {c} but not its typeinfo")
        else:
            for name in header_exports(header):
                declared.add(name)
                if name not in c_names:
                    problems.append(f"unlisted: {header} declares {name} with KELVARIS_EXPORT, "
                                    "but the map does not list it")
    if args.headers:
        for name in sorted(set(c_names) - declared - set(args.pending)):
            problems.append(f"undeclared: {name} is in the map but no public header declares it")

    if args.doc:
        problems += check_doc(args.doc, c_names, args.headers)

    for p in problems:
        print(p)
    print(f"{len(symbols)} exported names; map: {len(c_names)} C names, "
          f"{len(cxx_patterns)} C++ patterns; {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
