#!/usr/bin/env python3
"""How small and how fast NIBLO's BPS patches of files of different sizes are, against
xdelta3 (`-e -9 -S none`: no secondary compression, so that both hold their new bytes as
they are) and bsdiff, in one run, with each maker's peak memory.

    python3 bench/delta.py [--niblo build/niblo] [--dir DIR] [--commits OLD NEW]
                           [--big-mib 1024] [--mid-mib 64] [--rounds 3]
                           [--bsdiff-timeout 600]

The pairs, made in a temporary directory under DIR (default /tmp):
  * two release builds of NIBLO from two commits of this repository (default: two merges
    eight merges apart, 1bce7c2 and cf4f319), each built from `git archive` of its commit
    in a directory of its own;
  * /bin/ls and /bin/dir of coreutils;
  * --mid-mib MiB of random bytes and the same with 20 insertions, deletions and moves
    at random places;
  * --big-mib MiB of random bytes and the same with 4 insertions.
NIBLO's patch is made by `niblo -sOLD -sNEW patch:OUT.bps` and is checked to give the
second file exactly, applied by the plain model of BPS (tests/e2e/patch_models.py) and by
NIBLO's own apply. Each time is the median of
--rounds alternating rounds (one for the big pair, and for a run of more than a minute)
after the files were read once; bsdiff is left out where it does not finish within
--bsdiff-timeout seconds, or would not as its time on the pairs before tells (its suffix
sort also holds some seventeen times the file's size in memory).

What each pair must show: NIBLO's patch at most 1.1 times xdelta3's, and on the pairs
with insertions at most the new bytes plus 1% of the file; NIBLO's time at most
xdelta3's; on the big pair, NIBLO's peak memory at most 64 MiB.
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
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from patch_models import model_bps_apply  # noqa: E402


def run(cmd, timeout=None):
    """Seconds and peak resident bytes of one run; None when it did not end in time."""
    rss_file = tempfile.mktemp()
    start = time.perf_counter()
    try:
        r = subprocess.run([GNU_TIME, "-f", "%M", "-o", rss_file] + cmd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    seconds = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"{' '.join(cmd)}: status {r.returncode}: {r.stderr.decode(errors='replace')}")
    with open(rss_file) as f:
        kib = int(f.read().split()[-1])
    os.remove(rss_file)
    return seconds, kib * 1024


def build_commit(commit, into):
    """The release build of `commit`, from `git archive` of it: the path of its program."""
    os.makedirs(into)
    archive = subprocess.run(["git", "-C", REPO, "archive", commit], check=True,
                             stdout=subprocess.PIPE).stdout
    subprocess.run(["tar", "-x", "-C", into], input=archive, check=True)
    for step in (["cmake", "--preset", "release"], ["cmake", "--build", "--preset", "release"]):
        subprocess.run(step, cwd=into, check=True, stdout=subprocess.DEVNULL)
    return os.path.join(into, "build", "niblo")


def write_random(path, rng, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(rng.randbytes(MIB))


def edited_copy(source, target, edits):
    """Writes `target`: `source` with `edits` applied, each (offset, kind, n, extra):
    insert n random bytes, delete n bytes, or move n bytes from `extra` to the offset.
    Returns the bytes inserted."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    inserted = 0
    for at, kind, n, extra in edits:
        if kind == "insert":
            data[at:at] = extra
            inserted += n
        elif kind == "delete":
            del data[at:at + n]
        else:
            piece = data[extra:extra + n]
            del data[extra:extra + n]
            at = min(at, len(data))
            data[at:at] = piece
    with open(target, "wb") as f:
        f.write(data)
    return inserted


def inserted_copy(source, target, rng, size, count):
    """Writes `target`: `source` with `count` runs of random bytes inserted, streaming.
    Returns the bytes inserted."""
    places = sorted(rng.randrange(size) for _ in range(count))
    inserted = 0
    with open(source, "rb") as fa, open(target, "wb") as fb:
        done = 0
        for at in places + [size]:
            while done < at:
                chunk = fa.read(min(8 * MIB, at - done))
                fb.write(chunk)
                done += len(chunk)
            if at < size:
                n = rng.randrange(1, 2 * MIB)
                fb.write(rng.randbytes(n))
                inserted += n
    return inserted


def make_pairs(work, args):
    rng = random.Random(20)
    pairs = []
    builds = os.path.join(work, "builds")
    old = build_commit(args.commits[0], os.path.join(builds, "old"))
    new = build_commit(args.commits[1], os.path.join(builds, "new"))
    pairs.append(("NIBLO builds", old, new, None))
    pairs.append(("ls to dir", "/bin/ls", "/bin/dir", None))
    mid_a = os.path.join(work, "mid.a")
    mid_b = os.path.join(work, "mid.b")
    write_random(mid_a, rng, args.mid_mib)
    size = args.mid_mib * MIB
    edits = []
    for i in range(20):
        n = rng.randrange(1, 256 * 1024)
        extra = rng.randbytes(n) if i % 3 == 0 else rng.randrange(size - 4 * MIB)
        edits.append((rng.randrange(size - 4 * MIB), ("insert", "delete", "move")[i % 3], n,
                      extra))
    inserted = edited_copy(mid_a, mid_b, edits)
    pairs.append((f"{args.mid_mib} MiB, 20 edits", mid_a, mid_b, inserted))
    big_a = os.path.join(work, "big.a")
    big_b = os.path.join(work, "big.b")
    write_random(big_a, rng, args.big_mib)
    inserted = inserted_copy(big_a, big_b, rng, args.big_mib * MIB, 4)
    pairs.append((f"{args.big_mib} MiB, 4 insertions", big_a, big_b, inserted))
    return pairs


