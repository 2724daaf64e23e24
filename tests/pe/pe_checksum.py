#!/usr/bin/env python3
"""The checksum repair on real files, driven through chsum_tool.

    pe_checksum.py --tool build/tests/chsum_tool

1. Real PE32 and PE32+ files (a sample of wine's DLLs, programs built here with the
   mingw-w64 cross compilers, each also with an odd length): the checksum written must be
   the one Debian's python3-pefile computes, and nothing else may change, not even the
   last-write time or the mode.
2. Images behind other data (total mode), files without an image, and broken or
   unreachable files: each is left byte for byte as it was, with the reason printed.

Every file is a copy in a temporary directory. Missing tools are skipped with a reason.
Ends with "N passed, N failed"; the status is 1 on any failure.
"""
import argparse
import errno
import json
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe_sum import reference_chsum  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"
WINE_DIRS = ["/usr/lib/x86_64-linux-gnu/wine/x86_64-windows",
             "/usr/lib/x86_64-linux-gnu/wine/i386-windows"]
COMPILERS = ["x86_64-w64-mingw32-g++-posix", "i686-w64-mingw32-g++-posix"]
SAMPLE = 20
WIPE = b"\r" + b" " * 73 + b"\r"
SUCCESS = WIPE + b"Fix check sum success.\n"
STALE = 0xDEADBEEF
# A last-write time with nanoseconds, which a repair must keep exactly.
MTIME_NS = 1_234_567_890_123_456_789

PROGRAM = r"""
#include <iostream>
#include <string>
int main(int argc, char** argv) {
  std::string s(argv[0]);
  std::cout << s.size() + static_cast<std::size_t>(argc) << "\n";
  return 0;
}
"""

passed = 0
failed = 0


def report(name, problems):
    global passed, failed
    if problems:
        failed += 1
        print(f"FAIL    {name}")
        for p in problems:
            print(f"  {p}")
    else:
        passed += 1
        print(f"ok      {name}")


def skip(name, reason):
    print(f"skip    {name}: {reason}")


def field_of(data, stub=0):
    """Position of the CheckSum field of the image at stub."""
    e_lfanew = struct.unpack_from("<i", data, stub + 0x3C)[0]
    return stub + e_lfanew + 88


def prepare(path, mode=0o644):
    os.chmod(path, mode)
    os.utime(path, ns=(MTIME_NS, MTIME_NS))


