#!/usr/bin/env python3
"""How fast NIBLO compares two files, against cmp on the same files in the same run.

    python3 bench/compare.py [--build build] [--ident-mib 1024] [--diff-mib 32] [--rounds 3]

Two measurements, each the median of a few alternating rounds after a warm-up that puts
the files in the page cache:
  * identical files, compare:3 (only differing positions, so nothing is printed) against
    `cmp`; the bench_read_floor program (read both files, memcmp) shows the floor;
  * files that differ in every byte, compare:5 (every position printed) against `cmp -l`
    (which prints every difference too); the output goes into a pipe that is read and
    thrown away, as in `niblo ... | tool`.
Also the peak resident memory of every NIBLO run. Needs the bench preset's build
(cmake --preset bench && cmake --build --preset bench). Files live in a temporary
directory under /tmp and are removed at the end.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


# Linux carries the peak of the pre-exec image into a child's ru_maxrss, so a program
# started straight from this (large) interpreter would report the interpreter's size:
# GNU time forks from a small image and reports the program's own peak.
GNU_TIME = "/usr/bin/time"


def run(cmd, expect_status, rss_file):
    """Seconds, bytes written to stdout, peak RSS in KiB (0 when unknown)."""
    wrapped = [GNU_TIME, "-f", "%M", "-o", rss_file] + cmd if os.path.exists(GNU_TIME) else cmd
    start = time.perf_counter()
    proc = subprocess.Popen(wrapped, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out = 0
    while True:
        chunk = proc.stdout.read(MIB)
        if not chunk:
            break
        out += len(chunk)
    status = proc.wait()
    seconds = time.perf_counter() - start
    if status != expect_status:
        sys.exit(f"{' '.join(cmd)}: status {status}, expected {expect_status}")
    rss = 0
    if wrapped is not cmd:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
    return seconds, out, rss


def make_files(directory, ident_mib, diff_mib):
    rng = random.Random(7)
    block = rng.randbytes(MIB)
    ident1 = os.path.join(directory, "ident1")
    with open(ident1, "wb") as f:
        for i in range(ident_mib):
            f.write(block[i % MIB:] + block[:i % MIB])
    ident2 = os.path.join(directory, "ident2")
    shutil.copyfile(ident1, ident2)
    diff1 = os.path.join(directory, "diff1")
    diff2 = os.path.join(directory, "diff2")
    flipped = bytes(b ^ 0x80 for b in block)  # never equal, with or without case
    with open(diff1, "wb") as f1, open(diff2, "wb") as f2:
        for _ in range(diff_mib):
            f1.write(block)
            f2.write(flipped)
    return ident1, ident2, diff1, diff2


def style5_bytes(n):
    """Bytes of compare:5 for n differing positions: six digits and a line feed, seven
    from position 0x1000000 on."""
    six = min(n, 1 << 24)
    return 7 * six + 8 * (n - six)


def measure(label, commands, rounds, rss_file):
    """commands: name -> (argv, status, check of the output size or None)."""
    times = {name: [] for name in commands}
    peak = {name: 0 for name in commands}
    for round_no in range(rounds + 1):
        for name, (cmd, status, want_out) in commands.items():
            seconds, out, rss = run(cmd, status, rss_file)
            if want_out is not None and out != want_out:
                sys.exit(f"{label}: {name} wrote {out} bytes, expected {want_out}")
            peak[name] = max(peak[name], rss)
            if round_no > 0:  # round 0 warms the page cache
                times[name].append(seconds)
    return {name: statistics.median(t) for name, t in times.items()}, peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--ident-mib", type=int, default=1024)
    ap.add_argument("--diff-mib", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    niblo = os.path.join(a.build, "niblo")
    floor = os.path.join(a.build, "bench", "bench_read_floor")
    for p in (niblo, floor):
        if not os.path.exists(p):
            sys.exit(f"{p} is missing: cmake --preset bench && cmake --build --preset bench")
    if shutil.which("cmp") is None:
        sys.exit("cmp is missing (Debian package diffutils)")

    workdir = tempfile.mkdtemp(prefix="niblo-bench-compare-", dir="/tmp")
    try:
        ident1, ident2, diff1, diff2 = make_files(workdir, a.ident_mib, a.diff_mib)
        rss_file = os.path.join(workdir, "rss")
        compare = [niblo, "-m:hex", "-s" + ident1, "-s" + ident2]
        t, peak_ident = measure("identical", {
            "niblo": (compare + ["compare:3"], 0, 0),
            "cmp": (["cmp", ident1, ident2], 0, 0),
            "floor": ([floor, ident1, ident2], 0, 0),
        }, a.rounds, rss_file)
        print(f"identical {a.ident_mib} MiB files, compare:3 vs cmp:")
        print(f"  niblo {t['niblo']:.3f} s   cmp {t['cmp']:.3f} s   floor {t['floor']:.3f} s")
        print(f"  speed-up over cmp: {t['cmp'] / t['niblo']:.2f}x (target >= 4x)")
        print(f"  niblo / floor: {t['niblo'] / t['floor']:.2f}")

        n = a.diff_mib * MIB
        t, peak_diff = measure("every byte", {
            "niblo": ([niblo, "-m:hex", "-s" + diff1, "-s" + diff2, "compare:5"], 0,
                      style5_bytes(n)),
            "cmp -l": (["cmp", "-l", diff1, diff2], 1, None),
        }, a.rounds, rss_file)
        print(f"{a.diff_mib} MiB files differing in every byte, compare:5 vs cmp -l (into a pipe):")
        print(f"  niblo {t['niblo']:.3f} s   cmp -l {t['cmp -l']:.3f} s")
        print(f"  speed-up over cmp -l: {t['cmp -l'] / t['niblo']:.2f}x (target >= 1x)")

        if not os.path.exists(GNU_TIME):
            print(f"peak resident memory: not measured ({GNU_TIME} is missing, package time)")
        else:
            peak = max(peak_ident["niblo"], peak_diff["niblo"]) / 1024
            print(f"peak resident memory of niblo: {peak:.1f} MiB (target < 16 MiB); "
                  f"cmp {max(peak_ident['cmp'], peak_diff['cmp -l']) / 1024:.1f} MiB")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