def check_patch(niblo, source, target, patch, work):
    """NIBLO's patch, applied by the model and by NIBLO, gives the second file exactly."""
    with open(source, "rb") as f:
        a = f.read()
    with open(patch, "rb") as f:
        p = f.read()
    with open(target, "rb") as f:
        b = f.read()
    if model_bps_apply(a, p) != b:
        sys.exit(f"{patch} applied by the model does not make {target}")
    del a, p
    copy = os.path.join(work, "applied")
    shutil.copyfile(source, copy)
    subprocess.run([niblo, "-s" + copy, "apply:" + patch], check=True, stdout=subprocess.DEVNULL)
    with open(copy, "rb") as f:
        if f.read() != b:
            sys.exit(f"{patch} applied by NIBLO does not make {target}")
    os.remove(copy)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", default=os.path.join(REPO, "build", "niblo"))
    ap.add_argument("--dir", default="/tmp")
    # Two merges of the program's history eight merges apart: the same pair every run.
    ap.add_argument("--commits", nargs=2, default=["1bce7c2", "cf4f319"])
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--mid-mib", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--bsdiff-timeout", type=float, default=600)
    args = ap.parse_args()
    for tool in (GNU_TIME, shutil.which("xdelta3"), shutil.which("bsdiff")):
        if not tool:
            sys.exit("GNU time, xdelta3 and bsdiff are needed: scripts/install-deps.sh bench")
    work = tempfile.mkdtemp(dir=args.dir, prefix="niblo-delta-")
    failed = False
    try:
        pairs = make_pairs(work, args)
        bsdiff_rate = 0  # the most seconds a byte bsdiff took
        print(f"{'pair':<26} {'maker':<8} {'patch bytes':>12} {'x xdelta3':>9} {'s':>7} "
              f"{'peak MiB':>9}")
        for name, a, b, inserted in pairs:
            size = os.path.getsize(b)
            for path in (a, b):  # into the page cache
                with open(path, "rb") as f:
                    while f.read(8 * MIB):
                        pass
            out = {k: os.path.join(work, "out." + k) for k in ("bps", "vcdiff", "bsdiff")}
            makers = {
                "niblo": [args.niblo, "-s" + a, "-s" + b, "patch:" + out["bps"]],
                "xdelta3": ["xdelta3", "-e", "-9", "-S", "none", "-f", "-s", a, b, out["vcdiff"]],
                "bsdiff": ["bsdiff", a, b, out["bsdiff"]],
            }
            big = size > 512 * MIB
            rounds = 1 if big else args.rounds
            runs = {k: [] for k in makers}
            skipped = {}
            if bsdiff_rate and bsdiff_rate * size > args.bsdiff_timeout:
                # Its suffix sort takes more than linear time: the estimate is a floor.
                skipped["bsdiff"] = (f"left out: would take over {bsdiff_rate * size:.0f} s "
                                     f"(beyond {args.bsdiff_timeout:.0f} s) and some "
                                     f"{17 * size / MIB:.0f} MiB")
            for _ in range(rounds):
                for k, cmd in makers.items():
                    if k in skipped or (runs[k] and runs[k][0][0] > 60):
                        continue  # one round is enough for a run of minutes
                    got = run(cmd, args.bsdiff_timeout if k == "bsdiff" else None)
                    if got is None:
                        skipped[k] = f"left out: not done within {args.bsdiff_timeout:.0f} s"
                        continue
                    runs[k].append(got)
            if runs["bsdiff"]:
                bsdiff_rate = max(bsdiff_rate, statistics.median(t for t, _ in runs["bsdiff"]) /
                                  size)
            check_patch(args.niblo, a, b, out["bps"], work)
            sizes = {k: os.path.getsize(out[f]) for k, f in
                     (("niblo", "bps"), ("xdelta3", "vcdiff"), ("bsdiff", "bsdiff"))}
            figures = {k: (statistics.median(s for s, _ in r), max(m for _, m in r))
                       for k, r in runs.items() if r}
            for k in makers:
                label = name if k == "niblo" else ""
                if k in skipped:
                    print(f"{label:<26} {k:<8} {skipped[k]}")
                    continue
                seconds, peak = figures[k]
                ratio = sizes[k] / sizes["xdelta3"]
                print(f"{label:<26} {k:<8} {sizes[k]:>12} {ratio:>9.3f} {seconds:>7.2f} "
                      f"{peak / MIB:>9.1f}", flush=True)
            faults = []
            if sizes["niblo"] > 1.1 * sizes["xdelta3"]:
                faults.append("patch above 1.1 x xdelta3's")
            if inserted is not None and sizes["niblo"] > inserted + size // 100:
                faults.append(f"patch above the {inserted} new bytes + 1% of the file")
            if figures["niblo"][0] > figures["xdelta3"][0]:
                faults.append("slower than xdelta3")
            if big and figures["niblo"][1] > 64 * MIB:
                faults.append("peak memory above 64 MiB")
            if inserted is not None:
                print(f"{'':<26} {'':<8} new bytes {inserted}, patch less new bytes "
                      f"{sizes['niblo'] - inserted}")
            for f in faults:
                print(f"{'':<26} FAIL: {f}", flush=True)
            failed |= bool(faults)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
