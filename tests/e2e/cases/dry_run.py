"""Dry runs (-n, -N, /n, --dry-run): a change run that walks and reports as usual but
creates and writes no file at all; the status is the one the real run would have. In a
find run or a comparison -n changes nothing."""
import os
import re
import subprocess

import harness
from harness import Case

TERM = b" * PROGRAMM TERMINATE.\n"
CANT = b"\r" + b" " * 64 + b"\rCan`t work.\n"
DRY = b"Dry run: nothing was written.\n"


def line(pos, found, written):
    return b"         hex address [0X%04X] %s => %s\n" % (pos, found, written)


def summary(change, to, last):
    return b"\n" + change + b" => " + to + b"\nLast changes at the offset [0x" + last + b"]\n"


def dry(name, data, args, stdout, status=0, **kw):
    return Case(name, ["-s{d}{sep}a"] + args, files={"a": data}, stdout=stdout, status=status,
                after=dict({"a": data, "a.BAK": None}, **kw.pop("after", {})), **kw)


def empty(rel):
    def check(ctx, _result):
        names = os.listdir(ctx.path(rel))
        assert not names, f"{rel} holds {names}"
    return check


def no_strace():
    if harness.IS_WINDOWS:
        return "the system calls of a Windows program are wine's"
    return harness.missing_tool("strace")


# The calls that make, change or remove a file. A file can only be written through a
# descriptor opened for writing, so the opens are what is looked at (the terminal aside,
# which the console opens for reading and writing).
WRITING = re.compile(r"O_CREAT|O_TRUNC|O_WRONLY|O_RDWR|\b(unlink|rename|mkdir|truncate|"
                     r"ftruncate|fchmod|utimensat|creat|link|symlink)[a-z0-9]*\(")


def file_calls(ctx, args):
    """The file calls of the command run again under strace, one line each."""
    trace = os.path.join(ctx.d, "..", os.path.basename(ctx.d) + ".trace")
    cmd = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=%file,%desc"]
    subprocess.run(cmd + [os.path.join(ctx.bin, "niblo")] + [ctx.fill(a) for a in args],
                   cwd=ctx.d, stdin=subprocess.DEVNULL, capture_output=True,
                   start_new_session=True)
    with open(trace) as f:
        calls = f.read().splitlines()
    os.remove(trace)
    return calls


def writes_nothing(ctx, result):
    """Runs the same command again under strace: no call may make, change or remove a
    file, or open one for writing."""
    bad = [c for c in file_calls(ctx, DRY_ARGS) if WRITING.search(c) and '"/dev/tty"' not in c]
    assert not bad, "file calls of a dry run: " + "; ".join(bad[:5])


def makes_no_work_file(args):
    """A run that only counts matches writes no result, so it makes no work file."""
    def check(ctx, _result):
        bad = [c for c in file_calls(ctx, args) if WORK_FILE.search(c)]
        assert not bad, "a work file was made: " + "; ".join(bad[:3])
    return check


WORK_FILE = re.compile(r"open\w*\(.*TMP\d+\.\$\$\$.*O_CREAT")
COUNT_ARGS = ["-s{d}{sep}a", "-m:text", "offset:1", "counter:2"]


DRY_ARGS = ["-s{d}{sep}a", "-d{d}{sep}out", "-m:text", "change:AB", "to:Q", "backup", "chksum",
            "-n"]

DOTS_AAA = b"." * 0x10 + b"AAA" + b"." * 0x0D

# A directory that refuses new files, even to root: a directory of the case bound over
# itself read-only, with TMP pointing there too.
def read_only_mount(ctx):
    ro = ctx.path("ro")
    subprocess.run(["mount", "--bind", ro, ro], check=True)
    subprocess.run(["mount", "-o", "remount,ro,bind", ro, ro], check=True)


def unmount(ctx):
    subprocess.run(["umount", ctx.path("ro")], check=False)


def no_mounts():
    if harness.IS_WINDOWS:
        return "the read-only mount is made on the host"
    if os.geteuid() != 0:
        return "bind mounts need root"
    return harness.missing_tool("mount", "umount")


RO = {"ro/a": b"xABx"}

