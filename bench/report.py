#!/usr/bin/env python3
"""What the printers cost: a find of a 1 GiB file with 1,024 matches, a comparison of two
such files with 1,024 differing bytes and a change of the 1,024 matches, with the text
printer and with --json, beside the same runs of a build from before the printers (--old).
Runs are interleaved and each figure is the best of a few, with the files in the page
cache: the time on the clock, and the processor time the run took (both its threads), which
other work on a busy machine disturbs less. The same text find is timed twice, so that the
machine's own noise shows beside the ratios.

    cmake --preset release && cmake --build --preset release
    python3 bench/report.py --niblo build/niblo --old OLD/niblo
"""
import argparse
import os
import random
import shutil
import subprocess
import tempfile
import time

VALUE = b"NibLoVaL"
MiB = 1 << 20


def make_files(root, size):
    """A file of random bytes with the value once in every MiB, and its twin with one byte
    changed in every MiB."""
    rng = random.Random(7)
    block = rng.randbytes(MiB)
    one = os.path.join(root, "one.bin")
    two = os.path.join(root, "two.bin")
    with open(one, "wb") as a, open(two, "wb") as b:
        for i in range(size // MiB):
            at = (i * 7919) % (MiB - 64)
            chunk = bytearray(block)
            chunk[at:at + 8] = VALUE
            a.write(chunk)
            chunk[at + 3] ^= 0x5A
            b.write(chunk)
    return one, two


def timed(cmd, sink, before=None):
    """Seconds on the clock, seconds of processor time, and the status."""
    if before:
        before()
    with open(sink, "wb") as out:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        _pid, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--old", required=True, help="a build from before the printers")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir", default="/tmp")
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="niblo-bench-report-", dir=args.dir)
    sink = os.path.join(root, "out")
    try:
        one, two = make_files(root, args.size_mib * MiB)
        for f in (one, two):  # into the page cache
            subprocess.run(["cat", f], stdout=subprocess.DEVNULL)
        target = os.path.join(root, "target.bin")

        def fresh_target():
            shutil.copyfile(one, target)
            os.sync()

        find = ["-s" + one, "-m:text", "find:" + VALUE.decode()]
        compare = ["-s" + one, "-s" + two, "compare:3", "-m:hex"]
        change = ["-s" + target, "-m:text", "change:" + VALUE.decode(), "to:NIBLOVAX"]
        runs = {
            "find text": ([args.niblo] + find, None),
            "find text again": ([args.niblo] + find, None),
            "find json": ([args.niblo, "--json"] + find, None),
            "find text old": ([args.old] + find, None),
            "compare text": ([args.niblo] + compare, None),
            "compare json": ([args.niblo, "--json"] + compare, None),
            "compare text old": ([args.old] + compare, None),
            "change text": ([args.niblo] + change, fresh_target),
            "change json": ([args.niblo, "--json"] + change, fresh_target),
            "change text old": ([args.old] + change, fresh_target),
        }
        best = {name: float("inf") for name in runs}
        cpu = {name: float("inf") for name in runs}
        status = {}
        for _ in range(args.runs):
            for name, (cmd, before) in runs.items():
                sec, used, status[name] = timed(cmd, sink, before)
                best[name] = min(best[name], sec)
                cpu[name] = min(cpu[name], used)
        print(f"files: {args.size_mib} MiB, {args.size_mib} matches of 8 bytes, "
              f"{args.size_mib} differing bytes; best of {args.runs}")
        for name, sec in best.items():
            print(f"  {name:18s} {sec:7.3f} s  processor {cpu[name]:7.3f} s  status {status[name]}")
        print("ratios (clock, processor):")
        for a, b, target in [("find json", "find text", "<= 1.05"),
                             ("find text", "find text old", "<= 1.00 (noise below)"),
                             ("find text again", "find text", "noise"),
                             ("compare json", "compare text", ""),
                             ("compare text", "compare text old", ""),
                             ("change json", "change text", ""),
                             ("change text", "change text old", "")]:
            print(f"  {a + ' / ' + b:36s} {best[a] / best[b]:6.3f} {cpu[a] / cpu[b]:6.3f}  {target}")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
