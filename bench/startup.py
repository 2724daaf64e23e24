#!/usr/bin/env python3
"""What a run over a small file costs against the tools people run over small files, as
ratios measured in one run, each the median of many runs interleaved in rounds:

  find     niblo -sFILE -m:text find:world   against  grep -obUaiF world FILE
  change   niblo -sFILE -m:text change:world to:world, which writes a new file, syncs it
           and renames it over the source, against  sed -i s/world/world/ FILE  followed by
           sync -d FILE (both durable; the two timed one after the other)
  loop     a shell loop running the find over 1,000 files of 12 bytes, against the same
           loop running grep (the median of a few loops)

on a file of 12 bytes ("hello world\\n"). The runs are started with posix_spawn and
reaped with wait4: beside each wall time stands its processor time (user and system). The
peak resident memory of a find and a change is taken apart, from /usr/bin/time (a small
process, so that the figure is not that of this Python).

    cmake --preset release && cmake --build --preset release
    python3 bench/startup.py --niblo build/niblo
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TIME = "/usr/bin/time"
TEXT = b"hello world\n"


def spawn(cmd):
    """Wall time and processor time of one run, started with posix_spawn (no fork of this
    Python) and reaped with wait4 (microseconds of user and system time)."""
    exe = shutil.which(cmd[0])
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
    t0 = time.perf_counter()
    pid = os.posix_spawn(exe, cmd, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{cmd} failed ({os.waitstatus_to_exitcode(status)})")
    return wall, usage.ru_utime + usage.ru_stime


def peak_kib(cmd):
    """Peak resident memory of one run (KiB, 0 when unknown), from /usr/bin/time, a small
    process, so that the figure is not that of this Python."""
    if not os.path.exists(TIME):
        return 0
    p = subprocess.run([TIME, "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    return int(p.stderr.split()[-1])


def run_once(cmd):
    wall, cpu = spawn(cmd)
    return wall, cpu, 0


def run_pair(cmds):
    """Commands run one after the other, counted as one."""
    parts = [run_once(c) for c in cmds]
    return (sum(p[0] for p in parts), sum(p[1] for p in parts), max(p[2] for p in parts))


def interleaved(rounds, jobs):
    """Each job once per round, so that a slow spell of a shared machine falls on all of
    them alike; per job the median wall time, the median processor time and the peak."""
    got = {name: [] for name in jobs}
    for _ in range(rounds):
        for name, fn in jobs.items():
            got[name].append(fn())
    return {name: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs),
                   max(r[2] for r in rs)) for name, rs in got.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--runs", type=int, default=41)
    ap.add_argument("--loops", type=int, default=5)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--before", help="an older build of niblo, whose find is measured beside")
    args = ap.parse_args()
    n = os.path.abspath(args.niblo)
    root = tempfile.mkdtemp(prefix="niblo-bench-start-", dir=args.dir)
    try:
        small = os.path.join(root, "small.txt")
        other = os.path.join(root, "other.txt")
        for path in (small, other):
            with open(path, "wb") as f:
                f.write(TEXT)
        many = os.path.join(root, "many")
        os.mkdir(many)
        for i in range(args.files):
            with open(os.path.join(many, f"f{i:04}.txt"), "wb") as f:
                f.write(TEXT)

        jobs = {
            "niblo find": lambda: run_once([n, "-s" + small, "-m:text", "find:world"]),
            "grep -obUaiF": lambda: run_once(["grep", "-obUaiF", "world", small]),
            "niblo change": lambda: run_once([n, "-s" + small, "-m:text", "change:world",
                                              "to:world"]),
            "sed -i + sync -d": lambda: run_pair([["sed", "-i", "s/world/world/", other],
                                                  ["sync", "-d", other]]),
        }
        if args.before:
            b = os.path.abspath(args.before)
            jobs["older build find"] = lambda: run_once([b, "-s" + small, "-m:text", "find:world"])
        r = interleaved(args.runs, jobs)
        niblo_loop = ("for f in \"$0\"/*; do \"$1\" -s\"$f\" -m:text find:world; done >/dev/null")
        grep_loop = "for f in \"$0\"/*; do grep -obUaiF world \"$f\"; done >/dev/null"
        r.update(interleaved(args.loops, {
            "niblo loop": lambda: run_once(["bash", "-c", niblo_loop, many, n]),
            "grep loop": lambda: run_once(["bash", "-c", grep_loop, many]),
        }))

        peaks = {
            "niblo find": peak_kib([n, "-s" + small, "-m:text", "find:world"]),
            "niblo change": peak_kib([n, "-s" + small, "-m:text", "change:world", "to:world"]),
        }
        for name, kib in peaks.items():
            r[name] = r[name][:2] + (kib,)
        print(f"a file of {len(TEXT)} bytes; medians of {args.runs} runs "
              f"({args.loops} loops over {args.files} files)")
        for name, (wall, cpu, _) in r.items():
            print(f"  {name:18s} {wall * 1000:8.2f} ms  (processor {cpu * 1000:7.2f} ms)")

        def ratio(a, b):
            return r[a][0] / r[b][0]

        print("ratios of wall time:")
        print(f"  find / grep -obUaiF              {ratio('niblo find', 'grep -obUaiF'):5.2f}"
              "  (target <= 1)")
        print(f"  change / sed -i + sync -d        {ratio('niblo change', 'sed -i + sync -d'):5.2f}"
              "  (target <= 1)")
        print(f"  1,000-file loop / grep loop      {ratio('niblo loop', 'grep loop'):5.2f}"
              "  (target <= 1)")
        peak = max(peaks.values())
        print(f"  peak memory of NIBLO's runs      {peak / 1024:5.1f} MiB  (target < 16)")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