CASES = [
    dry("a dry run shows each change and writes nothing", b"xABxaB",
        ["-m:text", "change:AB", "to:XYZ", "-n"],
        line(1, b"4142", b"58595a") + line(4, b"6142", b"58595a") + summary(b"AB", b"XYZ", b"4")
        + DRY),
    dry("a dry run with an offset and a counter", DOTS_AAA,
        ["-m:text", "change:A", "to:B", "offset:10", "counter:2", "--dry-run"],
        line(0x10, b"41", b"42") + line(0x11, b"41", b"42") + summary(b"A", b"B", b"11") + DRY),
    dry("a dry run in hex mode with a kept byte", b"\x74\x05\x8b\x74\x7f\x8b",
        ["-m:hex", "change:74??8b", "to:eb??", "-N"],
        line(0, b"74058b", b"eb05") + line(3, b"747f8b", b"eb7f") + summary(b"74??8b", b"eb??", b"3")
        + DRY),
    dry("a dry run of an empty to value", b"xABx", ["-m:text", "change:AB", "to:", "/n"],
        line(1, b"4142", b"") + summary(b"AB", b"", b"1") + DRY),
    dry("a dry run at position 0", b"ABx", ["/N", "-m:text", "change:AB", "to:Q"],
        line(0, b"4142", b"51") + summary(b"AB", b"Q", b"") + DRY),
    dry("a dry run that acts on nothing", b"xyz", ["-m:text", "change:AB", "to:Q", "-n"],
        CANT + DRY, status=2),
    dry("a dry run makes no backup and repairs no checksum", b"xABx",
        ["-m:text", "change:AB", "to:Q", "backup", "chksum", "-n"],
        line(1, b"4142", b"51") + summary(b"AB", b"Q", b"1") + DRY),
    Case("a dry run with -d puts nothing into the directory",
         ["-s{d}{sep}a", "-d{d}{sep}out", "-m:text", "change:AB", "to:Q", "-n"],
         files={"a": b"xABx"}, dirs=["out"],
         stdout=line(1, b"4142", b"51") + summary(b"AB", b"Q", b"1") + DRY,
         after={"a": b"xABx"}, check=empty("out")),
] + [
    # -d is only checked to name a directory: without a probe, a dry run stops where the
    # real run would, with the same words.
    Case(f"{kind} run with -d naming {what}",
         ["-s{d}{sep}a", "-d{d}{sep}" + name, "-m:text", "change:AB", "to:Q"] + extra,
         files={"a": b"xABx", "file": b"x"}, stdout=TERM,
         stderr=b" * Output directory specified, was not correct: {d}{sep}" + name.encode()
         + b": {err:" + err + b"}\n",
         status=1, after={"a": b"xABx", "file": b"x"})
    for kind, extra in [("a dry", ["-n"]), ("the real", [])]
    for what, name, err in [("no directory", "missing", b"ENOENT_DIR"),
                            ("a file", "file", b"ENOTDIR")]
] + [
    dry("-n in a find run changes nothing", b"xABxAB", ["-m:text", "find:ab", "-n"],
        b"000001\n000004\n"),
    dry("-n in a raw listing changes nothing", b"xAB", ["-m:text", "find", "offset:1", "-n"],
        b"000001 A 41\n"),
    Case("-n in a comparison changes nothing",
         ["-s{d}{sep}a", "-s{d}{sep}b", "compare:5", "-m:text", "-n"],
         files={"a": b"abc", "b": b"abd"}, stdout=b"000002\n", status=0),
    dry("a refused value stops a dry run as any run", b"xABx",
        ["-m:hex", "change:4g", "to:00", "-n"],
        b" * Error: '4g' is not a hex value.\n" + TERM, status=1),

    Case("a dry run makes, changes and removes no file at all (no probe either)", DRY_ARGS,
         files={"a": b"xABx"}, dirs=["out"],
         stdout=line(1, b"4142", b"51") + summary(b"AB", b"Q", b"1") + DRY,
         after={"a": b"xABx"}, check=writes_nothing, skip=no_strace),
    Case("a run that only counts matches makes no work file", COUNT_ARGS,
         files={"a": b"xABx"}, stdout=b"", after={"a": b"xABx"},
         check=makes_no_work_file(COUNT_ARGS), skip=no_strace),
    # A dry run needs nothing written: a medium that takes no new file does not stop it.
    Case("a dry run on a read-only medium",
         ["-s{d}{sep}ro{sep}a", "-m:text", "change:AB", "to:Q", "-n"], files=RO,
         env={"TMP": "{d}{sep}ro", "TMPDIR": "{d}{sep}ro"},
         setup=read_only_mount, cleanup=unmount, skip=no_mounts,
         stdout=line(1, b"4142", b"51") + summary(b"AB", b"Q", b"1") + DRY,
         after={"ro/a": b"xABx"}),
]
