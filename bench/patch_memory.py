#!/usr/bin/env python3
"""How much memory NIBLO's apply holds for a patch file: at most 16 bytes an edit it keeps
and 16 MiB besides, whatever else the file's lines hold, and no more than the first 4,097
bytes of a line however long it is.

    python3 bench/patch_memory.py [--niblo build/niblo] [--edits 10000000]
                                  [--line-mib 300] [--dir DIR]

In a temporary directory under DIR (default /tmp): a source of --edits zero bytes and a
patch that changes each of them, applied (real runs, output thrown away) from the file,
through a pipe, written in UTF-16 as PowerShell writes text, and behind a section for
another file of as many edits; then a patch of one line of --line-mib MiB without a line
end, from the file and through a pipe. Each run gives its peak resident memory (GNU time)
and its seconds, beside the bound.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
GNU_TIME = "/usr/bin/time"


def peak(cmd, stdin_from=None, expect=(0,)):
    """Peak resident memory in bytes and seconds of one run; `stdin_from` is a file that
    `cat` pipes into the run's standard input."""
    rss_file = tempfile.mktemp()
    wrapped = [GNU_TIME, "-f", "%M", "-o", rss_file] + cmd
    start = time.perf_counter()
    feeder = None
    stdin = subprocess.DEVNULL
    if stdin_from:
        feeder = subprocess.Popen(["cat", stdin_from], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        stdin = feeder.stdout
    r = subprocess.run(wrapped, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if feeder:
        feeder.stdout.close()
        feeder.wait()
    seconds = time.perf_counter() - start
    if r.returncode not in expect:
        sys.exit(f"{' '.join(cmd)}: status {r.returncode}: {r.stderr.decode(errors='replace')}")
    with open(rss_file) as f:
        kib = int(f.read().split()[-1])
    os.remove(rss_file)
    return kib * 1024, seconds


def write_patch(path, edits, encoding=None, other_first=False):
    with open(path, "wb") as f:
        if encoding:
            f.write(b"\xff\xfe")
        chunk = []

        def put(text):
            chunk.append(text)
            if len(chunk) >= 100000:
                flush()

        def flush():
            data = "".join(chunk)
            f.write(data.encode(encoding or "ascii"))
            chunk.clear()

        if other_first:
            put(">other.bin\n")
            for i in range(edits):
                put("%08X:00->02\n" % i)
        put(">src.bin\n")
        for i in range(edits):
            put("%08X:00->01\n" % i)
        flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--niblo", default="build/niblo")
    ap.add_argument("--edits", type=int, default=10_000_000)
    ap.add_argument("--line-mib", type=int, default=300)
    ap.add_argument("--dir", default="/tmp")
    args = ap.parse_args()
    if not os.path.exists(GNU_TIME):
        sys.exit(f"{GNU_TIME} (GNU time) is needed")
    niblo = os.path.abspath(args.niblo)
    n = args.edits
    bound = 16 * n + 16 * MIB
    work = tempfile.mkdtemp(dir=args.dir)
    try:
        src = os.path.join(work, "src.bin")
        runs = []
        plain = os.path.join(work, "plain.1337")
        write_patch(plain, n)
        utf16 = os.path.join(work, "utf16.1337")
        write_patch(utf16, n, encoding="utf-16-le")
        other = os.path.join(work, "other.1337")
        write_patch(other, n, other_first=True)
        for label, patch, piped in [("file", plain, False), ("pipe", plain, True),
                                    ("UTF-16 file", utf16, False),
                                    ("behind another section", other, False)]:
            with open(src, "wb") as f:
                f.truncate(n)
            cmd = [niblo, "-s" + src, "apply:" + ("/dev/stdin" if piped else patch)]
            rss, seconds = peak(cmd, stdin_from=patch if piped else None)
            runs.append((f"{n} edits, {label}", os.path.getsize(patch), rss, seconds, bound))
        line = os.path.join(work, "line.1337")
        with open(line, "wb") as f:
            block = b"A" * MIB
            for _ in range(args.line_mib):
                f.write(block)
        for label, piped in [("file", False), ("pipe", True)]:
            cmd = [niblo, "-s" + src, "apply:" + ("/dev/stdin" if piped else line)]
            rss, seconds = peak(cmd, stdin_from=line if piped else None, expect=(1,))
            runs.append((f"a line of {args.line_mib} MiB, {label}", os.path.getsize(line), rss,
                         seconds, 16 * MIB))
        print(f"{'patch':<40} {'file MB':>9} {'peak MB':>9} {'bound MB':>9} {'s':>6}")
        failed = False
        for label, size, rss, seconds, limit in runs:
            ok = rss <= limit
            failed |= not ok
            print(f"{label:<40} {size / 1e6:9.1f} {rss / 1e6:9.1f} {limit / 1e6:9.1f} "
                  f"{seconds:6.2f}{'' if ok else '  OVER'}")
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
