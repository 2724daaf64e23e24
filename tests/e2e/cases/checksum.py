"""The checksum repair in whole runs: after a find run, after the placement of a change,
and in a run that acted on nothing, where a successful repair is work done."""
import os
import random
import struct
import sys

import harness
from harness import Case, posix_only, same_time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pe"))
from pe_sum import reference_chsum as chsum  # noqa: E402

WIPE = b"\r" + b" " * 73 + b"\r"
SUCCESS = WIPE + b"Fix check sum success.\n"
CANT = b"\r" + b" " * 64 + b"\rCan`t work.\n"
STALE = 0xDEADBEEF
MTIME_NS = 1_600_000_001_123_456_789


def filler(n, seed):
    # No "M" or "m", no 0xCA: the only "MZ" and "cafe" are the ones placed on purpose.
    return bytes(b + 1 if b in (0x4D, 0x6D, 0xCA) else b for b in random.Random(seed).randbytes(n))


def image(size=4001, magic=0x10B, optional_size=0xE0):
    """A PE32 image of odd length with a stale checksum and the bytes ca fe at 0x100."""
    data = bytearray(filler(size, size))
    data[0:2] = b"MZ"
    struct.pack_into("<i", data, 0x3C, 0x80)
    data[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", data, 0x80 + 20, optional_size)
    struct.pack_into("<H", data, 0x80 + 24, magic)
    struct.pack_into("<I", data, 0x80 + 88, STALE)
    data[0x100:0x102] = b"\xca\xfe"
    return bytes(data)


def repaired(data, stub=0):
    field = stub + struct.unpack_from("<i", data, stub + 0x3C)[0] + 88
    value = chsum(data[stub:], field - stub)
    return data[:field] + struct.pack("<I", value) + data[field + 4:]


APP = image()
BEHIND = filler(512, 7) + APP  # the image behind 512 bytes of other data
PATCHED = APP[:0x100] + b"\xbe\xef" + APP[0x102:]
NOT_PE = filler(3000, 9)


def stamp(rel, mode=None):
    def setup(ctx):
        if mode is not None:
            os.chmod(ctx.path(rel), mode)
        os.utime(ctx.path(rel), ns=(MTIME_NS, MTIME_NS))
    return setup


def kept(rel, mode):
    def check(ctx, _result):
        st = os.stat(ctx.path(rel))
        assert same_time(st.st_mtime_ns, MTIME_NS), \
            f"last-write time {st.st_mtime_ns}, was {MTIME_NS}"
        got = st.st_mode & 0o7777
        assert got == mode, f"mode {oct(got)}, expected {oct(mode)}"
    return check


FIX = b"Fix chsum. {d}{sep}app.exe"
MISSED_1_OF_2 = b" * Error: 1 matches where 2 were expected.\n * PROGRAMM TERMINATE.\n"
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
NOT_PE_LINE = b" * ERROR: Incorrect PE File."


def root_only():
    """A read-only source is written into only by root, whom permissions do not stop."""
    if harness.IS_WINDOWS or IS_ROOT:
        return None
    return "a user may not write a read-only source (the refusal has its own case)"


def not_root():
    if posix_only():
        return posix_only()
    return "root may write into any file" if IS_ROOT else None


def data_with(magic):
    """Data that has "MZ", a plausible e_lfanew and "PE\\0\\0", but no image's optional header."""
    return image(magic=magic)

CASES = [
    Case("find run repairs the source after its listing",
         ["-s{d}{sep}app.exe", "-m:hex", "find:4d5a", "chksum"],
         files={"app.exe": APP}, setup=stamp("app.exe", 0o444),
         stdout=b"000000\n" + FIX + SUCCESS, status=0,
         after={"app.exe": repaired(APP)}, check=kept("app.exe", 0o444), skip=root_only),
    Case("find run, chksum:total, image behind other data",
         ["-s{d}{sep}app.exe", "-m:hex", "find:cafe", "chksum:total"],
         files={"app.exe": BEHIND}, setup=stamp("app.exe"),
         stdout=b"000300\n" + FIX + SUCCESS, status=0,
         after={"app.exe": repaired(BEHIND, 512)}, check=kept("app.exe", 0o644)),
    Case("change run repairs the placed result before saying where it is",
         ["-s{d}{sep}app.exe", "-m:hex", "change:cafe", "to:beef", "chksum:normal"],
         files={"app.exe": APP}, setup=stamp("app.exe", 0o555),
         stdout=b"         hex address [0X0100]\r\ncafe => beef\n"
                b"Last changes at the offset [0x100]\n" + FIX + SUCCESS
                + b"Result was saved at {d}{sep}app.exe\n",
         status=0, after={"app.exe": repaired(PATCHED)}, check=kept("app.exe", 0o555)),
    Case("a repair in a run that found nothing is work done",
         ["-s{d}{sep}app.exe", "-m:text", "find:nowhere", "chksum"],
         files={"app.exe": APP}, setup=stamp("app.exe"),
         stdout=FIX + SUCCESS, status=0,
         after={"app.exe": repaired(APP)}, check=kept("app.exe", 0o644)),
    Case("a failed repair in a run that found nothing: Can`t work",
         ["-s{d}{sep}app.exe", "-m:text", "find:nowhere", "chksum"],
         files={"app.exe": NOT_PE}, setup=stamp("app.exe"),
         stdout=FIX + b" * ERROR: Incorrect DOS File." + CANT, status=2,
         after={"app.exe": NOT_PE}, check=kept("app.exe", 0o644)),
    Case("chksum:total finds no image: the file is left alone, the find run still succeeds",
         ["-s{d}{sep}app.exe", "-m:hex", "find:cafe", "chksum:total"],
         files={"app.exe": NOT_PE + b"\xca\xfe"}, setup=stamp("app.exe"),
         stdout=b"000BB8\n" + FIX + b" * ERROR: No PE image found.", status=0,
         after={"app.exe": NOT_PE + b"\xca\xfe"}, check=kept("app.exe", 0o644)),
] + [
    Case(f"found: chksum wrote into data with an optional header magic of {magic:#x}",
         ["-s{d}{sep}app.exe", "-m:hex", "find:cafe", "chksum"],
         files={"app.exe": data_with(magic)}, stdout=b"000100\n" + FIX + NOT_PE_LINE,
         after={"app.exe": data_with(magic)})
    for magic in (0, 1, 0xFFFF)
] + [
    Case("found: chksum wrote into an image cut to 220 bytes",
         ["-s{d}{sep}app.exe", "-m:hex", "find:4d5a", "chksum"],
         files={"app.exe": APP[:220]}, stdout=b"000000\n" + FIX + NOT_PE_LINE,
         after={"app.exe": APP[:220]}),
    Case("an optional header too small to hold the checksum is no image",
         ["-s{d}{sep}app.exe", "-m:hex", "find:cafe", "chksum"],
         files={"app.exe": image(optional_size=64)}, stdout=b"000100\n" + FIX + NOT_PE_LINE,
         after={"app.exe": image(optional_size=64)}),
    Case("chksum:total passes over data that only looks like an image, to the image behind it",
         ["-s{d}{sep}app.exe", "-m:hex", "find:cafe", "chksum:total"],
         files={"app.exe": data_with(0xFFFF)[:600] + BEHIND},
         stdout=b"000100\n%06X\n" % (600 + 512 + 0x100) + FIX + SUCCESS,
         after={"app.exe": data_with(0xFFFF)[:600] + repaired(BEHIND, 512)}),
    # A repair that writes into the source itself needs write permission to it, like any
    # in-place write: no mode is changed to get it.
    Case("a repair of a read-only source the user may not write: refused, its mode kept",
         ["-s{d}{sep}app.exe", "-m:hex", "find:4d5a", "chksum"],
         files={"app.exe": APP}, setup=stamp("app.exe", 0o444),
         stdout=b"000000\n" + FIX + b" * ERROr!", stderr=b"{d}{sep}app.exe: {err:EACCES}\n",
         after={"app.exe": APP}, check=kept("app.exe", 0o444), skip=not_root),
    Case("a comparison never repairs",
         ["-s{d}{sep}app.exe", "-s{d}{sep}b.exe", "compare", "-m:hex", "counter:1", "chksum"],
         files={"app.exe": APP, "b.exe": APP}, stdout=lambda out: b"Fix chsum" not in out,
         status=None, after={"app.exe": APP, "b.exe": APP}),
]

# A run that only repairs the checksum: chksum with no find, change, compare or offset,
# and no mode needed.
BAK = b"Backup copy was saved at {d}{sep}app.BAK\n"
DRY = b"Dry run: nothing was written.\n"
CASES += [
    Case("a checksum-only run repairs the file in place",
         ["-s{d}{sep}app.exe", "chksum"], files={"app.exe": APP}, setup=stamp("app.exe"),
         stdout=FIX + SUCCESS, after={"app.exe": repaired(APP), "app.BAK": None},
         check=kept("app.exe", 0o644)),
    Case("a checksum-only run, chksum:total, image behind other data",
         ["-s{d}{sep}app.exe", "chksum:total"], files={"app.exe": BEHIND},
         stdout=FIX + SUCCESS, after={"app.exe": repaired(BEHIND, 512)}),
    Case("a checksum-only run with a mode, which it does not need",
         ["-s{d}{sep}app.exe", "-m:hex", "CHKSUM:normal"], files={"app.exe": APP},
         stdout=FIX + SUCCESS, after={"app.exe": repaired(APP)}),
    Case("a checksum-only run makes the backup first",
         ["-s{d}{sep}app.exe", "chksum", "backup:yes"], files={"app.exe": APP},
         stdout=BAK + FIX + SUCCESS, after={"app.exe": repaired(APP), "app.BAK": APP}),
    Case("a checksum-only run whose backup cannot be made changes nothing",
         ["-s{d}{sep}app.exe", "chksum", "backup"], files={"app.exe": APP}, dirs=["app.BAK"],
         stdout=b"QuickCopy:Cannot create destination file  {d}{sep}app.BAK\n"
                b" * PROGRAMM TERMINATE.\n", stderr=b"{d}{sep}app.BAK: "
         + (b"{err:EACCES}\n" if harness.IS_WINDOWS else b"{err:EISDIR}\n"),
         status=1, after={"app.exe": APP}),
    Case("a checksum-only run that cannot repair ends with status 1",
         ["-s{d}{sep}app.exe", "chksum"], files={"app.exe": NOT_PE},
         stdout=FIX + b" * ERROR: Incorrect DOS File.", status=1, after={"app.exe": NOT_PE}),
    Case("a checksum-only run in total mode that finds no image",
         ["-s{d}{sep}app.exe", "chksum:total"], files={"app.exe": NOT_PE},
         stdout=FIX + b" * ERROR: No PE image found.", status=1, after={"app.exe": NOT_PE}),
    Case("a checksum-only dry run writes nothing",
         ["-s{d}{sep}app.exe", "chksum", "backup", "-n"], files={"app.exe": APP},
         stdout=FIX + b"\n" + DRY, after={"app.exe": APP, "app.BAK": None}),
    Case("a checksum-only dry run that could not repair",
         ["-s{d}{sep}app.exe", "chksum", "-n"], files={"app.exe": NOT_PE},
         stdout=FIX + b" * ERROR: Incorrect DOS File.\n" + DRY, status=1,
         after={"app.exe": NOT_PE}),
    Case("chksum with an offset keeps its old meaning: the blocks are only counted",
         ["-s{d}{sep}app.exe", "-m:hex", "offset:0", "chksum"], files={"app.exe": APP},
         stdout=b"", after={"app.exe": APP}),
    Case("chksum with an offset still needs a mode",
         ["-s{d}{sep}app.exe", "offset:0", "chksum"], files={"app.exe": APP},
         stdout=b" * Please, shall be only one of two MODE parameter(text or hex).\n"
                b" * PROGRAMM TERMINATE.\n", status=1, after={"app.exe": APP}),
    # A dry run repairs no checksum; it only tells the status the real run would have.
    Case("a dry change that acts on nothing but would repair the checksum",
         ["-s{d}{sep}app.exe", "-m:text", "change:nowhere", "to:x", "chksum", "-n"],
         files={"app.exe": APP}, stdout=DRY, status=0, after={"app.exe": APP}),
    Case("a dry change that acts on nothing and could not repair",
         ["-s{d}{sep}app.exe", "-m:text", "change:nowhere", "to:x", "chksum", "-n"],
         files={"app.exe": NOT_PE}, stdout=CANT + DRY, status=2, after={"app.exe": NOT_PE}),
    Case("a dry find with chksum lists and repairs nothing",
         ["-s{d}{sep}app.exe", "-m:hex", "find:4d5a", "chksum", "-n"], files={"app.exe": APP},
         stdout=b"000000\n" + DRY, after={"app.exe": APP}),
    # A run that acts on another number of matches than expect: says repairs nothing.
    Case("a find that misses its expected number repairs nothing",
         ["-s{d}{sep}app.exe", "-m:hex", "find:cafe", "chksum", "expect:2"],
         files={"app.exe": APP}, stdout=b"000100\n" + MISSED_1_OF_2, status=1,
         after={"app.exe": APP}),
    Case("a change that misses its expected number repairs nothing",
         ["-s{d}{sep}app.exe", "-m:hex", "change:cafe", "to:beef", "chksum", "expect:2"],
         files={"app.exe": APP}, stdout=b"         hex address [0X0100]\r" + MISSED_1_OF_2,
         status=1, after={"app.exe": APP}),
    Case("a find that finds nothing where it expected something repairs nothing",
         ["-s{d}{sep}app.exe", "-m:text", "find:nowhere", "chksum", "expect:1"],
         files={"app.exe": APP},
         stdout=b" * Error: 0 matches where 1 were expected.\n * PROGRAMM TERMINATE.\n",
         status=1, after={"app.exe": APP}),
    Case("expect:0 where nothing is found: the repair is work done, as without it",
         ["-s{d}{sep}app.exe", "-m:text", "find:nowhere", "chksum", "expect:0"],
         files={"app.exe": APP}, stdout=FIX + SUCCESS, after={"app.exe": repaired(APP)}),
    Case("a find that finds its expected number repairs the source after its listing",
         ["-s{d}{sep}app.exe", "-m:hex", "find:cafe", "chksum", "expect:1"],
         files={"app.exe": APP}, stdout=b"000100\n" + FIX + SUCCESS,
         after={"app.exe": repaired(APP)}),
    Case("expect: means nothing to a checksum-only run, which writes, and so stops it",
         ["-s{d}{sep}app.exe", "chksum", "expect:1"], files={"app.exe": APP},
         stdout=b" * Error: a run that writes stops at an argument it does not understand.\n"
                b" * PROGRAMM TERMINATE.\n",
         stderr=b" * Note: argument 'expect:1' was ignored.\n", status=1,
         after={"app.exe": APP}),
]
