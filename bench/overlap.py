#!/usr/bin/env python3
"""Whether a run over a large file goes at the speed of reading it, as ratios measured in
one run from the page cache, each the median of interleaved rounds:

  find       niblo -sDATA -m:hex find:<6 bytes not in it>   against  dd bs=1M of DATA
  compare    niblo -sDATA -sCOPY -m:hex compare:3 (identical) against  dd of both, one after
             the other
  checksum   niblo -sIMAGE chksum (the whole 1 GiB image)    against  dd of IMAGE

to /dev/null, the three files 1 GiB of random bytes behind a PE header. Beside each wall
time stands the processor time (user and system, which shows what the second reading
thread adds), and each run's peak resident memory (from /usr/bin/time, whose small
process the measured program is forked from).

    cmake --preset release && cmake --build --preset release
    python3 bench/overlap.py --niblo build/niblo [--before OLD/niblo]
"""
import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20
TIME = "/usr/bin/time"
ABSENT = "4e69624c6f56"  # "NibLoV", taken out of the random bytes


def pe_header():
    head = bytearray(0x200)
    head[0:2] = b"MZ"
    struct.pack_into("<i", head, 0x3C, 0x80)
    head[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", head, 0x80 + 20, 0xF0)
    struct.pack_into("<H", head, 0x80 + 24, 0x20B)
    return bytes(head)


def make_file(path, size):
    rng = random.Random(7)
    piece = rng.randbytes(16 * MiB).replace(b"NibLoV", b"NibLoW")
    with open(path, "wb") as f:
        f.write(pe_header())
        left = size - 0x200
        while left > 0:
            chunk = piece[:min(left, len(piece))]
            f.write(chunk)
            left -= len(chunk)


def run_once(cmd, ok=(0,)):
    """Wall time, processor time (of /usr/bin/time and the run) and peak memory in KiB."""
    measured = [TIME, "-f", "%M"] + cmd if os.path.exists(TIME) else cmd
    t0 = time.perf_counter()
    p = subprocess.Popen(measured, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode not in ok:
        sys.exit(f"{cmd} failed ({p.returncode}): {err.decode(errors='replace')}")
    peak = int(err.split()[-1]) if os.path.exists(TIME) else 0
    return wall, usage.ru_utime + usage.ru_stime, peak


def run_pair(cmds):
    parts = [run_once(c) for c in cmds]
    return (sum(p[0] for p in parts), sum(p[1] for p in parts), max(p[2] for p in parts))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--before", help="an older build of niblo, measured beside it")
    args = ap.parse_args()
    n = os.path.abspath(args.niblo)
    root = tempfile.mkdtemp(prefix="niblo-bench-overlap-", dir=args.dir)
    try:
        data = os.path.join(root, "data.bin")
        copy = os.path.join(root, "copy.bin")
        image = os.path.join(root, "image.exe")
        make_file(data, args.size_mib * MiB)
        shutil.copyfile(data, copy)
        shutil.copyfile(data, image)
        dd = lambda path: ["dd", "bs=1M", "if=" + path, "of=/dev/null", "status=none"]  # noqa: E731
        jobs = {
            "dd DATA": lambda: run_once(dd(data)),
            "niblo find": lambda: run_once([n, "-s" + data, "-m:hex", "find:" + ABSENT], ok=(2,)),
            "dd DATA, dd COPY": lambda: run_pair([dd(data), dd(copy)]),
            "niblo compare": lambda: run_once([n, "-s" + data, "-s" + copy, "-m:hex", "compare:3"]),
            "dd IMAGE": lambda: run_once(dd(image)),
            "niblo chksum": lambda: run_once([n, "-s" + image, "chksum"]),
        }
        if args.before:
            b = os.path.abspath(args.before)
            jobs["before find"] = lambda: run_once([b, "-s" + data, "-m:hex", "find:" + ABSENT],
                                                   ok=(2,))
            jobs["before compare"] = lambda: run_once([b, "-s" + data, "-s" + copy, "-m:hex",
                                                       "compare:3"])
            jobs["before chksum"] = lambda: run_once([b, "-s" + image, "chksum"])
        for fn in jobs.values():  # into the page cache
            fn()
        got = {name: [] for name in jobs}
        for _ in range(args.rounds):
            for name, fn in jobs.items():
                got[name].append(fn())
        r = {name: (statistics.median(x[0] for x in rs), statistics.median(x[1] for x in rs),
                    max(x[2] for x in rs)) for name, rs in got.items()}

        print(f"files of {args.size_mib} MiB in the page cache; medians of {args.rounds} rounds")
        for name, (wall, cpu, peak) in r.items():
            print(f"  {name:18s} {wall:7.3f} s  (processor {cpu:6.3f} s)  peak {peak / 1024:5.1f} MiB")
        print("ratios of wall time (processor time):")
        for what, a, b in (("find / dd", "niblo find", "dd DATA"),
                           ("compare / dd of both", "niblo compare", "dd DATA, dd COPY"),
                           ("checksum / dd", "niblo chksum", "dd IMAGE")):
            print(f"  {what:22s} {r[a][0] / r[b][0]:5.2f}  ({r[a][1] / r[b][1]:5.2f})"
                  "  (target <= 1.15)")
        if args.before:
            for what in ("find", "compare", "chksum"):
                print(f"  {what} / the older build's  {r['niblo ' + what][0] / r['before ' + what][0]:5.2f}"
                      f"  ({r['niblo ' + what][1] / r['before ' + what][1]:5.2f})")
        peak = max(v[2] for k, v in r.items() if k.startswith("niblo"))
        print(f"  peak memory of NIBLO's runs {peak / 1024:5.1f} MiB  (target < 16)")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
