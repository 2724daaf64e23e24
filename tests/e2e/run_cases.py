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

--json runs every case again with --json on its command line (before the first argument or
after the last, by turns): its status and files must be as the case expects, and its
standard output a report that tests/e2e/json_report.py accepts (valid against the schema,
a `begin` first and an `end` last whose status is the exit status, nothing on standard
error). A case that asks for help or the version gets plain text, whose status alone is
checked; cases whose run is read, typed at or killed while it runs are skipped.

--as-nobody runs the whole table, harness included, as the unprivileged user nobody
(setpriv --reuid=65534 --regid=65534 --clear-groups), as a user without root would run
the program in directories of their own, from a copy that nobody can reach wherever the
checkout lies. Run by anyone but root, the table already runs unprivileged, and the
option only says so (skipped).

Status: 0 when every case that ran passed, 1 on a failure, 77 (skipped) when nothing
could run here, with the reason printed.
"""
import argparse
import importlib.util
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402


def load_table(path):
    loader_info = importlib.util.spec_from_file_location(os.path.splitext(os.path.basename(path))[0], path)
    module = importlib.util.module_from_spec(loader_info)
    loader_info.loader.exec_module(module)
    return module.CASES


NOBODY = 65534
# The status that CTest reads as "skipped" (SKIP_RETURN_CODE): a table that cannot run
# here says why and ends with it, never as a pass.
SKIPPED = 77


def reachable_by_all(path):
    """True when every directory from the root down to `path` lets others pass."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def run_as_nobody(args):
    """Runs the table again as nobody, from a copy that nobody can reach: the checkout may
    lie where only its owner may go (a home directory of mode 0700), so the scripts, the
    program and the preloaded fault library are copied into a directory of their own
    under the temporary directory first. Nobody gets a Python that nobody may start (the
    one that runs this may live in root's home); its status is ours."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        print("skip    the table already runs as an unprivileged user")
        return SKIPPED
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        print("skip    running as nobody: setpriv is missing (package util-linux)")
        return SKIPPED
    places = [tempfile.gettempdir(), "/tmp", "/var/tmp"]
    place = next((p for p in places if os.path.isdir(p) and reachable_by_all(p)), None)
    if place is None:
        print(f"skip    running as nobody: none of {', '.join(places)} is reachable by others")
        return SKIPPED
    tests = os.path.dirname(HERE)
    copy = tempfile.mkdtemp(prefix="niblo-nobody-", dir=place)
    try:
        os.chmod(copy, 0o755)
        ignore = shutil.ignore_patterns("__pycache__")
        for part in ("e2e", "pe"):
            shutil.copytree(os.path.join(tests, part), os.path.join(copy, part), ignore=ignore)
        exe = os.path.join(copy, os.path.basename(args.niblo))
        shutil.copy2(args.niblo, exe)
        env = dict(os.environ, HOME="/")
        env.pop("TMPDIR", None)
        lib = os.environ.get("NIBLO_READ_FAULT_LIB")
        if lib:
            env["NIBLO_READ_FAULT_LIB"] = os.path.join(copy, os.path.basename(lib))
            shutil.copy2(lib, env["NIBLO_READ_FAULT_LIB"])
        for dirpath, dirs, names in os.walk(copy):
            for n in dirs + names:
                p = os.path.join(dirpath, n)
                mode = os.stat(p).st_mode
                os.chmod(p, mode | 0o044 | (0o011 if mode & stat.S_IXUSR else 0))
        python = shutil.which("python3", path="/usr/bin:/bin") or sys.executable
        table = os.path.join(copy, "e2e", "cases", os.path.basename(args.table))
        argv = [setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", python,
                os.path.join(copy, "e2e", "run_cases.py"), "--niblo", exe, table]
        if args.k:
            argv[-1:-1] = ["-k", args.k]
        if args.json:
            argv[-1:-1] = ["--json"]
        sys.stdout.flush()
        return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL).returncode
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("-k", default="", help="run only the cases whose name holds this text")
    ap.add_argument("--wine", help="run the Windows program under this wine")
    ap.add_argument("--wintool", help="the Windows test helper (tests/tools/wintool.cpp)")
    ap.add_argument("--as-nobody", action="store_true", help="run as the user nobody")
    ap.add_argument("--json", action="store_true",
                    help="run each case with --json and check its report against the schema")
    ap.add_argument("table")
    args = ap.parse_args()
    if args.as_nobody:
        return run_as_nobody(args)
    if args.wine:
        if not args.wintool:
            ap.error("--wine needs --wintool")
        harness.use_windows(args.wine, args.wintool)

    runner = harness.Runner(args.niblo, json_mode=args.json)
    passed = failed = skipped = 0
    for case in load_table(args.table):
        if args.k and args.k not in case.name:
            continue
        try:
            outcome, detail = runner.run(case)
        except Exception:  # a case whose own setup broke fails; the table goes on
            outcome, detail = "fail", traceback.format_exc()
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
    # on this system is not, and is reported as skipped.
    if failed or (passed == 0 and skipped == 0):
        return 1
    return SKIPPED if passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
