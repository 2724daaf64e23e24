#!/usr/bin/env python3
"""Runs a table of end-to-end cases against the built program, as a user would run it.

    run_cases.py --niblo build/niblo tests/e2e/cases/cmdline.py [-k substring]
    run_cases.py --niblo build-windows/niblo.exe --wine /usr/lib/wine/wine64 \
                 --wintool build-windows/tests/niblo_wintool.exe tests/e2e/cases/cmdline.py

Each table module defines CASES, a list of harness.Case. Every case gets a fresh
directory with its input files; the program is a copy placed in a directory of its own,
so that its start-up probe files and work files can be checked for leftovers. The run has
no controlling terminal and no standard input, as in a script or CI, unless the case
types keys: then it runs on a pseudo-terminal of its own.

--as-nobody runs the whole table, harness included, as the unprivileged user nobody
(setpriv --reuid=65534 --regid=65534 --clear-groups), as a user without root would run
the program in directories of their own. Run by anyone but root, the table already runs
unprivileged, and the option only says so.
"""
import argparse
import importlib.util
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def load_table(path):
    loader_info = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(path))[0], path)
    module = importlib.util.module_from_spec(loader_info)
    loader_info.loader.exec_module(module)
    return module.CASES


NOBODY = "65534"


def run_as_nobody():
    """Runs this script again as nobody, with a Python that nobody may start (the one that
    runs this may live in root's home); its status is ours."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        print("skip    the table already runs as an unprivileged user")
        return 0
    python = shutil.which("python3", path="/usr/bin:/bin") or sys.executable
    argv = [a for a in sys.argv[1:] if a != "--as-nobody"]
    here = os.path.abspath(__file__)
    env = dict(os.environ, HOME="/")
    env.pop("TMPDIR", None)
    os.execvpe("setpriv", ["setpriv", "--reuid=" + NOBODY, "--regid=" + NOBODY,
                           "--clear-groups", python, here] + argv, env)


def main():
    if "--as-nobody" in sys.argv:
        return run_as_nobody()
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("-k", default="", help="run only the cases whose name holds this text")
    ap.add_argument("--wine", help="run the Windows program under this wine")
    ap.add_argument("--wintool", help="the Windows test helper (tests/tools/wintool.cpp)")
    ap.add_argument("--as-nobody", action="store_true", help="run as the user nobody")
    ap.add_argument("table")
    args = ap.parse_args()
    if args.wine:
        if not args.wintool:
            ap.error("--wine needs --wintool")
        harness.use_windows(args.wine, args.wintool)

    runner = harness.Runner(args.niblo)
    passed = failed = skipped = 0
    for case in load_table(args.table):
        if args.k and args.k not in case.name:
            continue
        outcome, detail = runner.run(case)
        if outcome == "ok":
            passed += 1
            print(f"ok      {case.name}")
        elif outcome == "skip":
            skipped += 1
            print(f"skip    {case.name}: {detail}")
        else:
            failed += 1
            print(f"FAIL    {case.name}\n{detail}")
    runner.close()
    line = f"{passed} passed, {failed} failed"
    if skipped:
        line += f", {skipped} skipped"
    print(line)
    # A table that ran nothing at all is a mistake (a wrong -k); one whose cases all skip
    # on this system is not.
    return 1 if failed or (passed == 0 and skipped == 0) else 0


if __name__ == "__main__":
    sys.exit(main())
