#!/usr/bin/env python3
"""The README's examples, run as a user would paste them.

    readme_examples.py README --niblo PATH_TO_NIBLO [--write]

An indented block of the README whose first line begins with `$ ` is a transcript: each
`$ ` line is a command, the lines below it up to the next `$ ` line are what it prints
(standard output and standard error as a terminal shows them, one after the other). The
commands of all transcripts run in order in one scratch directory, through bash, with
`niblo` on the PATH, so that a file made in one example is there for the next. Every
shown line must be printed exactly, and nothing else; a command that ends with a status
other than 0 shows it in its last line as `[status N]`. The README shows the directory
the examples run in as /tmp/try; the scratch directory's path is shown so. --write puts
what each command printed into the README in place of what it showed (to be read over
before it is committed).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

SHOWN_DIR = "/tmp/try"


def transcripts(readme):
    """(line number, command, expected output lines) for every transcript command."""
    steps = []
    block = []
    start = 0
    lines = readme.split("\n") + [""]
    for number, line in enumerate(lines, 1):
        if line.startswith("    ") or (line == "" and block):
            if not block:
                start = number
            block.append(line[4:])
            continue
        if block:
            ended_by_text = block[-1] != ""
            while block and block[-1] == "":
                block.pop()
            if block and block[0].startswith("$ "):
                if ended_by_text:
                    # Text that runs on from a transcript without a blank line is a line
                    # of output that lost its indent, not the prose after it.
                    sys.exit(f"README line {number}: a transcript runs on into '{line}'")
                steps.extend(commands_of(block, start))
            block = []
    return steps


def commands_of(block, start):
    steps = []
    for offset, line in enumerate(block):
        if line.startswith("$ "):
            steps.append((start + offset, line[2:], []))
        else:
            steps[-1][2].append(line)
    return steps


def as_a_terminal_shows(line):
    """A carriage return sends the cursor back to the start of the line: what follows it
    is drawn over what was there."""
    cells = []
    for part in line.split("\r"):
        cells[:len(part)] = part
    return "".join(cells)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("readme")
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--write", action="store_true")
    args = ap.parse_args()
    with open(args.readme, encoding="utf-8") as f:
        text = f.read()
    steps = transcripts(text)
    printed_by_line = {}
    if not steps:
        sys.exit(f"{args.readme}: no example transcript found")
    bin_dir = tempfile.mkdtemp(prefix="niblo-readme-bin-")
    work = os.path.realpath(tempfile.mkdtemp(prefix="niblo-readme-"))
    os.symlink(os.path.abspath(args.niblo), os.path.join(bin_dir, "niblo"))
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
               LC_ALL="C.UTF-8", TMPDIR=work)
    env.pop("COLUMNS", None)
    failures = 0
    try:
        for number, command, expected in steps:
            r = subprocess.run(["bash", "-c", command + " 2>&1"], cwd=work, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60)
            printed = r.stdout.decode("utf-8", errors="replace")
            shown = printed.replace(os.path.realpath(work), SHOWN_DIR).split("\n")
            if shown and shown[-1] == "":
                shown.pop()
            if r.returncode != 0:
                shown.append(f"[status {r.returncode}]")
            # Trailing blanks are invisible in a README and editors take them away.
            shown = [re.sub(r"[ \t]+$", "", as_a_terminal_shows(s)) for s in shown]
            printed_by_line[number] = (len(expected), shown)
            if shown != expected:
                failures += 1
                print(f"README line {number}: $ {command}")
                print("  shown in the README:")
                print("".join(f"    |{s}\n" for s in expected), end="")
                print("  printed:")
                print("".join(f"    |{s}\n" for s in shown), end="")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(bin_dir, ignore_errors=True)
    print(f"{len(steps)} README commands, {failures} not as shown")
    if args.write:
        lines = text.split("\n")
        for number in sorted(printed_by_line, reverse=True):
            count, shown = printed_by_line[number]
            lines[number:number + count] = [("    " + s) if s else "" for s in shown]
        with open(args.readme, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        return
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