class Snapshot:
    """A file's bytes, mode and last-write time before a run."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        st = os.stat(path)
        self.mode = stat.S_IMODE(st.st_mode)
        self.mtime = st.st_mtime_ns

    def problems(self, expect_data):
        out = []
        with open(self.path, "rb") as f:
            now = f.read()
        if now != expect_data:
            if len(now) != len(expect_data):
                out.append(f"length {len(now)}, expected {len(expect_data)}")
            else:
                diff = [i for i in range(len(now)) if now[i] != expect_data[i]]
                out.append(f"{len(diff)} bytes differ from the expected, first at {diff[0]:#x}")
        st = os.stat(self.path)
        if stat.S_IMODE(st.st_mode) != self.mode:
            out.append(f"mode {oct(stat.S_IMODE(st.st_mode))}, was {oct(self.mode)}")
        if st.st_mtime_ns != self.mtime:
            out.append(f"last-write time {st.st_mtime_ns}, was {self.mtime}")
        return out


def run_tool(tool, mode, path):
    proc = subprocess.run([tool, "fix", mode, path], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300)
    return proc.returncode, proc.stdout, proc.stderr


def repaired(data, field, value):
    return data[:field] + struct.pack("<I", value) + data[field + 4:]


# ---- 1. real files against pefile ------------------------------------------------------

def pefile_available():
    if not os.path.exists(SYSTEM_PYTHON):
        return f"{SYSTEM_PYTHON} is missing"
    r = subprocess.run([SYSTEM_PYTHON, "-c", "import pefile"], capture_output=True)
    if r.returncode != 0:
        return "python3-pefile is not installed"
    return None


def pefile_checksums(paths):
    """generate_checksum() and the stored CheckSum of each file, by pefile itself."""
    script = (
        "import json, sys, pefile\n"
        "out = {}\n"
        "for p in sys.argv[1:]:\n"
        "    pe = pefile.PE(p, fast_load=True)\n"
        "    out[p] = [pe.generate_checksum(), pe.OPTIONAL_HEADER.CheckSum,\n"
        "              pe.OPTIONAL_HEADER.Magic]\n"
        "    pe.close()\n"
        "print(json.dumps(out))\n")
    r = subprocess.run([SYSTEM_PYTHON, "-c", script] + paths, capture_output=True, timeout=600)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode(errors="replace"))
    return json.loads(r.stdout)


def wine_sample(work):
    """Copies of an even spread of wine's DLLs (smaller than 8 MiB, to keep pefile quick)."""
    found = []
    for d in WINE_DIRS:
        if not os.path.isdir(d):
            skip(f"wine DLLs in {d}", "directory missing (package wine64)")
            continue
        names = sorted(n for n in os.listdir(d) if n.endswith(".dll")
                       and os.path.getsize(os.path.join(d, n)) < 8 << 20)
        step = max(1, len(names) // SAMPLE)
        for n in names[::step][:SAMPLE]:
            dst = os.path.join(work, f"{os.path.basename(d)}-{n}")
            shutil.copyfile(os.path.join(d, n), dst)
            found.append(dst)
    return found


def mingw_programs(work):
    src = os.path.join(work, "program.cpp")
    with open(src, "w") as f:
        f.write(PROGRAM)
    built = []
    for cc in COMPILERS:
        if shutil.which(cc) is None:
            skip(f"programs built by {cc}", "compiler missing (g++-mingw-w64-*-posix)")
            continue
        for tag, flags in (("static", ["-O2", "-static"]), ("stripped", ["-O2", "-s"])):
            exe = os.path.join(work, f"{cc.split('-')[0]}-{tag}.exe")
            r = subprocess.run([cc] + flags + ["-o", exe, src], capture_output=True, timeout=300)
            if r.returncode != 0:
                report(f"build with {cc} {' '.join(flags)}", [r.stderr.decode(errors="replace")])
                continue
            built.append(exe)
    return built


def check_real_files(tool, work):
    why = pefile_available()
    if why:
        skip("real PE files against pefile", why)
        return None
    files = wine_sample(work) + mingw_programs(work)
    if not files:
        skip("real PE files against pefile", "no PE files to try")
        return None
    # Each file also with one byte more, so both parities of the length are met, and
    # every third one read-only.
    for p in list(files):
        longer = p + ".plus1"
        with open(p, "rb") as f:
            data = f.read()
        with open(longer, "wb") as f:
            f.write(data + b"\x5a")
        files.append(longer)
    snapshots = {}
    for i, p in enumerate(files):
        with open(p, "r+b") as f:
            data = bytearray(f.read())
            struct.pack_into("<I", data, field_of(data), STALE)
            f.seek(0)
            f.write(data)
        prepare(p, 0o444 if i % 3 == 0 else 0o755)
        snapshots[p] = Snapshot(p)
    runs = {p: run_tool(tool, "normal", p) for p in files}
    truth = pefile_checksums(files)
    kinds = set()
    for p in files:
        snap = snapshots[p]
        status, out, err = runs[p]
        want, stored, magic = truth[p]
        kinds.add(magic)
        problems = []
        if status != 0:
            problems.append(f"status {status}")
        expect_out = b"Fix chsum. " + p.encode() + SUCCESS
        if out != expect_out or err:
            problems.append(f"printed {out!r} / {err!r}")
        if stored != want:
            problems.append(f"CheckSum {stored:#010x}, pefile computes {want:#010x}")
        if reference_chsum(snap.data, field_of(snap.data)) != want:
            problems.append("the plain reference sum differs from pefile")
        problems += snap.problems(repaired(snap.data, field_of(snap.data), want))
        odd = " (odd length)" if len(snap.data) % 2 else ""
        report(f"{os.path.basename(p)} {'PE32+' if magic == 0x20B else 'PE32'}{odd}, "
               f"{len(snap.data)} bytes, mode {oct(snap.mode)}", problems)
    report("the corpus holds PE32 and PE32+ images",
           [] if kinds >= {0x10B, 0x20B} else [f"only magics {sorted(kinds)}"])
    return files


# ---- 2. total mode and faults ----------------------------------------------------------

def synthetic_image(size=6000, seed=5):
    """Random bytes with the headers a repair checks: "MZ", e_lfanew, the signature, a
    PE32+ optional header of its real size (SizeOfOptionalHeader 0xF0) and its magic."""
    rnd = random.Random(seed)
    data = bytearray(rnd.randbytes(size).replace(b"MZ", b"mz"))
    data[0:2] = b"MZ"
    struct.pack_into("<i", data, 0x3C, 0x80)
    data[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", data, 0x80 + 4 + 16, 0xF0)
    struct.pack_into("<H", data, 0x80 + 24, 0x20B)
    return bytes(data)


def other_data(n, seed):
    return random.Random(seed).randbytes(n).replace(b"MZ", b"mz").replace(b"M", b"m")


def with_lfanew(image, value):
    data = bytearray(image)
    struct.pack_into("<i", data, 0x3C, value)
    return bytes(data)


def check_cases(tool, work, image, label):
    """(name, mode, content, stub of the image repaired or None, stdout after the path)."""
    work = os.path.join(work, label.split()[0])
    os.mkdir(work)
    image = bytearray(image)
    struct.pack_into("<I", image, field_of(image), STALE)
    image = bytes(image)
    bad_dos = b" * ERROR: Incorrect DOS File."
    bad_pe = b" * ERROR: Incorrect PE File."
    none = b" * ERROR: No PE image found."
    false_stub = bytearray(other_data(300, 3))
    false_stub[10:12] = b"MZ"
    struct.pack_into("<i", false_stub, 10 + 0x3C, 1 << 24)  # leads past the end
    cases = [
        ("normal: the image at the start", "normal", image, 0, SUCCESS),
        ("total: the image at the start, as in normal mode", "total", image, 0, SUCCESS),
        ("total: the image behind 512 bytes of other data", "total",
         other_data(512, 1) + image, 512, SUCCESS),
        ("total: the image beyond 64 KiB, at an odd place", "total",
         other_data(70001, 2) + image, 70001, SUCCESS),
        ("total: a false MZ leading past the end ends the scan", "total",
         bytes(false_stub) + image, None, none),
        ("total: no image at all", "total", other_data(5000, 4), None, none),
        ("normal: an image behind other data is no image at 0", "normal",
         other_data(512, 1) + image, None, bad_dos),
        ("normal: a header cut before e_lfanew", "normal", image[:40], None, bad_pe),
        ("normal: a header cut before the checksum field", "normal",
         image[:field_of(image) + 2], None, bad_pe),
        ("normal: a negative e_lfanew", "normal", with_lfanew(image, -0x40), None, bad_pe),
        ("normal: a huge e_lfanew", "normal", with_lfanew(image, 0x7FFFFFF0), None, bad_pe),
        ("total: a huge e_lfanew", "total", with_lfanew(image, 0x7FFFFFF0), None, none),
        ("normal: MZ with no PE signature behind", "normal", with_lfanew(image, 0x100), None,
         bad_pe),
        ("normal: an empty file", "normal", b"", None, bad_dos),
    ]
    for i, (name, mode, content, stub, tail) in enumerate(cases):
        path = os.path.join(work, f"case{i}.exe")
        with open(path, "wb") as f:
            f.write(content)
        prepare(path, 0o444 if "image at the start" in name else 0o644)
        snap = Snapshot(path)
        status, out, err = run_tool(tool, mode, path)
        problems = []
        expect = content
        if stub is not None:
            field = field_of(content, stub)
            expect = repaired(content, field, reference_chsum(content[stub:], field - stub))
        if status != (0 if stub is not None else 1):
            problems.append(f"status {status}")
        if out != b"Fix chsum. " + path.encode() + tail or err:
            problems.append(f"printed {out!r} / {err!r}")
        problems += snap.problems(expect)
        report(f"{label}: {name}", problems)


def check_unreachable(tool, work):
    missing = os.path.join(work, "missing.exe")
    folder = os.path.join(work, "folder.exe")
    os.mkdir(folder)
    enoent = f"{missing}: {os.strerror(errno.ENOENT)}\n".encode()
    eisdir = f"{folder}: {os.strerror(errno.EISDIR)}\n".encode()
    cases = [
        # The scan reports first, then the computation; nothing is written.
        ("normal: a missing file", "normal", missing, b"", enoent),
        ("total: a missing file", "total", missing, b" * ERROr!", enoent * 2),
        ("normal: a directory", "normal", folder, b"", eisdir),
    ]
    for name, mode, path, before, err_want in cases:
        status, out, err = run_tool(tool, mode, path)
        problems = []
        if status != 1:
            problems.append(f"status {status}")
        if out != before + b"Fix chsum. " + path.encode() + b" * ERROr!" or err != err_want:
            problems.append(f"printed {out!r} / {err!r}")
        if os.path.isdir(folder) and os.listdir(folder):
            problems.append("something was made in the directory")
        if os.path.exists(missing):
            problems.append("the missing file was made")
        report(name, problems)
    if os.geteuid() == 0:
        skip("a file the user may not read", "running as root, who may read anything")
        return
    locked = os.path.join(work, "locked.exe")
    with open(locked, "wb") as f:
        f.write(synthetic_image())
    prepare(locked, 0o000)
    snap = Snapshot(locked)
    status, out, err = run_tool(tool, "normal", locked)
    problems = [] if status == 1 else [f"status {status}"]
    if out != b"Fix chsum. " + locked.encode() + b" * ERROr!" or \
            err != f"{locked}: {os.strerror(errno.EACCES)}\n".encode():
        problems.append(f"printed {out!r} / {err!r}")
    os.chmod(locked, 0o600)
    snap.mode = 0o600
    problems += snap.problems(snap.data)
    report("a file the user may not read", problems)


def limit_file_size():
    # Writes at or beyond 64 bytes fail with EFBIG instead of stopping the process.
    import resource
    import signal
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))


