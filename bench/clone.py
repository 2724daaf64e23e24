#!/usr/bin/env python3
"""What a change costs where the file system shares blocks: a 1 GiB file on loop-mounted
XFS (reflink) and btrfs, where the work file starts as a clone of the source, and on ext4,
where it is a copy as before. Ratios measured in one run, each figure the best of a few
runs with the file in the page cache (read once before each run):

- a change in place (to value as long as the search value) of 1, 16 and 1024 matches
  against a find of the same value on the same file, and against the same change with
  cloning turned off (NIBLO_NO_CLONE, the switch the benchmarks have);
- the free space that change takes, the old file kept by a hard link: the changed blocks;
- a change of length from the middle of the file, against the same with cloning off;
- ext4: the change against dd bs=1M conv=fsync writing over an existing copy, and a copy
  in the kernel (copy_file_range) with the walk's read against the read and write the
  change does, which says whether the copy should leave unchanged stretches to the kernel.

    sudo python3 bench/clone.py --niblo build/niblo [--size-mib 1024] [--file-systems ext4]

Needs root (loop mounts) and xfsprogs and btrfs-progs (scripts/install-deps.sh bench).
"""
import argparse
import os
import shutil
import subprocess
import tempfile
import time

MiB = 1 << 20
NO_CLONE = dict(os.environ, NIBLO_NO_CLONE="1")
# Values of 8 bytes placed in the file: ONE once, SIXTEEN 16 times, MANY 1024 times, and
# MOVED 16 times from the middle on; each change turns them into its pair and back.
VALUES = {"one": (b"OneValu1", b"OneValu2"), "sixteen": (b"SixVal_1", b"SixVal_2"),
          "many": (b"ManyVal1", b"ManyVal2")}
MOVED = (b"MovedVal", b"MovedVal+")


