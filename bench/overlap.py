#!/usr/bin/env python3
"""Whether a run over a large file goes at the speed of reading it, on an idle machine and
on one with a processor kept busy by other work, as ratios measured in one run from the
page cache, each the median of interleaved rounds:

  find       niblo -sDATA -m:hex find:<6 bytes not in it>   against  dd bs=1M of DATA
  compare    niblo -sDATA -sCOPY -m:hex compare:3 (identical) against  dd of both, one after
             the other
  checksum   niblo -sIMAGE chksum (the whole 1 GiB image)    against  dd of IMAGE

to /dev/null, the three files 1 GiB of random bytes behind a PE header, and each NIBLO run
beside the same run of a build that reads with one thread (`--one-reader`, made with the
preset one-reader), and of an older build if one is given (`--before`).

Each round measures every run idle, then again busy: with a load generator that this
script starts for those runs and stops after them, a process that spins on one processor
(`stress-ng --cpu 1` where it is installed, else a Python loop), pinned to the last
processor this script may use unless `--unpinned`. The two conditions thus share the
machine's state, and the load average (as `uptime` gives it) is printed before and after:
on a machine where other work runs, "idle" is only as idle as the machine was.

Beside each wall time stands the processor time (user and system, which shows what the
second reading thread adds), and each run's peak resident memory (from /usr/bin/time,
whose small process the measured program is forked from). With `--cold` a third condition
reads the files from disk: before every run the files it reads are dropped from the page
cache (posix_fadvise DONTNEED, which leaves the rest of the machine's cache alone). A
run from disk now and then takes several times as long as the others, whichever build it
is: its median needs the rounds as much as the others do.

    cmake --preset release && cmake --build --preset release
    cmake --preset one-reader && cmake --build --preset one-reader
    python3 bench/overlap.py --niblo build/niblo --one-reader build-one-reader/niblo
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
RUNS = ("find", "compare", "chksum")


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


def evict(paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fdatasync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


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


class Load:
    """One processor kept busy while the runs of a busy condition are measured."""

    def __init__(self, pinned):
        self.pinned = pinned
        self.proc = None
        stress = shutil.which("stress-ng")
        self.cmd = ([stress, "--cpu", "1", "--cpu-method", "int64", "--quiet"] if stress else
                    [sys.executable, "-c", "while True: pass"])
        cpus = sorted(os.sched_getaffinity(0))
        self.cpu = cpus[-1] if pinned and len(cpus) > 1 else None

    def describe(self):
        what = "stress-ng --cpu 1" if "stress-ng" in self.cmd[0] else "a spinning Python loop"
        return what + (f" pinned to processor {self.cpu}" if self.cpu is not None else
                       " (not pinned)")

    def __enter__(self):
        pin = (lambda: os.sched_setaffinity(0, {self.cpu})) if self.cpu is not None else None
        self.proc = subprocess.Popen(self.cmd, preexec_fn=pin, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(0.2)  # running before the first measured run starts
        return self

    def __exit__(self, *exc):
        os.killpg(self.proc.pid, 9)
        self.proc.wait()


def uptime():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f}, {five:.2f}, {fifteen:.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--one-reader", help="a build made with the preset one-reader "
                    "(NIBLO_ONE_READER=ON), measured beside it")
    ap.add_argument("--before", help="an older build of niblo, measured beside it")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--dir", default="/tmp")
    ap.add_argument("--idle-only", action="store_true", help="leave out the busy condition")
    ap.add_argument("--unpinned", action="store_true",
                    help="let the load generator run on any processor")
    ap.add_argument("--cold", action="store_true", help="also read the files from disk")
    args = ap.parse_args()
    builds = {"niblo": os.path.abspath(args.niblo)}
    if args.one_reader:
        builds["one reader"] = os.path.abspath(args.one_reader)
    if args.before:
        builds["before"] = os.path.abspath(args.before)
    root = tempfile.mkdtemp(prefix="niblo-bench-overlap-", dir=args.dir)
    try:
        data = os.path.join(root, "data.bin")
        copy = os.path.join(root, "copy.bin")
        image = os.path.join(root, "image.exe")
        make_file(data, args.size_mib * MiB)
        shutil.copyfile(data, copy)
        shutil.copyfile(data, image)
        dd = lambda path: ["dd", "bs=1M", "if=" + path, "of=/dev/null", "status=none"]  # noqa: E731
        reads = {"find": [data], "compare": [data, copy], "chksum": [image]}
        jobs = {
            ("find", "dd"): lambda: run_once(dd(data)),
            ("compare", "dd"): lambda: run_pair([dd(data), dd(copy)]),
            ("chksum", "dd"): lambda: run_once(dd(image)),
        }
        for name, b in builds.items():
            jobs[("find", name)] = lambda b=b: run_once(
                [b, "-s" + data, "-m:hex", "find:" + ABSENT], ok=(2,))
            jobs[("compare", name)] = lambda b=b: run_once(
                [b, "-s" + data, "-s" + copy, "-m:hex", "compare:3"])
            jobs[("chksum", name)] = lambda b=b: run_once([b, "-s" + image, "chksum"])
        order = [(run, who) for run in RUNS for who in ["dd"] + list(builds)]

        load = Load(pinned=not args.unpinned)
        conditions = ["idle"] + ([] if args.idle_only else ["busy"])
        got = {c: {key: [] for key in order} for c in conditions}
        cold = {key: [] for key in order} if args.cold else None
        loads = [uptime()]
        for fn in jobs.values():  # into the page cache
            fn()
        for _ in range(args.rounds):
            for c in conditions:
                if c == "busy":
                    with load:
                        for key in order:
                            got[c][key].append(jobs[key]())
                else:
                    for key in order:
                        got[c][key].append(jobs[key]())
        if cold is not None:
            for _ in range(args.rounds):
                for key in order:
                    evict(reads[key[0]])
                    cold[key].append(jobs[key]())
            for fn in jobs.values():
                fn()
        loads.append(uptime())

        def med(rs):
            return (statistics.median(x[0] for x in rs), statistics.median(x[1] for x in rs),
                    max(x[2] for x in rs))

        print(f"files of {args.size_mib} MiB; medians of {args.rounds} rounds, the runs "
              f"interleaved; busy: {load.describe()}")
        print(f"  {len(os.sched_getaffinity(0))} processors for this script; "
              f"{loads[0]} before, {loads[1]} after")
        tables = [(c, {k: med(v) for k, v in got[c].items()}) for c in conditions]
        if cold is not None:
            tables.append(("cold", {k: med(v) for k, v in cold.items()}))
        peak = 0
        for c, r in tables:
            print(f"{c}: wall time in s (processor time in s)")
            print(f"  {'run':10s}" + "".join(f"{who:>20s}" for who in ["dd"] + list(builds)))
            for run in RUNS:
                print(f"  {run:10s}" + "".join(
                    f"{r[(run, who)][0]:9.3f} ({r[(run, who)][1]:6.3f})   "
                    for who in ["dd"] + list(builds)))
            peak = max([peak] + [v[2] for k, v in r.items() if k[1] == "niblo"])
        print("ratios of wall time (processor time):")
        targets = {
            ("idle", "dd"): 1.0, ("cold", "before"): 1.0,
            ("busy", "one reader"): 1.0, ("busy", "dd", "find"): 1.3,
        }
        for c, r in tables:
            for who in [w for w in ["dd", "one reader", "before"] if w == "dd" or w in builds]:
                for run in RUNS:
                    a, b = r[(run, "niblo")], r[(run, who)]
                    target = targets.get((c, who, run), targets.get((c, who)))
                    against = "dd of both" if run == "compare" and who == "dd" else who
                    mark = ""
                    if target is not None:
                        mark = f"  target <= {target:.2f} " + ("met" if a[0] / b[0] <= target
                                                              else "MISSED")
                    print(f"  {c:5s} {run:8s} / {against:11s} {a[0] / b[0]:5.2f}"
                          f"  ({a[1] / b[1]:5.2f}){mark}")
        print(f"  peak memory of NIBLO's runs {peak / 1024:5.1f} MiB  (target < 16)")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
