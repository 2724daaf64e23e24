#!/usr/bin/env python3
"""How fast NIBLO makes BPS patches and applies BPS and IPS patches of large files, against
the runs and tools that read and write the same files, in one run, on loop-mounted XFS
(reflink) and ext4:

  * make: `patch:OUT.bps` of two files of one size that differ in --edits bytes spread
    over them, against `compare:3` of the same files (which lists the same differences);
    peak resident memory of the make;
  * apply: the BPS, and an IPS of --edits one-byte records (an IPS reaches the first 16 MiB
    alone), each applied to a fresh copy of the first file (a clone where the file system
    shares blocks; the copy not timed), against a find of a value the file does not hold
    (XFS, where the apply clones the source and writes only the changed pages, and the BPS
    reads the source once for its CRC) and `dd bs=1M conv=fsync` of the file over a
    settled copy of it (ext4, where the apply writes the whole result); peak memory of
    each apply.

    sudo python3 bench/formats.py --niblo build/niblo [--mib 1024] [--edits 1000]
                                  [--rounds 3] [--file-systems xfs,ext4]

Each figure is the median of alternating rounds after a warm-up that puts the files in
the page cache; the ratio of the best round of each follows, which a busy machine
disturbs less. The ratios are what to read: absolute times depend on the machine and its
load. Needs root (loop mounts) and xfsprogs.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from patch import make_files, timed, warm  # noqa: E402

MIB = 1 << 20
MKFS = {"xfs": ["mkfs.xfs", "-q", "-m", "reflink=1"], "ext4": ["mkfs.ext4", "-q"]}


def settled_copy(src, dst, reflink):
    subprocess.run(["cp", "--reflink=auto" if reflink else "--reflink=never", src, dst],
                   check=True)
    # The copy's own writing must be over before the next run is timed.
    os.sync()


def write_ips(a, path, edits):
    """An IPS of `edits` one-byte records spread over the first 16 MiB of a (or all of it),
    each writing the complement of the byte it lands on."""
    reach = min(os.path.getsize(a), (1 << 24) - 1)
    out = [b"PATCH"]
    with open(a, "rb") as f:
        for k in range(edits):
            at = k * reach // edits + 7
            if at == 0x454F46:  # a record there would read as the patch's end
                at += 1
            f.seek(at)
            out.append(at.to_bytes(3, "big") + b"\0\1" + bytes([f.read(1)[0] ^ 0xFF]))
    out.append(b"EOF")
    with open(path, "wb") as f:
        f.write(b"".join(out))


def measure(niblo, point, args, fs):
    a, b = make_files(point, args.mib, args.edits)
    p = os.path.join(point, "a.bps")
    ips = os.path.join(point, "a.ips")
    write_ips(a, ips, args.edits)
    c = os.path.join(point, "c.bin")
    rss = os.path.join(point, "rss")
    warm(a, b)
    timed([niblo, "-s" + a, "-s" + b, "patch:" + p], {0})
    runs = {"make": [], "compare:3": [], "apply": [], "apply IPS": [], "other": []}
    peaks = {"make": 0, "apply": 0, "apply IPS": 0}
    for _ in range(args.rounds):
        t, m = timed([niblo, "-s" + a, "-s" + b, "patch:" + p], {0}, rss)
        runs["make"].append(t)
        peaks["make"] = max(peaks["make"], m)
        runs["compare:3"].append(timed([niblo, "-s" + a, "-s" + b, "-m:hex", "compare:3"],
                                       {0})[0])
        for kind, patch in (("apply", p), ("apply IPS", ips)):
            settled_copy(a, c, fs != "ext4")
            warm(c)
            t, m = timed([niblo, "-s" + c, "apply:" + patch], {0}, rss)
            runs[kind].append(t)
            peaks[kind] = max(peaks[kind], m)
            os.remove(c)
        if fs == "ext4":
            # dd writes the whole file over a settled copy, as the apply replaces one.
            settled_copy(a, c, False)
            runs["other"].append(timed(["dd", "if=" + a, "of=" + c, "bs=1M", "conv=fsync",
                                        "status=none"], {0})[0])
            os.remove(c)
        else:
            runs["other"].append(timed([niblo, "-s" + a, "-m:hex", "--exact",
                                        "find:f00dfacecafe0bad"], {2})[0])
    med = {k: statistics.median(v) for k, v in runs.items()}
    best = {k: min(v) for k, v in runs.items()}
    other = "dd conv=fsync" if fs == "ext4" else "find"
    print(f"{fs}: {args.mib} MiB, {args.edits} differing bytes, {args.rounds} rounds, "
          f"patch of {os.path.getsize(p)} bytes")
    print(f"  make   {med['make']:.3f} s   compare:3 {med['compare:3']:.3f} s   ratio "
          f"{med['make'] / med['compare:3']:.2f} (best of each {best['make'] / best['compare:3']:.2f})"
          f"   peak {peaks['make'] / 1024:.1f} MiB")
    for kind, name in (("apply", "apply BPS"), ("apply IPS", "apply IPS")):
        print(f"  {name}  {med[kind]:.3f} s   {other} {med['other']:.3f} s   ratio "
              f"{med[kind] / med['other']:.2f} (best of each {best[kind] / best['other']:.2f})"
              f"   peak {peaks[kind] / 1024:.1f} MiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", default="build/niblo")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--edits", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--file-systems", default="xfs,ext4")
    ap.add_argument("--dir", default="/tmp", help="where the file system images are made")
    args = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("formats.py: loop mounts need root")
    niblo = os.path.abspath(args.niblo)
    root = tempfile.mkdtemp(prefix="niblo-bench-formats-", dir=args.dir)
    mounted = []
    try:
        for fs in args.file_systems.split(","):
            image = os.path.join(root, fs + ".img")
            with open(image, "wb") as f:
                f.truncate(4 * args.mib * MIB + 512 * MIB)
            subprocess.run(MKFS[fs] + [image], check=True, stdout=subprocess.DEVNULL)
            point = os.path.join(root, fs)
            os.mkdir(point)
            subprocess.run(["mount", "-o", "loop", image, point], check=True)
            mounted.append(point)
            measure(niblo, point, args, fs)
            subprocess.run(["umount", point], check=True)
            mounted.remove(point)
            os.remove(image)
    finally:
        for point in mounted:
            subprocess.run(["umount", point])
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