def make_source(path, size):
    """Random bytes without the values' letters in upper case, so no value occurs by
    chance; each value placed as many times as its name says."""
    block = os.urandom(MiB).translate(bytes(b if b < 0x41 or b > 0x7A else 0x2E
                                            for b in range(256)))
    counts = {"one": 1, "sixteen": 16, "many": 1024}
    places = {}
    for name, n in counts.items():
        step = size // n
        places[name] = [k * step + 4096 * (1 + list(counts).index(name)) + 17
                        for k in range(n)]
    places["moved"] = [size // 2 + k * (size // 32) + 101 for k in range(16)]
    with open(path, "wb") as f:
        for at in range(0, size, MiB):
            chunk = bytearray(block)
            for name, pos in places.items():
                value = MOVED[0] if name == "moved" else VALUES[name][0]
                for p in pos:
                    if at <= p < at + MiB - 8:
                        chunk[p - at:p - at + 8] = value
            f.write(chunk)


def warm(path):
    """The file into the page cache, and whatever earlier runs left to write on disk first,
    so that no run pays for the one before it."""
    subprocess.run(["sync", "-f", path], check=True)
    with open(path, "rb") as f:
        while f.read(8 * MiB):
            pass


def timed(cmd, cwd, env=None, before=None):
    if before:
        before()
    t0 = time.perf_counter()
    r = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    elapsed = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError(f"{cmd} ended with status {r.returncode}")
    return elapsed


class Flip:
    """A change that turns a value into its pair, and the next one back: the file holds
    the same bytes at every run."""

    def __init__(self, niblo, src, pair):
        self.niblo, self.src, self.pair, self.n = niblo, src, pair, 0

    def current(self):
        return self.pair[self.n % 2]

    def run(self, env=None):
        a, b = self.pair if self.n % 2 == 0 else self.pair[::-1]
        self.n += 1
        cmd = [self.niblo, "-s" + self.src, "-m:text", "change:" + a.decode(),
               "to:" + b.decode()]
        return timed(cmd, os.path.dirname(self.src), env, before=lambda: warm(self.src))

    def best(self, runs, env=None):
        return min(self.run(env) for _ in range(runs))

    def best_of_both(self, runs):
        """The best of `runs` with cloning and without, taken by turns so that whatever
        else the machine does falls on both alike."""
        shared, copied = [], []
        for _ in range(runs):
            shared.append(self.run())
            copied.append(self.run(NO_CLONE))
        return min(shared), min(copied)


def free_bytes(point):
    """Free space once the file system has settled: XFS frees the blocks of a removed file
    in the background, a little after the sync."""
    last = None
    for _ in range(50):
        subprocess.run(["sync", "-f", point], check=True)
        st = os.statvfs(point)
        now = st.f_bavail * st.f_frsize
        if now == last:
            return now
        last = now
        time.sleep(0.2)
    return last


def space_of_change(flip, point):
    keep = flip.src + ".old"
    os.link(flip.src, keep)
    before = free_bytes(point)
    flip.run()
    used = before - free_bytes(point)
    os.remove(keep)
    return used


def find_time(niblo, src, value, runs):
    cmd = [niblo, "-s" + src, "-m:text", "find:" + value.decode()]
    return min(timed(cmd, os.path.dirname(src), before=lambda: warm(src)) for _ in range(runs))


def sharing_fs(niblo, fs, point, master, runs):
    src = os.path.join(point, "big.bin")
    shutil.copyfile(master, src)
    free_bytes(point)  # the copy on disk before anything is measured
    print(f"{fs}:")
    for name, pair in VALUES.items():
        n = {"one": 1, "sixteen": 16, "many": 1024}[name]
        flip = Flip(niblo, src, pair)
        free_bytes(point)  # what the last runs freed is given back before these
        find = find_time(niblo, src, flip.current(), runs)
        shared = flip.best(runs)
        copied = flip.best(1, NO_CLONE)
        used = space_of_change(flip, point)
        limit = MiB + 4096 * n
        target = 1.5 if n < 1024 else 4.0
        print(f"  {n:4d} matches in place: change {shared:6.3f} s, find {find:6.3f} s, "
              f"no clone {copied:6.3f} s")
        print(f"       change / find {shared / find:5.2f} (target <= {target}),  "
              f"no clone / change {copied / shared:6.1f} (target >= 10),  "
              f"space {used // 1024} KiB (target <= {limit // 1024})")
    flip = Flip(niblo, src, MOVED)
    moved, moved_copy = flip.best_of_both(2)
    print(f"  16 matches of another length from the middle: change {moved:6.3f} s, "
          f"no clone {moved_copy:6.3f} s, change / no clone {moved / moved_copy:5.2f} "
          "(target <= 1)")
    os.remove(src)


def kernel_copy_against_read_write(src, dst):
    """The walk reads the whole source anyway: either it writes what it read, or the kernel
    copies the file first (copy_file_range, a copy where blocks are not shared) and the
    walk only reads. Both then flush."""
    def read_write():
        with open(src, "rb") as fi, open(dst, "wb") as fo:
            while chunk := fi.read(MiB):
                fo.write(chunk)
            fo.flush()
            os.fsync(fo.fileno())

    def kernel_copy():
        with open(src, "rb") as fi, open(dst, "wb") as fo:
            left, at = os.fstat(fi.fileno()).st_size, 0
            while left > 0:
                n = os.copy_file_range(fi.fileno(), fo.fileno(), left, at, at)
                if n <= 0:
                    break
                at, left = at + n, left - n
            while fi.read(MiB):
                pass
            os.fsync(fo.fileno())

    def best(fn):
        times = []
        for _ in range(2):
            warm(src)
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
            os.remove(dst)
        return min(times)
    return best(read_write), best(kernel_copy)


def ext4(niblo, point, master, runs):
    src = os.path.join(point, "big.bin")
    shutil.copyfile(master, src)
    copy = os.path.join(point, "copy.bin")
    shutil.copyfile(master, copy)
    free_bytes(point)
    print("ext4 (no shared blocks):")
    flip = Flip(niblo, src, VALUES["sixteen"])
    dd_cmd = ["dd", "if=" + src, "of=" + copy, "bs=1M", "conv=fsync", "status=none"]
    change, today, dd = [], [], []
    steps = [lambda: change.append(flip.run()), lambda: today.append(flip.run(NO_CLONE)),
             lambda: dd.append(timed(dd_cmd, point, before=lambda: warm(src)))]
    for i in range(runs):  # each in turn first, so that none always follows another
        for k in range(3):
            steps[(i + k) % 3]()
    change, today, dd = min(change), min(today), min(dd)
    print(f"  16 matches: change {change:6.3f} s, with cloning off {today:6.3f} s, "
          f"dd over a copy {dd:6.3f} s")
    print(f"       change / dd {change / dd:5.2f} (target <= 1.3 as before),  "
          f"change / cloning off {change / today:5.2f} (target <= 1)")
    os.remove(copy)
    rw, kc = kernel_copy_against_read_write(src, copy)
    print(f"  read + write {rw:6.3f} s, copy_file_range + read {kc:6.3f} s: "
          f"kernel copy / read and write {kc / rw:5.2f}")
    os.remove(src)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--file-systems", default="xfs,btrfs,ext4",
                    help="which of xfs, btrfs and ext4 to measure")
    args = ap.parse_args()
    wanted = args.file_systems.split(",")
    if os.geteuid() != 0:
        raise SystemExit("clone.py: loop mounts need root")
    niblo = os.path.abspath(args.niblo)
    size = args.size_mib * MiB
    root = tempfile.mkdtemp(prefix="niblo-bench-clone-")
    mounts = []
    try:
        master = os.path.join(root, "master.bin")
        make_source(master, size)
        for fs, mkfs in (("xfs", ["mkfs.xfs", "-q", "-m", "reflink=1"]),
                         ("btrfs", ["mkfs.btrfs", "-q"]), ("ext4", ["mkfs.ext4", "-q"])):
            if fs not in wanted:
                continue
            image = os.path.join(root, fs + ".img")
            with open(image, "wb") as f:
                f.truncate(3 * size + 512 * MiB)
            subprocess.run(mkfs + [image], check=True, stdout=subprocess.DEVNULL)
            point = os.path.join(root, fs)
            os.mkdir(point)
            subprocess.run(["mount", "-o", "loop", image, point], check=True)
            mounts.append(point)
            if fs == "ext4":
                ext4(niblo, point, master, args.runs)
            else:
                sharing_fs(niblo, fs, point, master, args.runs)
            subprocess.run(["umount", point], check=True)
            mounts.remove(point)
            os.remove(image)
    finally:
        for point in mounts:
            subprocess.run(["umount", point])
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
