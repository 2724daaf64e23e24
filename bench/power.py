#!/usr/bin/env python3
"""What exact bytes, wildcard bytes and the progress meter cost, as ratios measured in one
run on 1 GiB: a find with --exact against the caseless find of the same value; a find of
a 6-byte value with two wildcard bytes inside against the same value without them; and a
run with a console (a pseudo-terminal that is the run's controlling terminal, where the
meter shows) against the same run without one. Each figure is the best of a few runs.

The finds read a file of random bytes from the page cache (about 0.2 s here, too short
for the meter to show, so the console's cost there is the meter's clock readings alone).
For a run that lasts long enough for the meter to be drawn and redrawn, the same bytes
three times over (3 GiB) are searched for one byte, which lists a match every 128 bytes
or so into a file.

    cmake --preset bench && cmake --build --preset bench
    python3 bench/power.py --niblo build/niblo
"""
import argparse
import fcntl
import os
import pty
import random
import resource
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import time

MiB = 1 << 20
VALUE = b"NibLoV"
PLAIN = VALUE.hex()
# The same six bytes with the third and the fifth a wildcard.
WILD = PLAIN[:4] + "??" + PLAIN[6:8] + "??" + PLAIN[10:]


def make_file(path, size):
    rng = random.Random(5)
    block = bytearray(rng.randbytes(MiB))
    with open(path, "wb") as f:
        for i in range(size // MiB):
            at = (i * 7919) % (MiB - 64)
            chunk = bytearray(block)
            chunk[at:at + len(VALUE)] = VALUE.swapcase() if i % 2 else VALUE
            f.write(chunk)


def cpu_of_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(cmd, sink):
    """The run's wall time, status and processor time (user and system)."""
    with open(sink, "wb") as out:
        c0 = cpu_of_children()
        t0 = time.perf_counter()
        p = subprocess.run(cmd, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                           start_new_session=True)
        return time.perf_counter() - t0, p.returncode, b"", cpu_of_children() - c0


def timed_on_terminal(cmd, sink):
    """The run with a pseudo-terminal of 80x25 as its controlling terminal (standard
    output to the sink, as above); returns the time, the status and what the terminal
    showed."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    shown = bytearray()
    with open(sink, "wb") as out:
        c0 = cpu_of_children()
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdin=slave, stdout=out, stderr=slave, start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        while True:
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    data = b""
                if not data:
                    break
                shown += data
            elif p.poll() is not None:
                break
        p.wait()
        elapsed = time.perf_counter() - t0
    os.close(master)
    return elapsed, p.returncode, bytes(shown), cpu_of_children() - c0


def interleaved(runs, jobs):
    """Runs every job once per round, `runs` rounds, so that a slow spell of the machine
    falls on all of them alike; the best wall time of each, its last result and its best
    processor time."""
    results = {name: [] for name in jobs}
    for _ in range(runs):
        for name, (fn, cmd) in jobs.items():
            results[name].append(fn(cmd))
    return {name: (min(r[0] for r in rs), rs[-1], min(r[3] for r in rs))
            for name, rs in results.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--dir", default="/tmp")
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="niblo-bench-", dir=args.dir)
    sink = os.path.join(root, "listing.out")
    try:
        data = os.path.join(root, "random.bin")
        make_file(data, args.size_mib * MiB)
        subprocess.run(["cat", data], stdout=subprocess.DEVNULL)  # into the page cache
        long_file = os.path.join(root, "long.bin")
        with open(long_file, "wb") as f:
            subprocess.run(["cat", data, data, data], stdout=f, check=True)

        n = args.niblo
        run = lambda cmd: timed(cmd, sink)  # noqa: E731
        run_tty = lambda cmd: timed_on_terminal(cmd, sink)  # noqa: E731
        find = [n, "-s" + data, "-m:hex"]
        r = interleaved(args.runs, {
            "find caseless": (run, find + ["find:" + PLAIN]),
            "find --exact": (run, find + ["find:" + PLAIN, "--exact"]),
            "find wildcards": (run, find + ["find:" + WILD]),
            "find wildcards --exact": (run, find + ["find:" + WILD, "--exact"]),
            "find, console": (run_tty, find + ["find:" + PLAIN]),
        })
        meter_cmd = [n, "-s" + long_file, "-m:hex", "find:4e"]
        r.update(interleaved(max(3, args.runs // 2), {
            "no console": (run, meter_cmd),
            "console": (run_tty, meter_cmd),
        }))

        print(f"file: {args.size_mib} MiB, value of 6 bytes, {args.size_mib} matches "
              f"(half in the other case); wildcard value {WILD}")
        for name, (sec, last, cpu) in r.items():
            print(f"  {name:24s} {sec:7.3f} s  (processor {cpu:6.3f} s)  status {last[1]}")
        draws = r["console"][1][2].count(b" of ")
        t = {k: v[0] for k, v in r.items()}
        cpu = {k: v[2] for k, v in r.items()}
        def ratio(a, b):
            return f"{t[a] / t[b]:6.2f}   {cpu[a] / cpu[b]:6.2f}"

        print("ratios (wall time, processor time):")
        print(f"  find --exact / caseless find            {ratio('find --exact', 'find caseless')}"
              "  (target <= 1)")
        print(f"  find with 2 wildcards / without         {ratio('find wildcards', 'find caseless')}"
              "  (target <= 1.5)")
        print(f"  the same, both --exact                  "
              f"{ratio('find wildcards --exact', 'find --exact')}")
        print(f"  3 GiB dense find, console / none        {ratio('console', 'no console')}"
              f"  (meter drawn {draws} times)")
        print(f"  find, console / no console              {ratio('find, console', 'find caseless')}"
              "  (too short for the meter)")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
