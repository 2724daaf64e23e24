#!/usr/bin/env python3
"""Speed and memory of NIBLO's find and change runs on a 1 GiB file, as ratios against
tools measured in the same run: a read-and-memchr floor (bench_floor), grep, cp, dd with a
flush to disk and sed -i. Each figure is the best of a few runs with the file in the page
cache; peak memory is the child's maximum resident set.

    cmake --preset bench && cmake --build --preset bench
    python3 bench/engine.py --niblo build/niblo --floor build/bench/bench_floor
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
    rng = random.Random(5)
    # Random bytes without 0xFF, the byte the floor looks for: memchr then runs at full
    # speed, as it would for a byte that is rare. Random bytes hold no 8-byte value by
    # chance; one occurrence per MiB is placed.
    block = bytearray(rng.randbytes(MiB).replace(b"\xff", b"\xfe"))
    sparse = os.path.join(root, "sparse.bin")
    with open(sparse, "wb") as f:
        for i in range(size // MiB):
            at = (i * 7919) % (MiB - 64)
            chunk = bytearray(block)
            chunk[at:at + 8] = VALUE.swapcase() if i % 2 else VALUE
            f.write(chunk)
    # The dense file is a quarter of the size: grep needs many seconds per run on it.
    dense = os.path.join(root, "dense.bin")
    unit = (VALUE + b"........") * (MiB // 16)
    with open(dense, "wb") as f:
        for _ in range(size // MiB // 4):
            f.write(unit)
    return sparse, dense


SINK = None  # listings go to a real file: GNU grep stops at the first match when its
#              output is /dev/null, which would measure nothing


def timed(cmd, before=None):
    if before:
        before()
    with open(SINK, "wb") as out:
        t0 = time.perf_counter()
        p = subprocess.run(cmd, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        elapsed = time.perf_counter() - t0
    return elapsed, p.returncode


def peak_mib(cmd, before=None):
    """The command's own peak resident set, through /usr/bin/time: a child forked
    from this interpreter would count the interpreter's pages as its own."""
    if before:
        before()
    with open(SINK, "wb") as out:
        p = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=out,
                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    return int(p.stderr.decode().strip().splitlines()[-1]) / 1024.0


def best(cmd, runs, before=None, memory=False):
    results = [timed(cmd, before=before) for _ in range(runs)]
    rss = peak_mib(cmd, before) if memory and os.path.exists("/usr/bin/time") else float("nan")
    return min(r[0] for r in results), rss, results[0][1]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", default="/tmp")
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="niblo-bench-", dir=args.dir)
    global SINK
    SINK = os.path.join(root, "listing.out")
    try:
        sparse, dense = make_files(root, args.size_mib * MiB)
        for f in (sparse, dense):  # into the page cache
            subprocess.run(["cat", f], stdout=subprocess.DEVNULL)
        find = VALUE.decode().lower()
        r = {}
        r["floor"] = best([args.floor, sparse, "0xff"], args.runs)
        r["find"] = best([args.niblo, "-s" + sparse, "-m:text", "find:" + find], args.runs,
                         memory=True)
        r["grep -c"] = best(["grep", "-c", "-a", "-F", "-i", find, sparse], args.runs)
        r["grep -ob"] = best(["grep", "-obUaiF", find, sparse], args.runs)
        r["find dense"] = best([args.niblo, "-s" + dense, "-m:text", "find:" + find], args.runs,
                              memory=True)
        r["grep -ob dense"] = best(["grep", "-obUaiF", find, dense], 1)

        target = os.path.join(root, "target.bin")
        copy = os.path.join(root, "copy.bin")

        def fresh_target():
            shutil.copyfile(sparse, target)
            os.sync()

        def no_copy():
            if os.path.exists(copy):
                os.remove(copy)
            os.sync()

        r["change"] = best([args.niblo, "-s" + target, "-m:text", "change:" + find,
                            "to:NIBLOVAX"], args.runs, before=fresh_target, memory=True)
        r["cp"] = best(["cp", sparse, copy], args.runs, before=no_copy)
        r["dd fsync"] = best(["dd", "if=" + sparse, "of=" + copy, "bs=1M", "conv=fsync",
                              "status=none"], args.runs, before=no_copy)
        # Replacing a file of that size frees its blocks, which costs time on some file
        # systems (a discard mount); dd writing over an existing copy pays it too.
        r["dd fsync over"] = best(["dd", "if=" + sparse, "of=" + target, "bs=1M", "conv=fsync",
                                   "status=none"], args.runs, before=fresh_target)
        r["sed -i"] = best(["sed", "-i", f"s/{find}/NIBLOVAX/gI", target], 1,
                           before=fresh_target)

        print(f"file: {args.size_mib} MiB, value of 8 bytes, {args.size_mib} matches "
              f"(dense file: {args.size_mib // 4} MiB, one every 16 bytes)")
        for name, (sec, rss, status) in r.items():
            mem = "" if rss != rss else f"  peak {rss:6.1f} MiB"
            print(f"  {name:16s} {sec:7.3f} s  status {status}{mem}")
        t = {k: v[0] for k, v in r.items()}
        print("ratios:")
        print(f"  find / floor                    {t['find'] / t['floor']:6.2f}  (target <= 1.5)")
        print(f"  grep -obUaiF / find             {t['grep -ob'] / t['find']:6.2f}  (target >= 4)")
        print(f"  grep -c -a -F -i / find         {t['grep -c'] / t['find']:6.2f}")
        print(f"  grep -obUaiF / find, dense      {t['grep -ob dense'] / t['find dense']:6.2f}"
              f"  (target >= 2)")
        print(f"  change / dd conv=fsync          {t['change'] / t['dd fsync']:6.2f}  (target <= 1.3)")
        print(f"  change / dd over an old file    {t['change'] / t['dd fsync over']:6.2f}")
        print(f"  change / cp                     {t['change'] / t['cp']:6.2f}")
        print(f"  sed -i / change                 {t['sed -i'] / t['change']:6.2f}  (target >= 3)")
        peak = max(r[k][1] for k in ("find", "find dense", "change"))
        print(f"  niblo peak memory               {peak:6.1f} MiB  (target < 16)")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
