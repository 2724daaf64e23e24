#!/usr/bin/env python3
"""How fast NIBLO makes and applies patch files, against the runs and tools that read the
same files, in the same run.

    python3 bench/patch.py [--niblo build/niblo] [--mib 1024] [--edits 1000] [--rounds 3]
                           [--dir DIR]

Files of --mib MiB that differ in --edits bytes spread over them live in a temporary
directory under DIR (default /tmp; give a loop-mounted XFS with reflink, or ext4, to see
each). Each figure is the median of alternating rounds after a warm-up that puts the files
in the page cache:
  * make: `patch:OUT` from the two files against `compare:3` of the same files (which
    lists the same differing positions); peak resident memory of the make;
  * apply: the patch applied to a fresh copy of the first file (the copy not timed)
    against a find of a value the file does not hold (`find`) and `dd conv=fsync` of the
    file over a settled copy of it (`dd`), with the peak memory of the apply; where the
    file system shares blocks (the copy is a clone), the new space the apply took (free
    space before and after, all written back), beside the 4 KiB blocks its edits touch.
The ratios are what to read: absolute times depend on the machine and its load.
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
GNU_TIME = "/usr/bin/time"


def timed(cmd, expect, rss_file=None):
    """Seconds and peak RSS in KiB (0 when unknown) of one run."""
    wrapped = cmd
    if rss_file and os.path.exists(GNU_TIME):
        wrapped = [GNU_TIME, "-f", "%M", "-o", rss_file] + cmd
    start = time.perf_counter()
    r = subprocess.run(wrapped, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if r.returncode not in expect:
        sys.exit(f"{' '.join(cmd)}: status {r.returncode}: {r.stderr.decode(errors='replace')}")
    rss = 0
    if wrapped is not cmd:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
    return seconds, rss


def make_files(directory, mib, edits):
    rng = random.Random(11)
    a = os.path.join(directory, "a.bin")
    b = os.path.join(directory, "b.bin")
    block = bytearray(rng.randbytes(MIB))
    with open(a, "wb") as fa:
        for i in range(mib):
            block[0:8] = i.to_bytes(8, "little")  # no two blocks alike
            fa.write(block)
    shutil.copyfile(a, b)
    size = mib * MIB
    with open(b, "r+b") as fb:
        for k in range(edits):
            at = k * (size // edits) + rng.randrange(size // edits)
            fb.seek(at)
            old = fb.read(1)
            fb.seek(at)
            fb.write(bytes([old[0] ^ 0x5A]))
    return a, b


def free_bytes(directory):
    os.sync()
    st = os.statvfs(directory)
    return st.f_bavail * st.f_frsize


def touched_blocks(a, b, block=4096):
    """The 4 KiB blocks in which the two files differ."""
    touched = 0
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x = fa.read(block)
            if not x:
                return touched
            touched += x != fb.read(block)


def shares_blocks(directory, source):
    probe = os.path.join(directory, "probe")
    ok = subprocess.run(["cp", "--reflink=always", source, probe],
                        stderr=subprocess.DEVNULL).returncode == 0
    if os.path.exists(probe):
        os.remove(probe)
    return ok


def warm(*paths):
    for p in paths:
        with open(p, "rb") as f:
            while f.read(16 * MIB):
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", default="build/niblo")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--edits", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default="/tmp")
    args = ap.parse_args()
    niblo = os.path.abspath(args.niblo)
    work = tempfile.mkdtemp(prefix="niblo-bench-patch-", dir=args.dir)
    try:
        a, b = make_files(work, args.mib, args.edits)
        p = os.path.join(work, "a.1337")
        c = os.path.join(work, "c.bin")
        rss = os.path.join(work, "rss")
        warm(a, b)
        timed([niblo, "-s" + a, "-s" + b, "patch:" + p], {0})
        runs = {"make": [], "compare:3": [], "apply": [], "find": [], "dd": []}
        peaks = {"make": 0, "apply": 0}
        clones = shares_blocks(work, a)
        new_space = []
        for _ in range(args.rounds):
            t, m = timed([niblo, "-s" + a, "-s" + b, "patch:" + p], {0}, rss)
            runs["make"].append(t)
            peaks["make"] = max(peaks["make"], m)
            runs["compare:3"].append(timed([niblo, "-s" + a, "-s" + b, "-m:hex", "compare:3"],
                                            {0})[0])
            # A fresh copy to patch; a clone where the file system shares blocks, as cp
            # makes one, so that the copy costs what it costs there.
            subprocess.run(["cp", "--reflink=auto", a, c], check=True)
            # The copy's own writing must be over before the apply is timed: a file that
            # is patched is one that settled long ago, not one still being written back.
            os.sync()
            warm(c)
            before = free_bytes(work) if clones else 0
            t, m = timed([niblo, "-s" + c, "apply:" + p], {0}, rss)
            if clones:
                new_space.append(before - free_bytes(work))
            runs["apply"].append(t)
            peaks["apply"] = max(peaks["apply"], m)
            runs["find"].append(timed([niblo, "-s" + a, "-m:hex", "--exact",
                                       "find:f00dfacecafe0bad"], {2})[0])
            # dd writes the whole file over a settled copy, as a patch in place would: the
            # blocks of the file it replaces are freed in both runs.
            os.remove(c)
            subprocess.run(["cp", a, c], check=True)
            os.sync()
            runs["dd"].append(timed(["dd", "if=" + a, "of=" + c, "bs=1M", "conv=fsync",
                                     "status=none"], {0})[0])
            os.remove(c)
        med = {k: statistics.median(v) for k, v in runs.items()}
        print(f"{args.mib} MiB, {args.edits} differing bytes, {args.rounds} rounds, "
              f"in {args.dir}")
        print(f"make   {med['make']:.3f} s   compare:3 {med['compare:3']:.3f} s   "
              f"ratio {med['make'] / med['compare:3']:.2f}   peak {peaks['make'] / 1024:.1f} MiB")
        print(f"apply  {med['apply']:.3f} s   find {med['find']:.3f} s   ratio "
              f"{med['apply'] / med['find']:.2f}   dd conv=fsync {med['dd']:.3f} s   ratio "
              f"{med['apply'] / med['dd']:.2f}   peak {peaks['apply'] / 1024:.1f} MiB")
        if clones:
            blocks = touched_blocks(a, b)
            most = max(new_space)
            print(f"apply new space at most {most / MIB:.2f} MiB for {blocks} touched 4 KiB "
                  f"blocks: {(most - MIB) / blocks / 1024:.2f} KiB per block beyond 1 MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
