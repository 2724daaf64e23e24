#!/usr/bin/env python3
"""The checksum repair on a 1 GiB image, against the read-and-memchr floor, in one run.

    python3 bench/chsum.py [--build build] [--size-mib 1024] [--rounds 5]

Build first with the bench preset (cmake --preset bench && cmake --build --preset bench).
Measures, from the page cache, each round in the same order:
  floor         bench_floor: read the file in 1 MiB blocks, memchr over every byte
  calc          chsum_tool calc 0: NIBLO's checksum of the whole image
  scan          chsum_tool find on the same size with the image at its very end
  fix normal    chsum_tool fix normal on the image: checksum and write
and prints each as a ratio to the floor (median of the rounds), with the peak resident
memory of NIBLO's runs. python3-pefile's generate_checksum on a 32 MiB slice gives the
reference most users would otherwise reach for, scaled to the same size. The files live
in /tmp and are deleted at the end.
"""
import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time

PIECE = 16 << 20


def random_piece(seed):
    # No 0xA5 (the floor's memchr then reads every block to its end) and no "M" (the
    # scan then meets no candidate but the image's own).
    data = random.Random(seed).randbytes(PIECE)
    return data.replace(b"\xa5", b"\xa4").replace(b"M", b"N")


def pe_header():
    head = bytearray(0x200)
    head[0:2] = b"MZ"
    struct.pack_into("<i", head, 0x3C, 0x80)
    head[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", head, 0x80 + 24, 0x20B)
    return bytes(head)


def make_files(tmp, size):
    image = os.path.join(tmp, "image.exe")
    behind = os.path.join(tmp, "behind.bin")
    piece = random_piece(1)
    head = pe_header()
    with open(image, "wb") as a, open(behind, "wb") as b:
        a.write(head)
        left = size - len(head)
        while left > 0:
            chunk = piece[:min(left, PIECE)]
            a.write(chunk)
            b.write(chunk)
            left -= len(chunk)
        b.write(head)  # the only image lies at the very end
    return image, behind


TIME = "/usr/bin/time"


def timed(cmd):
    """Wall time and peak resident memory (KiB) of one run. The peak comes from
    /usr/bin/time, whose own small process is what the measured program is forked from;
    a child forked straight from this Python would inherit its much larger size."""
    if os.path.exists(TIME):
        cmd = [TIME, "-f", "%M"] + cmd
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{cmd} failed: {proc.stderr.decode(errors='replace')}")
    peak = int(proc.stderr.split()[-1]) if os.path.exists(TIME) else 0
    return elapsed, peak


def pefile_seconds(tmp):
    """pefile's generate_checksum on a 32 MiB image, in seconds."""
    path = os.path.join(tmp, "small.exe")
    with open(path, "wb") as f:
        f.write(pe_header() + random_piece(2)[:(32 << 20) - 0x200])
    script = ("import sys, time, pefile\n"
              "pe = pefile.PE(sys.argv[1], fast_load=True)\n"
              "t = time.perf_counter(); pe.generate_checksum()\n"
              "print(time.perf_counter() - t)\n")
    try:
        r = subprocess.run(["/usr/bin/python3", "-c", script, path], capture_output=True,
                           timeout=600)
    except (OSError, subprocess.TimeoutExpired):
        return None
    finally:
        os.remove(path)
    return float(r.stdout) if r.returncode == 0 else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    floor_exe = os.path.join(args.build, "bench", "bench_floor")
    tool = os.path.join(args.build, "tests", "chsum_tool")
    for exe in (floor_exe, tool):
        if not os.path.exists(exe):
            sys.exit(f"{exe} is missing: build with the bench preset first")
    size = args.size_mib << 20

    tmp = tempfile.mkdtemp(prefix="niblo-bench-chsum-", dir="/tmp")
    try:
        image, behind = make_files(tmp, size)
        runs = {
            "floor": [floor_exe, image, "0xA5"],
            "calc": [tool, "calc", "0", image],
            "scan": [tool, "find", behind],
            "fix normal": [tool, "fix", "normal", image],
        }
        timed(runs["floor"])  # bring both files into the page cache
        timed([floor_exe, behind, "0xA5"])
        times = {k: [] for k in runs}
        peak = {k: 0 for k in runs}
        for _ in range(args.rounds):
            for name, cmd in runs.items():
                t, rss = timed(cmd)
                times[name].append(t)
                peak[name] = max(peak[name], rss)
        base = statistics.median(times["floor"])
        gib = size / (1 << 30)
        print(f"checksum repair, {args.size_mib} MiB, median of {args.rounds} rounds "
              f"(files in the page cache)")
        for name in runs:
            t = statistics.median(times[name])
            print(f"  {name:10s} {t:7.3f} s  {gib / t:6.2f} GiB/s  ratio {t / base:5.2f}  "
                  f"peak {peak[name] / 1024:5.1f} MiB")
        slow = pefile_seconds(tmp)
        if slow is not None:
            scaled = slow * size / (32 << 20)
            print(f"  pefile     {scaled:7.1f} s  (32 MiB measured, scaled)  ratio "
                  f"{scaled / base:5.0f}")
        worst = max(statistics.median(times[k]) for k in ("calc", "fix normal")) / base
        heaviest = max(peak[k] for k in runs if k != "floor") / 1024
        print(f"calc/floor {statistics.median(times['calc']) / base:.2f} (target <= 1.5), "
              f"worst NIBLO ratio {worst:.2f}, peak {heaviest:.1f} MiB (target < 16)")
    finally:
        for n in os.listdir(tmp):
            os.remove(os.path.join(tmp, n))
        os.rmdir(tmp)


if __name__ == "__main__":
    main()
