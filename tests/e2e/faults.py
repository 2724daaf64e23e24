#!/usr/bin/env python3
"""Runs NIBLO through what a user's disk and system may do to it, and checks that the
source is always complete (old or new, byte for byte) and the user is told:

- a sparse file over 4 GiB with matches beyond 4 GiB;
- the process killed (SIGKILL) at random moments of change runs on a large file, and of
  the apply of a patch file;
- SIGTERM at random moments of change runs with a backup: the source complete, the backup
  complete or absent, and nothing of the program's own left behind;
- a full file system (a small tmpfs, mounted when running as root), for the work file and
  for the backup;
- an output directory that disappears during the run;
- the process killed while it writes the result over a source whose directory takes no
  new file: every block of the source old or new, and where it is torn, the user was told
  first where the complete result is kept.

    faults.py --niblo build/niblo
    faults.py --niblo build-windows/niblo.exe --wine /usr/lib/wine/wine64 \
              --wintool build-windows/tests/niblo_wintool.exe

The Windows program runs under wine on the same host files; the harness of the case
tables tells how its paths and error texts differ.
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

TERM = b" * PROGRAMM TERMINATE.\n"
JUNK = re.compile(r"^(TMP\d+\.\$\$\$|\$test\$\d*\.\$x\$)$")
failures = []


def check(ok, what):
    print(("ok      " if ok else "FAIL    ") + what)
    if not ok:
        failures.append(what)


def junk(directory):
    return [n for n in os.listdir(directory) if JUNK.match(n)]


def command(exe, args):
    return [harness.WINE, exe] + args if harness.WINE else [exe] + args


def name(path):
    """A host path as the program under test names it."""
    return harness.windows_path(path) if harness.IS_WINDOWS else path


def run(exe, args, cwd):
    for attempt in range(2):
        r = subprocess.run(command(exe, args), cwd=cwd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Every run of the program says something; one that wine ended before the program
        # could is run again, once (see the harness).
        if not harness.WINE or attempt or not harness.wine_ended_early(r.returncode, r.stdout,
                                                                       r.stderr):
            break
        print(f"note    wine ended a run of {args} (status {r.returncode}, no output); run again")
    return r


def sparse_over_4gib(exe, root):
    path = os.path.join(root, "sparse.bin")
    far = 0x1_0000_0010
    with open(path, "wb") as f:
        f.seek(0x10)
        f.write(b"needle")
        f.seek(far)
        f.write(b"NeEdLe")
        f.truncate(far + 0x1000)
    try:
        r = run(exe, ["-s" + name(path), "-m:text", "find:needle"], root)
        check(r.returncode == 0 and r.stdout == b"000010\n100000010\n",
              f"sparse file: matches before and beyond 4 GiB listed ({r.stdout!r})")
        r = run(exe, ["-s" + name(path), "-m:hex", "find:4e4545444c45", "offset:0x100000010"],
                root)
        check(r.returncode == 0 and r.stdout == b"100000010\n",
              f"sparse file: an offset beyond 4 GiB arms ({r.stdout!r})")
    finally:
        os.remove(path)


def patch_fixture(rng, size, to):
    """Random data with PATCHME! every 40,000 bytes: the old file, the file a complete
    change makes, and which of the two a digest names."""
    value = b"PATCHME!"
    data = bytearray(rng.randbytes(size))
    for at in range(1000, size - 64, 40_000):
        data[at:at + len(value)] = value
    old = bytes(data)
    new = old.replace(value, to)
    return old, new, {hashlib.sha256(old).digest(): "old", hashlib.sha256(new).digest(): "new"}


def kill_rounds(exe, args, work, fresh, digests, rounds, rng, full, label, keep):
    """SIGKILL at random moments of `rounds` runs of `args` in `work`, each on a fresh
    source: after every kill the source must be the old or the new file, byte for byte,
    and nothing but `keep` left in `work` besides the work files a kill may strand."""
    seen = {"old": 0, "new": 0}
    src = os.path.join(work, "big.bin")
    for i in range(rounds):
        fresh()
        p = subprocess.Popen(command(exe, args), cwd=work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Half the kills anywhere in the walk, half late: around the flush and the rename,
        # which take longer than the undisturbed run when the disk is busy.
        time.sleep(rng.uniform(0, full) if i % 2 == 0 else rng.uniform(full * 0.5, full * 4))
        p.send_signal(signal.SIGKILL)
        p.wait()
        with open(src, "rb") as f:
            state = digests.get(hashlib.sha256(f.read()).digest())
        if state is None:
            check(False, f"{label}: the source is neither the old nor the new file")
            return False
        seen[state] += 1
        # A killed process cannot remove its work file, nor the probe it makes beside
        # itself while it starts; nothing else may be there.
        for d in (work, os.path.dirname(exe)):
            for n in junk(d):
                os.remove(os.path.join(d, n))
        others = set(os.listdir(work)) - set(keep)
        if others:
            check(False, f"{label}: left behind {others}")
            return False
    check(True, f"{label}: the source was complete after {rounds} kills "
          f"(old {seen['old']}, new {seen['new']})")
    return True


def killed_runs(exe, root, rounds, to=b"done"):
    """SIGKILL at random moments of change runs; `to` of the search value's length makes a
    change in place, which a file system that shares blocks makes in a clone."""
    rng = random.Random(1234)
    old, new, digests = patch_fixture(rng, 48 << 20, to)
    work = os.path.join(root, "kill")
    os.mkdir(work)
    src = os.path.join(work, "big.bin")
    args = ["-s" + name(src), "-m:text", "change:patchme!", "to:" + to.decode()]

    def fresh():
        with open(src, "wb") as f:
            f.write(old)

    fresh()
    t0 = time.monotonic()
    r = run(exe, args, work)
    full = time.monotonic() - t0
    with open(src, "rb") as f:
        check(r.returncode == 0 and f.read() == new, "killed runs: an undisturbed run patches")
    if kill_rounds(exe, args, work, fresh, digests, rounds, rng, full, "killed runs",
                   {"big.bin"}):
        shutil.rmtree(work)


def killed_apply_runs(exe, root, rounds):
    """SIGKILL at random moments of applying a patch made from the old and the new file:
    the source is the old file or the new one, byte for byte, after every kill."""
    rng = random.Random(2468)
    old, new, digests = patch_fixture(rng, 48 << 20, b"APPLIED!")
    work = os.path.join(root, "apply")
    os.mkdir(work)
    src = os.path.join(work, "big.bin")
    target = os.path.join(work, "target.bin")
    patch = os.path.join(work, "big.1337")
    with open(target, "wb") as f:
        f.write(new)

    def fresh():
        with open(src, "wb") as f:
            f.write(old)

    fresh()
    made = run(exe, ["-s" + name(src), "-s" + name(target), "patch:" + name(patch)], work)
    os.remove(target)
    args = ["-s" + name(src), "apply:" + name(patch)]
    t0 = time.monotonic()
    r = run(exe, args, work)
    full = time.monotonic() - t0
    with open(src, "rb") as f:
        check(made.returncode == 0 and r.returncode == 0 and f.read() == new,
              "killed applies: an undisturbed apply patches")
    if kill_rounds(exe, args, work, fresh, digests, rounds, rng, full, "killed applies",
                   {"big.bin", "big.1337"}):
        shutil.rmtree(work)


NOTE = re.compile(rb" \* Note: writing over .* in place; the complete result is kept at "
                  rb"(.+) until it ends\.\n")


def killed_fallback_runs(exe, root, rounds):
    """SIGKILL while a change of the same length writes over the source in place (its
    directory immutable). The source may be torn there: each of its blocks must be old or
    new, and a torn source must come after the note that names a complete result."""
    if harness.IS_WINDOWS or os.geteuid() != 0 or not shutil.which("chattr"):
        print("skip    killed fallback runs: need root and chattr on POSIX")
        return
    rng = random.Random(4321)
    old, new, digests = patch_fixture(rng, 48 << 20, b"DONE!!!!")
    work = os.path.join(root, "fallback")
    temp = os.path.join(root, "fallback-tmp")
    os.mkdir(work)
    os.mkdir(temp, 0o700)
    src = os.path.join(work, "big.bin")
    with open(src, "wb") as f:
        f.write(old)
    if subprocess.run(["chattr", "+i", work], capture_output=True).returncode != 0:
        print("skip    killed fallback runs: this file system refuses chattr +i")
        shutil.rmtree(work)
        return
    args = ["-s" + src, "-m:text", "change:patchme!", "to:DONE!!!!"]
    env = dict(os.environ, TMPDIR=temp)

    def fresh():
        # A file's bytes may be written in an immutable directory; its entries may not.
        with open(src, "r+b") as f:
            f.write(old)

    try:
        t0 = time.monotonic()
        r = subprocess.run([exe] + args, cwd=temp, env=env, capture_output=True,
                           stdin=subprocess.DEVNULL)
        full = time.monotonic() - t0
        with open(src, "rb") as f:
            check(r.returncode == 0 and f.read() == new and NOTE.search(r.stderr) is not None,
                  "killed fallback runs: an undisturbed run writes over the source, said first")
        seen = {"old": 0, "new": 0, "torn": 0}
        unit = 4096  # a write stopped by the kill ends between pages
        for _ in range(rounds):
            fresh()
            p = subprocess.Popen([exe] + args, cwd=temp, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(rng.uniform(full * 0.3, full * 1.2))
            p.send_signal(signal.SIGKILL)
            err = p.communicate()[1]
            with open(src, "rb") as f:
                got = f.read()
            state = digests.get(hashlib.sha256(got).digest())
            if state is None:
                blocks_ok = len(got) == len(old) and all(
                    got[i:i + unit] in (old[i:i + unit], new[i:i + unit])
                    for i in range(0, len(old), unit))
                m = NOTE.search(err)
                kept = m.group(1).decode() if m else None
                kept_ok = kept is not None and os.path.isfile(kept) and open(kept, "rb").read() == new
                if not (blocks_ok and kept_ok):
                    check(False, "killed fallback runs: a torn source without a complete "
                          f"result named first (blocks {blocks_ok}, note {kept!r})")
                    return
                state = "torn"
            seen[state] += 1
            for n in junk(temp):
                os.remove(os.path.join(temp, n))
        check(True, f"killed fallback runs: every block old or new after {rounds} kills, a torn "
              f"source always told of (old {seen['old']}, new {seen['new']}, torn {seen['torn']})")
    finally:
        subprocess.run(["chattr", "-i", work], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(temp, ignore_errors=True)


def terminated_runs(exe, root, rounds, to=b"done"):
    """SIGTERM at random moments of change runs that make a backup first: the handler
    removes the work file and the backup's new file, so nothing of the program's own is
    left; the source is the complete old or new file, the backup complete or not there."""
    if harness.WINE:
        print("skip    terminated runs: a Windows program under wine gets no SIGTERM of its own")
        return
    rng = random.Random(4321)
    old, new, digests = patch_fixture(rng, 32 << 20, to)
    work = os.path.join(root, "term")
    os.mkdir(work)
    src = os.path.join(work, "big.bin")
    bak = os.path.join(work, "big.BAK")
    args = ["-s" + src, "-m:text", "change:patchme!", "to:" + to.decode(), "backup"]

    def fresh():
        for p in (src, bak):
            if os.path.exists(p):
                os.remove(p)
        with open(src, "wb") as f:
            f.write(old)

    fresh()
    t0 = time.monotonic()
    r = run(exe, args, work)
    full = time.monotonic() - t0
    with open(bak, "rb") as f:
        check(r.returncode == 0 and f.read() == old, "terminated runs: an undisturbed run backs up")
    seen = {"old": 0, "new": 0, "backup": 0}
    for i in range(rounds):
        fresh()
        p = subprocess.Popen(command(exe, args), cwd=work, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, full * 1.2))
        p.send_signal(signal.SIGTERM)
        status = p.wait()
        with open(src, "rb") as f:
            state = digests.get(hashlib.sha256(f.read()).digest())
        problem = None
        if state is None:
            problem = "the source is neither the old nor the new file"
        elif status not in (0, -signal.SIGTERM):
            problem = f"status {status}"
        elif os.path.lexists(bak):
            with open(bak, "rb") as f:
                if os.path.islink(bak) or f.read() != old:
                    problem = "the backup is not a complete copy"
            seen["backup"] += 1
        elif state == "new":
            problem = "the source was replaced without its backup"
        others = set(os.listdir(work)) - {"big.bin", "big.BAK"}
        if others:
            problem = f"left behind {sorted(others)}"
        if problem:
            check(False, f"terminated runs: round {i}: {problem}")
            return
        seen[state] += 1
    check(True, f"terminated runs: source and backup complete, nothing left, after {rounds} "
          f"SIGTERMs (old {seen['old']}, new {seen['new']}, backups {seen['backup']})")
    shutil.rmtree(work)


def full_filesystem(exe, root):
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        print("skip    full file system: mounting a small tmpfs needs root")
        return
    if shutil.which("mount") is None or shutil.which("umount") is None:
        print("skip    full file system: mount is not installed (package mount)")
        return
    mnt = os.path.join(root, "small")
    os.mkdir(mnt)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mnt]).returncode != 0:
        print("skip    full file system: tmpfs could not be mounted here")
        return
    try:
        src = os.path.join(mnt, "a.bin")
        old = b"AB" * (600 << 10)  # 1.2 MiB: no room for a second, larger copy
        with open(src, "wb") as f:
            f.write(old)
        r = run(exe, ["-s" + name(src), "-m:text", "change:ab", "to:abc"], mnt)
        with open(src, "rb") as f:
            intact = f.read() == old
        err = r.stderr.decode("latin-1")
        check(r.returncode == 1 and r.stdout.endswith(b" * ERROR:" + TERM) and intact
              and re.fullmatch(re.escape(name(mnt) + harness.SEP) + r"TMP\d+\.\$\$\$: "
                               + re.escape(harness.ERRORS["ENOSPC"]) + "\n", err)
              and not junk(mnt),
              f"full file system: the run stops, the source is intact ({r.stdout[-60:]!r}, {err!r})")

        # The backup on the full file system: QuickCopy's write error with the system's
        # reason, and nothing is changed.
        outside = os.path.join(root, "src.bin")
        with open(outside, "wb") as f:
            f.write(old)
        r = run(exe, ["-s" + name(outside), "-m:text", "change:ab", "to:x", "counter:1", "backup"],
                mnt)
        with open(outside, "rb") as f:
            intact = f.read() == old
        bak = os.path.join(mnt, "src.BAK")
        check(r.returncode == 1 and intact and not os.path.exists(bak) and
              r.stdout.endswith(b"QuickCopy:Write error on destination file. - "
                                + name(bak).encode() + b"\n" + TERM)
              and r.stderr.decode("latin-1") == name(bak) + ": " + harness.ERRORS["ENOSPC"] + "\n"
              and b"Backup copy was saved" not in r.stdout and os.listdir(mnt) == ["a.bin"]
              and not junk(root),
              "full file system: a backup that does not fit stops the run, says why, and "
              f"nothing is changed ({r.stderr!r})")
        os.remove(outside)
    finally:
        subprocess.run(["umount", mnt])
        os.rmdir(mnt)


def output_dir_disappears(exe, root):
    work = os.path.join(root, "vanish")
    out = os.path.join(work, "out")
    os.makedirs(out)
    src = os.path.join(work, "a.bin")
    old = (b"x" * 120 + b"ABCDEFGH") * 16384  # 2 MiB, 16384 matches: progress fills the pipe
    with open(src, "wb") as f:
        f.write(old)
    # The progress lines fill the pipe, which nobody reads yet: the run waits there, in the
    # middle of the walk, while the output directory is removed.
    p = subprocess.Popen(command(exe, ["-s" + name(src), "-d" + name(out), "-m:text",
                                       "change:abcdefgh", "to:1"]),
                         cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while not junk(out) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    shutil.rmtree(out)
    stdout, stderr = p.communicate(timeout=120)
    with open(src, "rb") as f:
        intact = f.read() == old
    ok = (p.returncode == 1 and intact and re.search(
        rb" \* ERROR: result kept at " + re.escape((name(out) + harness.SEP).encode())
        + rb"TMP\d+\.\$\$\$\n"
        + re.escape(TERM) + rb"$", stdout) is not None
        and b"Result was saved" not in stdout
        and stderr == (name(out) + harness.SEP + "a.bin: " + harness.ERRORS["ENOENT_DIR"]
                       + "\n").encode())
    check(ok, f"output directory that disappears: status 1, told, source intact "
              f"({stdout[-90:]!r}, {stderr!r})")
    shutil.rmtree(work)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", required=True)
    ap.add_argument("--kills", type=int, default=25)
    ap.add_argument("--wine", help="run the Windows program under this wine")
    ap.add_argument("--wintool", help="the Windows test helper (tests/tools/wintool.cpp)")
    args = ap.parse_args()
    if args.wine:
        if not args.wintool:
            ap.error("--wine needs --wintool")
        harness.use_windows(args.wine, args.wintool)
    root = tempfile.mkdtemp(prefix="niblo-faults-")
    exe_dir = os.path.join(root, "bin")
    os.mkdir(exe_dir)
    exe = os.path.join(exe_dir, os.path.basename(args.niblo))
    shutil.copy2(args.niblo, exe)
    try:
        sparse_over_4gib(exe, root)
        killed_runs(exe, root, args.kills)
        terminated_runs(exe, root, args.kills)
        full_filesystem(exe, root)
        output_dir_disappears(exe, root)
        killed_fallback_runs(exe, root, args.kills)
        killed_apply_runs(exe, root, args.kills)
        left = junk(exe_dir) + junk(root)
        check(not left, "no work or probe files left anywhere" + (f": {left}" if left else ""))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
