#!/usr/bin/env python3
"""Runs N copies of one command at the same moment and passes when every copy passes: a
test suite started twice on one machine (two checkouts, or CI beside a developer's run)
must not trip over itself.

    at_once.py N COMMAND [ARG...]

Each copy's output is kept apart and printed, under its number, when it failed.
"""
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 3 or not sys.argv[1].isdigit():
        print(__doc__.strip().splitlines()[-3].strip(), file=sys.stderr)
        return 2
    copies = int(sys.argv[1])
    command = sys.argv[2:]
    logs = [tempfile.TemporaryFile() for _ in range(copies)]
    runs = [subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT) for log in logs]
    statuses = [r.wait() for r in runs]
    for i, (status, log) in enumerate(zip(statuses, logs)):
        print(f"copy {i + 1}: status {status}")
        if status != 0:
            log.seek(0)
            sys.stdout.write(log.read().decode("utf-8", "replace"))
    return 0 if all(s == 0 for s in statuses) else 1


if __name__ == "__main__":
    sys.exit(main())
