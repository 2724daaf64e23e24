#!/usr/bin/env python3
"""The BPS patches the delta search makes, applied by a plain model of BPS
(tests/tools/bps_model.py), give the second file exactly: pairs it makes (random bytes
with insertions, deletions and moves, text, runs, empty files, a small memory bound) and
real ones (two programs of this build, /bin/ls and /bin/dir). The model is checked first
on patches written by hand, one for each action and each way a patch is damaged.

    python3 tests/delta/bps_patches.py [--tool build-test/tests/delta_tool] --niblo build-test/niblo

The patches are made by the delta tool of the tests where --tool is given (which also
takes a memory bound), else by `niblo -sOLD -sNEW patch:OUT.bps`; with --niblo-applies
NIBLO's own apply must also turn the first file into the second.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import bps_model  # noqa: E402


def number(x):
    out = bytearray()
    while True:
        low = x & 0x7F
        x >>= 7
        if x == 0:
            out.append(0x80 | low)
            return bytes(out)
        out.append(low)
        x -= 1


def hand_patch(source, target, actions, bad_crc=False):
    body = b"BPS1" + number(len(source)) + number(len(target)) + number(0) + actions
    body += zlib.crc32(source).to_bytes(4, "little") + zlib.crc32(target).to_bytes(4, "little")
    crc = zlib.crc32(body) ^ (1 if bad_crc else 0)
    return body + crc.to_bytes(4, "little")


def action(kind, length, distance=None):
    a = number((length - 1) << 2 | kind)
    if distance is not None:
        a += number(abs(distance) << 1 | (1 if distance < 0 else 0))
    return a


def check_model():
    """The model on patches written by hand: each action, copies both ways, a target copy
    that overlaps what it makes, numbers of several bytes; and each damage refused."""
    source = bytes(range(256)) * 2
    target = (source[:10] + b"new" + source[300:400] + source[5:9] + b"ab" + b"ab" * 100 +
              source[:200])
    actions = (action(0, 10) + action(1, 3) + b"new" + action(2, 100, 300) +
               action(2, 4, 5 - 400) + action(1, 2) + b"ab" +
               action(3, 200, 117) +  # from the "ab" just made: it repeats
               action(2, 200, -9))
    assert bps_model.apply(source, hand_patch(source, target, actions)) == target, \
        "the model misreads a good patch"
    damaged = [
        ("its own CRC", source, hand_patch(source, target, actions, bad_crc=True)),
        ("a source copy past the end", source,
         hand_patch(source, source[:10], action(2, 10, len(source) - 5))),
        ("a target copy of what is not made yet", source,
         hand_patch(source, b"aa", action(1, 1) + b"a" + action(3, 1, 1))),
        ("too few bytes made", source, hand_patch(source, source[:20], action(0, 10))),
        ("a source read past the end", b"ab", hand_patch(b"ab", b"abc", action(0, 3))),
        ("another source", source, hand_patch(source[1:] + b"x", source[1:6], action(0, 5))),
    ]
    for what, src, patch in damaged:
        try:
            made = bps_model.apply(src, patch)
        except bps_model.Damaged:
            continue
        raise AssertionError(f"the model takes a patch with {what} (makes {len(made)} bytes)")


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool")
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--niblo-applies", action="store_true",
                    help="apply each patch with NIBLO too (once it reads BPS)")
    args = ap.parse_args()
    check_model()
    rng = random.Random(5)
    pairs = []
    source, target, inserted = random_pair(rng, 3 << 20, 30)
    pairs.append(("random, 30 edits", source, target, None, inserted))
    pairs.append(("random, 30 edits, memory 300 KiB", source, target, 300 << 10, None))
    pairs.append(("text", *text_pair(rng), None, None))
    runs = b"".join(bytes([rng.randrange(256)]) * rng.randrange(1, 200) for _ in range(2000))
    pairs.append(("runs", runs, runs[500:] + bytes(70000) + runs[:9000], None, None))
    pairs.append(("empty source", b"", rng.randbytes(1000) * 3, None, None))
    pairs.append(("empty target", rng.randbytes(100), b"", None, None))
    pairs.append(("both empty", b"", b"", None, None))
    real = [("/bin/ls", "/bin/dir"), (args.tool or "/bin/cp", args.niblo)]
    work = tempfile.mkdtemp(prefix="niblo-bps-")
    failed = 0
    try:
        for a, b in real:
            if os.path.exists(a) and os.path.exists(b):
                with open(a, "rb") as fa, open(b, "rb") as fb:
                    pairs.append((f"{os.path.basename(a)} to {os.path.basename(b)}", fa.read(),
                                  fb.read(), None, None))
        for name, source, target, memory, inserted in pairs:
            if memory and not args.tool:
                continue  # only the tool takes a memory bound
            paths = [os.path.join(work, n) for n in ("source", "target", "patch.bps")]
            for path, data in zip(paths, (source, target)):
                with open(path, "wb") as f:
                    f.write(data)
            if args.tool:
                cmd = [args.tool] + paths + ([str(memory)] if memory else [])
            else:
                cmd = [args.niblo, "-s" + paths[0], "-s" + paths[1], "patch:" + paths[2]]
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                print(f"FAIL {name}: {' '.join(cmd)}: status {r.returncode}: {r.stderr}")
                failed += 1
                continue
            with open(paths[2], "rb") as f:
                patch = f.read()
            try:
                made = bps_model.apply(source, patch)
            except bps_model.Damaged as e:
                print(f"FAIL {name}: the patch is refused: {e}")
                failed += 1
                continue
            if made != target:
                print(f"FAIL {name}: the patch makes another file")
                failed += 1
                continue
            # An empty file is no source for NIBLO.
            if args.niblo_applies and source and not niblo_applies(args.niblo, work, source, paths[2],
                                                        target):
                print(f"FAIL {name}: NIBLO's apply of the patch does not make the target")
                failed += 1
                continue
            if inserted is not None and len(patch) > inserted + len(target) // 100:
                print(f"FAIL {name}: {len(patch)} bytes for {inserted} new ones")
                failed += 1
                continue
            print(f"ok   {name}: {len(source)} -> {len(target)} bytes, patch {len(patch)}")
        failed += check_faults(args, work, rng)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


def niblo_applies(niblo, work, source, patch, target):
    """Whether `niblo -sFILE apply:PATCH` turns a file holding `source` into `target`."""
    path = os.path.join(work, "applied")
    with open(path, "wb") as f:
        f.write(source)
    r = subprocess.run([niblo, "-s" + path, "apply:" + patch], capture_output=True)
    if r.returncode not in (0, 2):  # 2: nothing to do, the source was the target already
        return False
    with open(path, "rb") as f:
        return f.read() == target


def check_faults(args, work, rng):
    """Reads that fail in either file, at the start, inside the first block and further
    (where the source's pages are read again), and files cut or grown while they are
    read: the tool reports a failed read and ends with status 1, or makes its patch; it
    never crashes. Needs the preloaded fault library (NIBLO_READ_FAULT_LIB)."""
    lib = os.environ.get("NIBLO_READ_FAULT_LIB")
    if not args.tool or not lib or not os.path.exists(lib):
        print("skip read faults: no --tool or no NIBLO_READ_FAULT_LIB")
        return 0
    source = rng.randbytes(3 << 20)
    target = source[:1 << 20] + rng.randbytes(5000) + source[(1 << 20) - 7000:]
    paths = [os.path.join(work, n) for n in ("source", "target", "patch.bps")]
    failed = 0
    cases = []
    for name in ("source", "target"):
        for offset in (0, 1000, (1 << 20) + 5, (2 << 20) + 100):
            cases.append(({"NIBLO_FAIL_READ": f"{name}:{offset}"}, (1,)))
        for size in (10, 2 << 20, 5 << 20):
            cases.append(({"NIBLO_CHANGE_AT_READ": f"{name}:1", "NIBLO_CHANGE_TO": str(size)},
                          (0,)))
    for env, statuses in cases:
        for path, data in zip(paths, (source, target)):
            with open(path, "wb") as f:
                f.write(data)
        r = subprocess.run([args.tool] + paths, capture_output=True, text=True,
                           env=dict(os.environ, LD_PRELOAD=lib, **env))
        what = " ".join(f"{k}={v}" for k, v in env.items())
        if r.returncode not in statuses:
            print(f"FAIL {what}: status {r.returncode}: {r.stderr}")
            failed += 1
        elif r.returncode == 1 and "cannot read" not in r.stderr:
            print(f"FAIL {what}: {r.stderr}")
            failed += 1
        else:
            print(f"ok   {what}: status {r.returncode}")
    return failed


if __name__ == "__main__":
    sys.exit(main())
