#!/usr/bin/env python3
"""The manual page: mandoc -Tlint and groff -man -ww find nothing to warn about, and the
page has the sections a reader looks for.

    man_lint.py build-test/man/niblo.1   (made from man/niblo.1.in at configure time)
"""
import re
import shutil
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "SWITCHES", "OPTIONS",
            "EXAMPLES", "EXIT STATUS", "ENVIRONMENT", "FILES", "NOTES", "SEE ALSO"]

# Tools that read the page, each with the command that prints a line per complaint.
LINTERS = [
    ("mandoc", ["mandoc", "-Tlint"]),
    ("groff", ["groff", "-man", "-ww", "-z", "-Tutf8"]),
]


def main():
    page = sys.argv[1]
    failures = []
    with open(page, encoding="utf-8") as f:
        text = f.read()
    found = [m.strip('"') for m in re.findall(r"^\.SH (.+)$", text, re.M)]
    if found != SECTIONS:
        failures.append(f"sections {found}, expected {SECTIONS}")

    ran = []
    for name, command in LINTERS:
        if shutil.which(command[0]) is None:
            print(f"note: {name} is not installed; the page is not checked with it")
            continue
        ran.append(name)
        r = subprocess.run(command + [page], capture_output=True, text=True, timeout=120)
        said = (r.stdout + r.stderr).strip()
        if r.returncode != 0 or said:
            failures.append(f"{' '.join(command)} (status {r.returncode}):\n{said}")

    for failure in failures:
        print("FAIL " + failure)
    if failures:
        return 1
    if not ran:
        # CTest reads 77 as a skipped test.
        print("SKIP: neither mandoc (package mandoc) nor groff (package groff-base) is installed")
        return 77
    print(f"manual page clean under {' and '.join(ran)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
