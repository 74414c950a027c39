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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--map", required=True)
    ap.add_argument("--pending", action="append", default=[])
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

    for p in problems:
        print(p)
    print(f"{len(symbols)} exported names; map: {len(c_names)} C names, "
          f"{len(cxx_patterns)} C++ patterns; {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
