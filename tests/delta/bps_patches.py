#!/usr/bin/env python3
"""The BPS patches `patch:OUT.bps` makes of pairs of every shape give the second file
exactly, applied by the plain model of BPS (tests/e2e/patch_models.py, with the CRCs
checked) and by NIBLO's own apply: pairs it makes (random bytes with insertions,
deletions and moves, text that repeats itself, runs) and real ones (two programs, /bin/ls
and /bin/dir). On the pair with insertions the patch holds the new bytes and at most 1% of
the file more.

    python3 tests/delta/bps_patches.py --niblo build-test/niblo
"""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from patch_models import model_bps_apply  # noqa: E402


def random_pair(rng, size, edits):
    source = rng.randbytes(size)
    target = bytearray(source)
    inserted = 0
    for i in range(edits):
        at = rng.randrange(len(target) + 1)
        n = rng.randrange(1, 5000)
        kind = i % 3
        if kind == 0:
            target[at:at] = rng.randbytes(n)
            inserted += n
        elif kind == 1:
            del target[at:at + n]
        else:
            start = rng.randrange(len(target))
            piece = target[start:start + n * 10]
            del target[start:start + n * 10]
            to = rng.randrange(len(target) + 1)
            target[to:to] = piece
    return source, bytes(target), inserted


def text_pair(rng):
    words = [bytes(rng.choice(b"abcdefghijklmnop") for _ in range(rng.randrange(2, 9)))
             for _ in range(300)]
    source = b" ".join(rng.choice(words) for _ in range(40000))
    target = bytearray(source)
    for _ in range(200):
        at = rng.randrange(len(target))
        target[at:at + rng.randrange(0, 30)] = b" ".join(rng.choice(words) for _ in range(5))
    return source, bytes(target)


def model_fault(source, target, patch):
    """What is wrong with `patch` as the model applies it, or None."""
    if patch[:4] != b"BPS1" or struct.unpack("<I", patch[-4:])[0] != zlib.crc32(patch[:-4]):
        return "its own CRC does not hold"
    if struct.unpack("<II", patch[-12:-4]) != (zlib.crc32(source), zlib.crc32(target)):
        return "the CRCs of the files are not theirs"
    try:
        made = model_bps_apply(source, patch)
    except (AssertionError, IndexError) as e:
        return f"the model cannot apply it: {e!r}"
    return None if made == target else "the model makes another file"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    args = ap.parse_args()
    rng = random.Random(5)
    pairs = []
    source, target, inserted = random_pair(rng, 3 << 20, 30)
    pairs.append(("random, 30 edits", source, target, inserted))
    pairs.append(("text", *text_pair(rng), None))
    runs = b"".join(bytes([rng.randrange(256)]) * rng.randrange(1, 200) for _ in range(2000))
    pairs.append(("runs", runs, runs[500:] + bytes(70000) + runs[:9000], None))
    for a, b in [("/bin/ls", "/bin/dir"), ("/bin/cp", args.niblo)]:
        if os.path.exists(a) and os.path.exists(b):
            with open(a, "rb") as fa, open(b, "rb") as fb:
                pairs.append((f"{os.path.basename(a)} to {os.path.basename(b)}", fa.read(),
                              fb.read(), None))
    work = tempfile.mkdtemp(prefix="niblo-bps-")
    failed = 0
    try:
        paths = [os.path.join(work, n) for n in ("source", "target", "patch.bps", "applied")]
        for name, source, target, inserted in pairs:
            for path, data in zip(paths, (source, target, None, source)):
                if data is not None:
                    with open(path, "wb") as f:
                        f.write(data)
            r = subprocess.run([args.niblo, "-s" + paths[0], "-s" + paths[1],
                                "patch:" + paths[2]], capture_output=True)
            if r.returncode != 0:
                print(f"FAIL {name}: patch: status {r.returncode}: {r.stdout} {r.stderr}")
                failed += 1
                continue
            with open(paths[2], "rb") as f:
                patch = f.read()
            fault = model_fault(source, target, patch)
            if not fault:
                r = subprocess.run([args.niblo, "-s" + paths[3], "apply:" + paths[2]],
                                   capture_output=True)
                with open(paths[3], "rb") as f:
                    if r.returncode != 0 or f.read() != target:
                        fault = f"NIBLO's apply (status {r.returncode}) makes another file"
            if not fault and inserted is not None and len(patch) > inserted + len(target) // 100:
                fault = f"{len(patch)} bytes for {inserted} new ones"
            if fault:
                print(f"FAIL {name}: {fault}")
                failed += 1
                continue
            print(f"ok   {name}: {len(source)} -> {len(target)} bytes, patch {len(patch)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
