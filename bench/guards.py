#!/usr/bin/env python3
"""What the patterns and the guard cost a find over a 1 GiB file, as ratios measured in one
run from the page cache, each run timed in interleaved rounds:

  halves    find:7?038b4?fc (a '?' digit in the first and the fourth byte)
            against find:74038b45fc, the same find with whole bytes     (target <= 1.1)
  edges     find:?4038b45f? (the halves on the two end bytes)
            against the same whole-byte find                             (target <= 1.1)
  expect    find:74038b45fc expect:N (N the number it finds)
            against the same find without expect:                        (target <= 1.02)
  again     the whole-byte find against itself: the noise of the machine, which the
            other ratios cannot be told apart from when they come as close to 1

The file is random bytes with the value placed once a MiB, on the disk given with --dir
(not a tmpfs: the point is the program as it reads a real file, the file in the page cache
after a first read). Each ratio is given from the best round of each side and from the
median of the rounds' ratios: on a machine that other work keeps busy the best rounds are
the runs that went undisturbed, and the median the typical run.

    cmake --preset release && cmake --build --preset release
    python3 bench/guards.py --niblo build/niblo --dir /var/tmp
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time

MiB = 1 << 20
VALUE = bytes.fromhex("74038b45fc")
WHOLE = "find:74038b45fc"
RUNS = {
    "whole": [WHOLE],
    "halves": ["find:7?038b4?fc"],
    "edges": ["find:?4038b45f?"],
    "expect": [WHOLE],  # expect: is added once the number of matches is known
    "again": [WHOLE],   # the same run as whole: how far two identical runs differ here
}


def make_file(root, size):
    """Random bytes, the value once a MiB; random bytes hold no 5-byte value by chance, and
    none that the halves let through either (they are placed away from the others)."""
    rng = random.Random(8)
    block = bytearray(rng.randbytes(MiB))
    path = os.path.join(root, "data.bin")
    with open(path, "wb") as f:
        for i in range(size // MiB):
            at = (i * 7919) % (MiB - 64)
            chunk = bytearray(block)
            chunk[at:at + len(VALUE)] = VALUE
            f.write(chunk)
    return path


def file_system(path):
    r = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    return r.stdout.strip() or "unknown"


def timed(cmd, sink):
    """The wall time and the processor time (user and system, both threads) of one run."""
    with open(sink, "wb") as out:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
    return elapsed, usage.ru_utime + usage.ru_stime, p.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=12)
    ap.add_argument("--dir", default="/var/tmp")
    args = ap.parse_args()
    fs = file_system(args.dir)
    if fs in ("tmpfs", "ramfs"):
        print(f"{args.dir} is a {fs}: give a directory on a disk with --dir")
        return 2
    root = tempfile.mkdtemp(prefix="niblo-bench-guards-", dir=args.dir)
    sink = os.path.join(root, "listing.out")
    try:
        data = make_file(root, args.size_mib * MiB)
        subprocess.run(["cat", data], stdout=subprocess.DEVNULL)  # into the page cache
        base = [args.niblo, "-s" + data, "-m:hex"]
        # The listings must agree before any time counts: each run finds what the others do.
        listings = {}
        for name, extra in RUNS.items():
            subprocess.run(base + extra, stdout=open(sink, "wb"), stderr=subprocess.DEVNULL)
            listings[name] = open(sink, "rb").read()
        found = listings["whole"].count(b"\n")
        assert found == args.size_mib, f"the whole-byte find listed {found} matches"
        for name, listing in listings.items():
            assert listing == listings["whole"], f"{name} lists other matches"
        RUNS["expect"] = [WHOLE, f"expect:{found}"]

        wall = {name: [] for name in RUNS}
        cpu = {name: [] for name in RUNS}
        names = list(RUNS)
        for r in range(args.rounds):
            # Each round begins with another run, so that none is always the one that
            # follows the script's own work.
            for name in names[r % len(names):] + names[:r % len(names)]:
                sec, proc, status = timed(base + RUNS[name], sink)
                assert status == 0, f"{name} ended with status {status}"
                wall[name].append(sec)
                cpu[name].append(proc)

        print(f"file: {args.size_mib} MiB on {fs} ({args.dir}), in the page cache; "
              f"{found} matches; {args.rounds} interleaved rounds; load average "
              f"{os.getloadavg()[0]:.2f} at the end")
        for name in RUNS:
            print(f"  {name:8s} wall best {min(wall[name]):6.3f} s  median "
                  f"{statistics.median(wall[name]):6.3f} s   processor best {min(cpu[name]):6.3f} s"
                  f"  ({' '.join(RUNS[name])})")
        print("ratios, wall and processor time (best rounds; median of the rounds' ratios):")
        for name, against, target in [("halves", "whole", 1.1), ("edges", "whole", 1.1),
                                      ("expect", "whole", 1.02), ("again", "whole", 1.0)]:
            line = f"  {name:6s} / {against:6s}"
            for times in (wall, cpu):
                best = min(times[name]) / min(times[against])
                med = statistics.median(a / b for a, b in zip(times[name], times[against]))
                line += f"  {best:6.3f} ({med:6.3f})"
            print(line + (f"  (target <= {target})" if name != "again" else "  (noise)"))
    finally:
        shutil.rmtree(root)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
