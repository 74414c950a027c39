#!/usr/bin/env python3
"""Cases of the command-line tools kelvaris and kelvaris-git, each run as a
test of its own (tests/CMakeLists.txt registers one CTest test per case,
named cli.CASE), in a fresh folder with a home of its own. The cases are in
cli_cases_*.py, what they share in cli_harness.py.

Usage: cli_cases.py --list
       cli_cases.py --tool KELVARIS --git-tool KELVARIS_GIT [--module-dir DIR] CASE...

Exits 0 when every check of the cases passed, 1 when one failed, 77 when a
case cannot run here (a missing program, named in its output).
"""

import argparse
import os
import sys
import tempfile

import cli_cases_git  # noqa: F401  (each module registers its cases)
import cli_cases_keys  # noqa: F401
import cli_cases_new  # noqa: F401
import cli_cases_outputs  # noqa: F401
import cli_cases_sign  # noqa: F401
import cli_cases_usage  # noqa: F401
from cli_harness import CASES, Failed, Skip, T


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--tool")
    ap.add_argument("--git-tool")
    ap.add_argument("--module-dir", default="")
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args(argv)
    if args.list:
        print("\n".join(CASES))
        return 0
    tools = (os.path.abspath(args.tool), os.path.abspath(args.git_tool),
             os.path.abspath(args.module_dir) if args.module_dir else "")
    status = 0
    for name in args.cases:
        with tempfile.TemporaryDirectory(prefix="kelvaris-cli-") as work:
            t = T(tools, work)
            try:
                CASES[name](t)
            except Skip as e:
                print("SKIP: %s: %s" % (name, e))
                status = max(status, 77) if status == 0 else status
                continue
            except Failed as e:
                print("FAIL: " + str(e))
                t.failures += 1
            print("%s: %s" % (name, "ok" if not t.failures else "%d checks failed" % t.failures))
            if t.failures:
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