def check_write_refused(tool, work, image):
    """The file can be read but not written: the sum is computed, the write fails, and
    the file, its mode and its time are as they were."""
    cases = [("the write of the four bytes fails", "efbig", b" * ERROR:", errno.EFBIG)]
    chattr = shutil.which("chattr")
    if chattr is None:
        skip("a file that cannot be opened for writing", "chattr is missing")
    else:
        cases.append(("a file that cannot be opened for writing", "immutable", b" * ERROr!",
                      errno.EPERM))
    for name, how, message, code in cases:
        path = os.path.join(work, f"{how}.exe")
        with open(path, "wb") as f:
            f.write(image)
        prepare(path, 0o444)
        snap = Snapshot(path)
        limit = None
        if how == "immutable":
            if subprocess.run([chattr, "+i", path], capture_output=True).returncode != 0:
                skip(name, "the file system or the user cannot make a file immutable")
                continue
        else:
            limit = limit_file_size
        try:
            proc = subprocess.run([tool, "fix", "normal", path], capture_output=True,
                                  stdin=subprocess.DEVNULL, preexec_fn=limit, timeout=300)
        finally:
            if how == "immutable":
                subprocess.run([chattr, "-i", path], capture_output=True)
        problems = [] if proc.returncode == 1 else [f"status {proc.returncode}"]
        if proc.stdout != b"Fix chsum. " + path.encode() + message or \
                proc.stderr != f"{path}: {os.strerror(code)}\n".encode():
            problems.append(f"printed {proc.stdout!r} / {proc.stderr!r}")
        problems += snap.problems(snap.data)
        report(name, problems)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    args = ap.parse_args()
    tool = os.path.abspath(args.tool)
    work = tempfile.mkdtemp(prefix="niblo-pe-")
    try:
        files = check_real_files(tool, work)
        image = synthetic_image()
        check_cases(tool, work, image, "synthetic image")
        # Where the cross compilers made a real program, the same cases once more on it.
        for p in files or []:
            if p.endswith("-static.exe"):
                with open(p, "rb") as f:
                    check_cases(tool, work, f.read(), "real program")
                break
        check_write_refused(tool, work, image)
        check_unreachable(tool, work)
    finally:
        for dirpath, dirs, names in os.walk(work):
            for n in dirs + names:
                os.chmod(os.path.join(dirpath, n), 0o755)
        shutil.rmtree(work)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
