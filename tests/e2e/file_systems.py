#!/usr/bin/env python3
"""Runs the placement on real file systems: small images in the temporary directory,
loop-mounted as XFS with reflink and btrfs (which share blocks, so a change starts from a
clone of the source) and ext4 (which cannot, so a change copies as it always did). On each:

- the tables that place files (placement, engine, random walks, checksum, exact and
  wildcard bytes, dry runs, shared blocks), with their case directories on that file
  system;
- SIGKILL and SIGTERM rounds of change runs in place and moved, with and without the
  backup: the source is always the complete old or new file;
- the free space a change of 16 blocks of a 64 MiB file takes: about those blocks only
  where the file system shares blocks;
- a clone that cannot be made: the output directory, or the current directory of the
  backup, on another file system or behind a bind mount; the result is then a copy.

    file_systems.py --niblo build/niblo [--kills N]

Mounting needs root; a machine that cannot mount skips this with the reason and status 77.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import faults  # noqa: E402

MiB = 1 << 20
SKIPPED = 77  # the status CTest reads as "skipped"
# name, the command that makes it on an image, the image's size (sparse): XFS takes
# nothing under 300 MiB.
FILE_SYSTEMS = [
    ("xfs", ["mkfs.xfs", "-q", "-m", "reflink=1"], 320 * MiB),
    ("btrfs", ["mkfs.btrfs", "-q"], 320 * MiB),
    ("ext4", ["mkfs.ext4", "-q"], 320 * MiB),
]
SHARES = {"xfs": True, "btrfs": True, "ext4": False}
TABLES = ["placement", "engine", "random_walks", "checksum", "exact_wildcards", "guards", "dry_run",
          "shared_blocks", "kept", "patch_files"]


def check(ok, what):
    faults.check(ok, what)


def mount_all(root, mounts):
    """Makes and mounts each file system into `mounts` (name: mount point). Raises
    RuntimeError with the reason when the machine cannot mount (the caller skips then)."""
    for fs, mkfs, size in FILE_SYSTEMS:
        if shutil.which(mkfs[0]) is None:
            raise FileNotFoundError(f"{mkfs[0]} is not installed (scripts/install-deps.sh test)")
        image = os.path.join(root, fs + ".img")
        with open(image, "wb") as f:
            f.truncate(size)
        subprocess.run(mkfs + [image], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        point = os.path.join(root, fs)
        os.mkdir(point)
        r = subprocess.run(["mount", "-o", "loop", image, point], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"mount -o loop {fs}: {r.stderr.strip()}")
        mounts[fs] = point


def run_tables(exe, fs, point):
    env = dict(os.environ, TMPDIR=point, NIBLO_E2E_ON_MOUNTS="1")
    for table in TABLES:
        r = subprocess.run([sys.executable, os.path.join(HERE, "run_cases.py"), "--niblo", exe,
                            os.path.join(HERE, "cases", table + ".py")],
                           env=env, capture_output=True, text=True)
        summary = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else r.stderr[-300:]
        if r.returncode != 0:
            print("\n".join(l for l in r.stdout.splitlines() if not l.startswith("ok ")))
        check(r.returncode == 0, f"{fs}: table {table}: {summary}")


def kill_rounds(exe, fs, point, kills):
    for label, to in (("moved", b"done"), ("in place", b"PATCHED!")):
        for rounds in (faults.killed_runs, faults.terminated_runs):
            work = tempfile.mkdtemp(dir=point)
            print(f"note    {fs}: {rounds.__name__}, to value {label}")
            rounds(exe, work, kills, to)
            shutil.rmtree(work, ignore_errors=True)
    # The overwrite in place, where the source's directory takes no new file.
    work = tempfile.mkdtemp(dir=point)
    print(f"note    {fs}: killed_fallback_runs")
    faults.killed_fallback_runs(exe, work, kills)
    shutil.rmtree(work, ignore_errors=True)
    work = tempfile.mkdtemp(dir=point)
    print(f"note    {fs}: killed_apply_runs")
    faults.killed_apply_runs(exe, work, kills)
    shutil.rmtree(work, ignore_errors=True)


def free_bytes(point):
    subprocess.run(["sync", "-f", point], check=True)
    st = os.statvfs(point)
    return st.f_bavail * st.f_frsize


def free_space_used(exe, fs, point):
    """A same-length change of 16 blocks of a 64 MiB file, the old file kept by a hard
    link: where blocks are shared, the change takes those blocks and little else."""
    work = tempfile.mkdtemp(dir=point)
    src = os.path.join(work, "big.bin")
    block = bytearray(os.urandom(MiB).replace(b"P", b"."))
    with open(src, "wb") as f:
        for i in range(64):
            if i % 4 == 0:
                block[1000:1008] = b"PATCHME!"
            f.write(block)
            block[1000:1008] = b"........"
    os.link(src, os.path.join(work, "old.bin"))
    before = free_bytes(point)
    r = subprocess.run([exe, "-s" + src, "-m:text", "change:patchme!", "to:patched!"],
                       capture_output=True)
    used = before - free_bytes(point)
    limit = MiB + 16 * 4096
    if SHARES[fs]:
        check(r.returncode == 0 and used <= limit,
              f"{fs}: a change of 16 blocks of 64 MiB took {used // 1024} KiB of free space "
              f"(at most {limit // 1024})")
    else:
        check(r.returncode == 0 and used >= 64 * MiB,
              f"{fs}: the change copied: {used // 1024} KiB of free space")
    shutil.rmtree(work)


def no_clone_runs(exe, mounts, root):
    """Where no clone can be made the result is a copy, right as ever: the output directory
    and the backup's current directory on another file system, and an output directory
    behind a bind mount of the source's own file system."""
    src_dir = tempfile.mkdtemp(dir=mounts["xfs"])
    src = os.path.join(src_dir, "a.bin")
    data = os.urandom(3 * MiB).replace(b"P", b".")
    data = data[:MiB] + b"PATCHME!" + data[MiB + 8:]
    new = data.replace(b"PATCHME!", b"patched!")
    elsewhere = tempfile.mkdtemp(dir=mounts["ext4"])
    bind = os.path.join(root, "bind")
    os.mkdir(bind)
    inner = tempfile.mkdtemp(dir=mounts["xfs"])
    subprocess.run(["mount", "--bind", inner, bind], check=True)
    try:
        for what, args, cwd, result in (
                ("an output directory on another file system", ["-d" + elsewhere], src_dir,
                 os.path.join(elsewhere, "a.bin")),
                ("an output directory behind a bind mount", ["-d" + bind], src_dir,
                 os.path.join(inner, "a.bin")),
                ("a backup in a current directory on another file system", ["backup"],
                 elsewhere, src)):
            with open(src, "wb") as f:
                f.write(data)
            r = subprocess.run([exe, "-s" + src, "-m:text", "change:patchme!", "to:patched!"]
                               + args, cwd=cwd, capture_output=True)
            with open(result, "rb") as f:
                placed = f.read() == new
            bak = os.path.join(elsewhere, "a.BAK")
            if args == ["backup"]:
                with open(bak, "rb") as f:
                    placed = placed and f.read() == data
            check(r.returncode == 0 and placed, f"xfs: {what}: a copy, right")
    finally:
        subprocess.run(["umount", bind])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--kills", type=int, default=10)
    args = ap.parse_args()
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        print("skip    loop-mounted file systems: mounting needs root")
        return SKIPPED
    for tool in ("mount", "umount"):
        if shutil.which(tool) is None:
            print(f"skip    loop-mounted file systems: {tool} is not installed (package mount)")
            return SKIPPED
    root = tempfile.mkdtemp(prefix="niblo-fs-")
    mounts = {}
    try:
        try:
            mount_all(root, mounts)
        except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
            print(f"skip    loop-mounted file systems: {e}")
            return SKIPPED
        exe_dir = os.path.join(root, "bin")
        os.mkdir(exe_dir)
        exe = os.path.join(exe_dir, "niblo")
        shutil.copy2(os.path.abspath(args.niblo), exe)
        for fs, point in mounts.items():
            run_tables(exe, fs, point)
            kill_rounds(exe, fs, point, args.kills)
            free_space_used(exe, fs, point)
        no_clone_runs(exe, mounts, root)
    finally:
        for point in mounts.values():
            subprocess.run(["umount", point])
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(faults.failures)} failed")
    return 1 if faults.failures else 0


if __name__ == "__main__":
    sys.exit(main())
