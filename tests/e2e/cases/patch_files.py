"""Patch files: apply:PATCH makes the single-byte edits a patch lists (--revert takes them
back), patch:OUT and patch:- write the edits that turn one file into another; --rva reads
and writes addresses as relative virtual addresses of a PE image."""
import functools
import json
import os
import random
import re
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

import harness
from harness import Case, native_links, posix_only
from patch_models import (be, bps_action, bps_moved, ips_record, ips_run, model_bps,
                          model_bps_apply, model_bps_patch, model_dif, model_ips,
                          model_ips_apply, patch_records)

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(TESTS, "pe"))
sys.path.insert(0, os.path.join(TESTS, "tools"))
from pe_sum import reference_chsum as chsum  # noqa: E402
import rva_model  # noqa: E402

TERM = b" * PROGRAMM TERMINATE.\n"
DRY = b"Dry run: nothing was written.\n"
SAVED = b"Result was saved at {d}{sep}a\n"
WIPE = b"\r" + b" " * 73 + b"\r"
ALONE = b" * Error: apply and patch stand alone; find, change and compare cannot join them.\n"


def edits(pairs):
    """The lines of an applied patch: (offset, found, written) each, then the count."""
    return (b"".join(b"         hex address [0X%04X] %02x => %02x\n" % p for p in pairs)
            + b"\n%d bytes patched.\n" % len(pairs))


def model_patch(name, a, b, address=lambda i: i):
    """The patch that turns a into b, as the program writes it."""
    lines = [b">" + name + b"\n"]
    lines += [b"%08X:%02X->%02X\n" % (address(i), x, y) for i, (x, y) in enumerate(zip(a, b))
              if x != y]
    return b"".join(lines)


def apply(name, data, patch, args=(), stdout=b"", status=0, after=None, **kw):
    """apply with the patch p on the source a."""
    return Case(name, ["-s{d}{sep}a", "apply:{d}{sep}p"] + list(args),
                files={"a": data, "p": patch}, stdout=stdout, status=status,
                after=after if after is not None else {"a": data, "a.BAK": None}, **kw)


def refused(name, data, patch, stdout, args=()):
    return apply(name, data, patch, args, stdout=stdout + TERM, status=1)


def image(tail=0, sections=((0x1000, 0x200, 0x200), (0x3000, 0x400, 0x200)), headers=0x200,
          alignment=0x200, size=0x600):
    """A PE32 image of `size` bytes whose sections, (VirtualAddress, PointerToRawData,
    SizeOfRawData) each, lie in the file elsewhere than in memory: by default headers to
    0x200, .text at RVA 0x1000 from offset 0x200, .data at RVA 0x3000 from offset 0x400,
    each 0x200 bytes raw; `tail` bytes behind them belong to no section."""
    data = bytearray(bytes((i * 7 + 3) & 0xFF for i in range(size + tail)))
    data[0:2] = b"MZ"
    struct.pack_into("<i", data, 0x3C, 0x80)
    data[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", data, 0x80 + 6, len(sections))
    struct.pack_into("<H", data, 0x80 + 20, 0xE0)
    struct.pack_into("<H", data, 0x80 + 24, 0x10B)
    struct.pack_into("<I", data, 0x80 + 24 + 36, alignment)
    struct.pack_into("<I", data, 0x80 + 24 + 60, headers)
    table = 0x80 + 24 + 0xE0
    for i, (va, ptr, raw) in enumerate(sections):
        struct.pack_into("<8sIIII", data, table + 40 * i, b".s%d" % i, raw, va, raw, ptr)
    return bytes(data)


def posix_streams():
    """skip= hook of a case whose patch comes through a POSIX pipe, device or /proc."""
    return "POSIX pipes, devices and /proc" if harness.IS_WINDOWS else None


def release_writer(ctx):
    """Opens the FIFO f for reading without waiting, so that a writer still waiting for a
    reader (the program refused the FIFO) is let go and ends."""
    try:
        os.close(os.open(ctx.path("f"), os.O_RDONLY | os.O_NONBLOCK))
    except OSError:
        pass


def with_bytes(data, changes):
    out = bytearray(data)
    for at, value in changes.items():
        out[at] = value
    return bytes(out)


def repaired(data):
    field = 0x80 + 88
    return data[:field] + struct.pack("<I", chsum(data, field)) + data[field + 4:]


def mode_is(rel, mode):
    def check(ctx, _result):
        got = os.stat(ctx.path(rel)).st_mode & 0o7777
        assert got == mode, f"{rel}: mode {oct(got)}, expected {oct(mode)}"
    return check


SRC = b"xABCDEFGx"
P = b"1:41->61\n3:43->63\n"
DONE = b"xaBcDEFGx"
P3 = b"1:41->61\n3:43->63\n5:45->65\n"
PART = b"xABcDEFGx"
DONE3 = b"xaBcDeFGx"
PE = image()
PE_TAIL = image(0x100)
RVA_PATCH = b"10:%02X->EE\n1010:%02X->EF\n3005:%02X->F0\n" % (PE[0x10], PE[0x210], PE[0x405])
PE_DONE = with_bytes(PE, {0x10: 0xEE, 0x210: 0xEF, 0x405: 0xF0})
# A section mapped below SizeOfHeaders (RVA 0x300) from offset 0x400, where the header byte
# at 0x300 holds what the section's first byte holds.
HELD = image(sections=((0x300, 0x400, 0x100),), headers=0x400)
# Two sections on one stretch of the file, the one higher in memory first in the table.
SHARED = image(sections=((0x3000, 0x200, 0x200), (0x1000, 0x200, 0x200)))
# A section whose PointerToRawData is 0x601: with FileAlignment 0x200 the loader reads it
# from 0x600, with 0x1FF from 0x601.
SECTOR_ALIGNED = image(sections=((0x1000, 0x601, 0x200),), size=0x800)
UNALIGNED = image(sections=((0x1000, 0x601, 0x200),), alignment=0x1FF, size=0x800)

CASES = [
    # ---- applying ------------------------------------------------------------------------
    apply("a patch is applied", SRC, P, stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)]) + SAVED,
          after={"a": DONE}),
    apply("--revert takes a patch back", DONE, P, ["--revert"],
          stdout=edits([(1, 0x61, 0x41), (3, 0x63, 0x43)]) + SAVED, after={"a": SRC}),
    apply("a patch applied already writes nothing", DONE, P,
          stdout=b"Patch is applied already.\n"),
    apply("a patch taken back already writes nothing", SRC, P, ["--revert"],
          stdout=b"Patch is taken back already.\n"),
    refused("every byte that is not the one expected is listed, and nothing is written",
            b"xqBcDEFGx", b"3:43->63\n1:41->61\n2:42->62\n",
            b" * Mismatch at 1: found 71, expected 41.\n"
            b" * Mismatch at 3: found 63, expected 43.\n"),
    apply("edits in any order are made in ascending order", SRC, b"3:43->63\n1:41->61\n",
          stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)]) + SAVED, after={"a": DONE}),
    apply("CR LF line ends and a last line without one", SRC, b"1:41->61\r\n3:43->63",
          stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)]) + SAVED, after={"a": DONE}),
    apply("comments, blank lines, blanks around the parts and either case", SRC,
          b"# made by hand\n\n   ; one more\n\t0001 : 41 -> 6a \n  0000000000000003:43->6C\n",
          stdout=edits([(1, 0x41, 0x6A), (3, 0x43, 0x6C)]) + SAVED, after={"a": b"xjBlDEFGx"}),
    apply("a single section is used whatever it names", SRC, b">other.exe\n" + P,
          stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)]) + SAVED, after={"a": DONE}),
    apply("of several sections the one named as the source, without regard to case", SRC,
          b"1:41->00\n>B.EXE\n1:41->11\n>A\n1:41->61\n>c\n3:43->22\n",
          stdout=edits([(1, 0x41, 0x61)]) + SAVED, after={"a": b"xaBCDEFGx"}),
    refused("several sections and none for the source", SRC, b"1:41->00\n>b\n1:41->11\n",
            b" * Error: patch has no section for 'a'.\n"),
    refused("two sections for the source", SRC, b">a\n1:41->00\n>A\n3:43->11\n",
            b" * Error: patch has no section for 'a'.\n"),
    refused("a line that is no edit", SRC, b"; note\n1:41->61\nFF:4->61\r\n",
            b" * Error: patch line 3 is not an edit: 'FF:4->61'.\n"),
    refused("an address of more than 16 digits is no edit", SRC, b"00000000000000001:41->61",
            b" * Error: patch line 1 is not an edit: '00000000000000001:41->61'.\n"),
    refused("a section without an edit", SRC, b">b\n1:41->61\n>a\n; none\n",
            b" * Error: patch has no edit.\n"),
    refused("an empty patch", SRC, b"", b" * Error: patch has no edit.\n"),
    refused("an address given twice", SRC, b"3:43->63\n1:41->61\n0003:43->64\n1:41->61\n",
            b" * Error: patch line 3 edits address 3 again.\n"),
    refused("an address beyond the end of the file", SRC, b"1:41->61\n9:00->01\n",
            b" * Error: address 9 lies beyond the end of the file.\n"),
    Case("a patch file that cannot be read", ["-s{d}{sep}a", "apply:{d}{sep}nope"],
         files={"a": SRC}, stdout=TERM, status=1,
         stderr=b" * Patch file specified, was not correct: {d}{sep}nope: {err:ENOENT}\n",
         after={"a": SRC}),
    Case("apply takes one source", ["-s{d}{sep}a", "-s{d}{sep}b", "apply:{d}{sep}p"],
         files={"a": SRC, "b": SRC, "p": P}, status=1,
         stdout=b" * Error: apply takes one source file.\n" + TERM, after={"a": SRC}),
    Case("apply without a source", ["apply:{d}{sep}p"], files={"p": P}, status=1,
         stdout=b" * NIBLO was not find input file specified.\n" + TERM),
    Case("apply with find", ["-s{d}{sep}a", "apply:{d}{sep}p", "-m:text", "find:A"],
         files={"a": SRC, "p": P}, status=1, stdout=ALONE + TERM, after={"a": SRC}),
    Case("apply with patch", ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-", "apply:{d}{sep}p"],
         files={"a": SRC, "b": SRC, "p": P}, status=1, stdout=ALONE + TERM),
    Case("apply without ':' is ignored", ["-s{d}{sep}a", "apply"], files={"a": SRC}, status=1,
         stderr=b" * Note: argument 'apply' was ignored.\n",
         stdout=b" * Please, shall be only one of two MODE parameter(text or hex).\n" + TERM),
    apply("a dry run shows the edits and writes nothing", SRC, P, ["-n", "backup"],
          stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)]) + DRY),
    apply("a dry run of a patch applied already", DONE, P, ["--dry-run"],
          stdout=b"Patch is applied already.\n" + DRY),
    refused("a dry run that meets a mismatch", b"xqBCDEFGx", P,
            b" * Mismatch at 1: found 71, expected 41.\n", ["-n"]),
    apply("the backup is made first", SRC, P, ["backup"],
          stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)])
          + b"Backup copy was saved at {d}{sep}a.BAK\n" + SAVED,
          after={"a": DONE, "a.BAK": SRC}, cwd=""),
    Case("-d puts the result into the directory",
         ["-s{d}{sep}a", "apply:{d}{sep}p", "-d{d}{sep}out"], files={"a": SRC, "p": P},
         dirs=["out"], stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)])
         + b"Result was saved at {d}{sep}out{sep}a\n", after={"a": SRC, "out/a": DONE}),
    Case("the checksum is repaired on the result", ["-s{d}{sep}a", "apply:{d}{sep}p", "chksum"],
         files={"a": PE, "p": b"300:%02X->90\n" % PE[0x300]},
         stdout=edits([(0x300, PE[0x300], 0x90)]) + b"Fix chsum. {d}{sep}a" + WIPE
         + b"Fix check sum success.\n" + SAVED,
         after={"a": repaired(with_bytes(PE, {0x300: 0x90}))}),

    # ---- a patch applied in part --------------------------------------------------------
    # P3 edits 1, 3 and 5; PART holds the new byte at 3 and the old ones at 1 and 5.
    refused("found: a patch applied in part was refused as any mismatch; now the run says "
            "--resume finishes it", PART, P3,
            b" * Mismatch at 3: found 63, expected 43.\n"
            b" * The patch is applied in part (1 of 3 bytes); --resume finishes it.\n"),
    apply("--resume makes the edits whose byte is the expected one", PART, P3, ["--resume"],
          stdout=b"         hex address [0X0001] 41 => 61\n"
          b"         hex address [0X0005] 45 => 65\n"
          b"1 bytes held their new value already.\n\n2 bytes patched.\n" + SAVED,
          after={"a": DONE3}),
    apply("--resume with --revert takes back what is left", PART, P3, ["--resume", "--revert"],
          stdout=b"         hex address [0X0003] 63 => 43\n"
          b"2 bytes held their new value already.\n\n1 bytes patched.\n" + SAVED,
          after={"a": SRC}),
    refused("--revert of a patch taken back in part", PART, P3,
            b" * Mismatch at 1: found 41, expected 61.\n"
            b" * Mismatch at 5: found 45, expected 65.\n"
            b" * The patch is applied in part (2 of 3 bytes); --resume finishes it.\n",
            ["--revert"]),
    apply("--resume in a dry run shows what it would do", PART, P3, ["--resume", "-n"],
          stdout=b"         hex address [0X0001] 41 => 61\n"
          b"         hex address [0X0005] 45 => 65\n"
          b"1 bytes held their new value already.\n\n2 bytes patched.\n" + DRY),
    refused("a dry run without --resume of a patch applied in part", PART, P3,
            b" * Mismatch at 3: found 63, expected 43.\n"
            b" * The patch is applied in part (1 of 3 bytes); --resume finishes it.\n", ["-n"]),
    refused("--resume where a byte holds neither value is a mismatch as ever", b"xABcDqFGx", P3,
            b" * Mismatch at 3: found 63, expected 43.\n"
            b" * Mismatch at 5: found 71, expected 45.\n", ["--resume"]),
    apply("--resume on a source that holds every expected byte applies the whole patch", SRC,
          P3, ["--resume"], stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63), (5, 0x45, 0x65)])
          + SAVED, after={"a": DONE3}),
    apply("--resume on a patch applied already", DONE3, P3, ["--resume"],
          stdout=b"Patch is applied already.\n"),
    apply("--resume makes its backup of the source as it was", PART, P3, ["--resume", "backup"],
          stdout=b"         hex address [0X0001] 41 => 61\n"
          b"         hex address [0X0005] 45 => 65\n"
          b"1 bytes held their new value already.\n\n2 bytes patched.\n"
          b"Backup copy was saved at {d}{sep}a.BAK\n" + SAVED,
          after={"a": DONE3, "a.BAK": PART}, cwd=""),
    Case("--resume means nothing to a find, and is named",
         ["-s{d}{sep}a", "-m:text", "find:B", "--resume"], files={"a": SRC},
         stdout=b"000002\n", stderr=b" * Note: argument '--resume' was ignored.\n"),
    Case("--resume means nothing to a change, which writes, and so stops it",
         ["-s{d}{sep}a", "-m:text", "change:B", "to:b", "--resume"], files={"a": SRC},
         status=1, stderr=b" * Note: argument '--resume' was ignored.\n",
         stdout=b" * Error: a run that writes stops at an argument it does not understand.\n"
         + TERM, after={"a": SRC}),
    Case("--resume means nothing to a patch, and is named",
         ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-", "--resume"], files={"a": SRC, "b": DONE},
         stdout=b">a\n00000001:41->61\n00000003:43->63\n",
         stderr=b" * Note: argument '--resume' was ignored.\n"),

    # ---- reading the patch file --------------------------------------------------------
    refused("found: a line that is no edit reached the terminal as it was", SRC,
            b"\x1b]0;owned\x07\x1b[2J1:41->61\xc3\xa9\x7f\n",
            b" * Error: patch line 1 is not an edit: "
            b"'\\x1B]0;owned\\x07\\x1B[2J1:41->61\\xC3\\xA9\\x7F'.\n"),
    refused("a line that is no edit is shown to its 60th byte", SRC,
            b"1:41->61\n3:43->63 " + b"ab" * 40 + b"\n",
            b" * Error: patch line 2 is not an edit: '3:43->63 " + b"ab" * 25 + b"a...'.\n"),
    refused("found: a line of more than 4,096 bytes is no edit", SRC,
            b"1:41->61" + b" " * 4089 + b"\n",
            b" * Error: patch line 1 is not an edit: '1:41->61" + b" " * 52 + b"...'.\n"),
    apply("a line of 4,096 bytes may be an edit", SRC, b"1:41->61" + b" " * 4088 + b"\r\n",
          stdout=edits([(1, 0x41, 0x61)]) + SAVED, after={"a": b"xaBCDEFGx"}),
    apply("found: a UTF-8 byte order mark made line 1 no edit", SRC, b"\xef\xbb\xbf" + P,
          stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)]) + SAVED, after={"a": DONE}),
    apply("found: a UTF-16 patch as PowerShell writes it was no patch", SRC,
          b"\xff\xfe" + ">a\r\n1:41->61\r\n3:43->63\r\n".encode("utf-16-le"),
          stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)]) + SAVED, after={"a": DONE}),
    apply("a UTF-16 patch of the other byte order", SRC,
          b"\xfe\xff" + "; \u00e9\n1:41->61\n3:43->63".encode("utf-16-be"),
          stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)]) + SAVED, after={"a": DONE}),
    refused("a UTF-16 line that is no edit is shown in UTF-8", SRC,
            b"\xff\xfe" + "1:41->61\n3:43->63 \u00e9\n".encode("utf-16-le"),
            b" * Error: patch line 2 is not an edit: '3:43->63 \\xC3\\xA9'.\n"),
    refused("a lone UTF-16 surrogate stands for U+FFFD", SRC,
            b"\xff\xfe" + "1:41->61\n3:43->6".encode("utf-16-le") + b"\x00\xd8"
            + "3\n".encode("utf-16-le"),
            b" * Error: patch line 2 is not an edit: '3:43->6\\xEF\\xBF\\xBD3'.\n"),
    Case("found: a pipe was refused as a patch file", ["-s{d}{sep}a", "apply:/dev/stdin"],
         files={"a": SRC, "p": P}, wrapper=["sh", "-c", 'cat "$0" | exec "$@"', "{d}/p"],
         stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)]) + SAVED, after={"a": DONE},
         skip=posix_streams),
    Case("a named pipe as patch file is read when its writer comes",
         ["-s{d}{sep}a", "apply:{d}{sep}f"], files={"a": SRC, "p": P},
         setup=lambda ctx: os.mkfifo(ctx.path("f")),
         wrapper=["sh", "-c", 'cat "{d}/p" > "{d}/f" & exec "$@"', "sh"],
         stdout=edits([(1, 0x41, 0x61), (3, 0x43, 0x63)]) + SAVED, after={"a": DONE},
         cleanup=release_writer, skip=posix_streams),
    Case("found: a file under /proc was read as a patch", ["-s{d}{sep}a", "apply:/proc/self/status"],
         files={"a": SRC}, stdout=TERM, status=1,
         stderr=b" * Patch file specified, was not correct: /proc/self/status: "
         b"is not a regular file\n", after={"a": SRC}, skip=posix_streams),
    Case("a device is no patch file", ["-s{d}{sep}a", "apply:/dev/zero"],
         files={"a": SRC}, stdout=TERM, status=1,
         stderr=b" * Patch file specified, was not correct: /dev/zero: is not a regular file\n",
         after={"a": SRC}, skip=posix_streams),
    Case("a directory is no patch file", ["-s{d}{sep}a", "apply:{d}"],
         files={"a": SRC}, stdout=TERM, status=1,
         stderr=b" * Patch file specified, was not correct: {d}: {err:EISDIR}\n",
         after={"a": SRC}),

    # ---- --rva ---------------------------------------------------------------------------
    apply("--rva addresses lie in the headers and the sections", PE, RVA_PATCH, ["--rva"],
          stdout=edits([(0x10, PE[0x10], 0xEE), (0x210, PE[0x210], 0xEF),
                        (0x405, PE[0x405], 0xF0)]) + SAVED, after={"a": PE_DONE}),
    apply("--rva takes back", PE_DONE, RVA_PATCH, ["--rva", "--revert"],
          stdout=edits([(0x10, 0xEE, PE[0x10]), (0x210, 0xEF, PE[0x210]),
                        (0x405, 0xF0, PE[0x405])]) + SAVED, after={"a": PE}),
    refused("--rva mismatches name the file offset", PE, b"1010:%02X->EF\n" % (PE[0x210] ^ 1),
            b" * Mismatch at 210: found %02x, expected %02x.\n" % (PE[0x210], PE[0x210] ^ 1),
            ["--rva"]),
    refused("--rva with an address in no section", PE, b"1010:00->01\n1200:00->01\n",
            b" * Error: address 1200 lies in no section.\n", ["--rva"]),
    refused("--rva on a file that holds no image", SRC, P,
            b" * Error: '{d}{sep}a' holds no PE image for --rva.\n", ["--rva"]),
    Case("patch --rva writes RVAs", ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-", "--rva"],
         files={"a": PE, "b": PE_DONE},
         stdout=b">a\n00000010:%02X->EE\n00001010:%02X->EF\n00003005:%02X->F0\n"
         % (PE[0x10], PE[0x210], PE[0x405])),
    Case("patch --rva with a difference in no section writes nothing",
         ["-s{d}{sep}a", "-s{d}{sep}b", "patch:{d}{sep}p", "--rva"],
         files={"a": PE_TAIL, "b": with_bytes(PE_TAIL, {0x210: 0, 0x650: 0})}, status=1,
         stdout=b" * Error: offset 650 lies in no section.\n" + TERM, after={"p": None}),
    Case("patch --rva of a file that holds no image",
         ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-", "--rva"],
         files={"a": SRC, "b": DONE}, status=1,
         stdout=b" * Error: '{d}{sep}a' holds no PE image for --rva.\n" + TERM),
    apply("found: --rva an RVA below SizeOfHeaders that a section holds lies in the section",
          HELD, b"300:%02X->CC\n" % HELD[0x300], ["--rva"],
          stdout=edits([(0x400, HELD[0x400], 0xCC)]) + SAVED,
          after={"a": with_bytes(HELD, {0x400: 0xCC})}),
    Case("found: patch --rva of a header byte whose RVA a section holds",
         ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-", "--rva"],
         files={"a": HELD, "b": with_bytes(HELD, {0x300: 0x11})}, status=1,
         stdout=b" * Error: offset 300 lies in no section.\n" + TERM),
    refused("found: --rva two RVAs that lead to one file offset", SHARED,
            b"1010:%02X->AA\n3005:%02X->F0\n; the same byte\n3010:%02X->BB\n"
            % (SHARED[0x210], SHARED[0x205], SHARED[0x210]),
            b" * Error: patch lines 1 and 4 edit one file offset 210.\n", ["--rva"]),
    Case("patch --rva writes the lowest RVA that leads to each offset",
         ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-", "--rva"],
         files={"a": SHARED, "b": with_bytes(SHARED, {0x210: 0xAA})},
         stdout=b">a\n00001010:%02X->AA\n" % SHARED[0x210]),
    apply("found: --rva raw data is read from its sector, as the loader reads it",
          SECTOR_ALIGNED, b"1000:%02X->CC\n" % SECTOR_ALIGNED[0x600], ["--rva"],
          stdout=edits([(0x600, SECTOR_ALIGNED[0x600], 0xCC)]) + SAVED,
          after={"a": with_bytes(SECTOR_ALIGNED, {0x600: 0xCC})}),
    apply("--rva raw data of a file aligned below 0x200 starts where the table says",
          UNALIGNED, b"1000:%02X->CC\n" % UNALIGNED[0x601], ["--rva"],
          stdout=edits([(0x601, UNALIGNED[0x601], 0xCC)]) + SAVED,
          after={"a": with_bytes(UNALIGNED, {0x601: 0xCC})}),

    # ---- making ----------------------------------------------------------------------------
    Case("patch:- writes the patch on standard output", ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-"],
         files={"a": SRC, "b": DONE}, stdout=b">a\n00000001:41->61\n00000003:43->63\n"),
    Case("patch:OUT writes a new file with the mode a new file gets",
         ["-s{d}{sep}a", "-s{d}{sep}b", "patch:{d}{sep}p"], files={"a": SRC, "b": DONE},
         umask=0o027, stdout=b"Patch of 2 bytes was saved at {d}{sep}p\n",
         after={"p": b">a\n00000001:41->61\n00000003:43->63\n"}, check=mode_is("p", 0o640),
         skip=posix_only),
    Case("found: patch:OUT replaced an existing file and gave it the mode of a new one; now it "
         "keeps its own", ["-s{d}{sep}a", "-s{d}{sep}b", "patch:{d}{sep}p"],
         files={"a": SRC, "b": DONE, "p": b"old"}, modes={"p": 0o600}, umask=0o022,
         stdout=b"Patch of 2 bytes was saved at {d}{sep}p\n",
         after={"p": b">a\n00000001:41->61\n00000003:43->63\n"}, check=mode_is("p", 0o600)),
    Case("patch:OUT in a directory that is not there",
         ["-s{d}{sep}a", "-s{d}{sep}b", "patch:{d}{sep}no{sep}p"], files={"a": SRC, "b": DONE},
         status=1, stdout=TERM,
         stderr=b" * Patch file specified, was not correct: {d}{sep}no{sep}p: {err:ENOENT_DIR}\n"),
    Case("patch of files of different sizes", ["-s{d}{sep}a", "-s{d}{sep}b", "patch:{d}{sep}p"],
         files={"a": SRC, "b": SRC + b"x"}, status=3,
         stdout=b" * Error: a patch needs two files of one size.\n" + TERM, after={"p": None}),
    Case("patch of identical files", ["-s{d}{sep}a", "-s{d}{sep}b", "patch:{d}{sep}p"],
         files={"a": SRC, "b": SRC}, status=2, stdout=b"No difference: no patch was written.\n",
         after={"p": None}),
    Case("patch needs two sources", ["-s{d}{sep}a", "patch:-"], files={"a": SRC}, status=1,
         stdout=b" * NIBLO can not but find second-input file specified, to make a comparison.\n"
         + TERM),
    Case("patch with compare", ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-", "compare"],
         files={"a": SRC, "b": SRC}, status=1, stdout=ALONE + TERM),
    Case("patch without ':' is ignored", ["-s{d}{sep}a", "patch", "-m:text", "find:B"],
         files={"a": SRC}, stderr=b" * Note: argument 'patch' was ignored.\n", stdout=b"000002\n"),
]


# ---- where a patch may go ---------------------------------------------------------------------
PATCH = b">a\n00000001:41->61\n00000003:43->63\n"
SAVED_P = b"Patch of 2 bytes was saved at {d}{sep}p\n"
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
NOBODY = 65534


def make_patch(out, args=(), files=None, **kw):
    """patch:OUT of a into b."""
    return Case(kw.pop("name"), ["-s{d}{sep}a", "-s{d}{sep}b", "patch:" + out] + list(args),
                files=dict({"a": SRC, "b": DONE}, **(files or {})), **kw)


def refused_out(name, out, args=(), files=None, after=None, **kw):
    """patch:OUT refused before anything is read: both sources stay as they were."""
    files = dict({"a": SRC, "b": DONE}, **(files or {}))
    return make_patch(out, args, files, name=name, status=1,
                      stdout=b" * Error: a patch cannot be written to '%s'.\n" % out.encode() + TERM,
                      after=dict({"a": files["a"], "b": files["b"]}, **(after or {})), **kw)


def fifo(rel):
    return lambda ctx: os.mkfifo(ctx.path(rel))


def device(rel):
    """A character device like /dev/null, made in the case's own directory."""
    return lambda ctx: os.mknod(ctx.path(rel), 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def kind_is(rel, test):
    def check(ctx, _result):
        assert test(os.lstat(ctx.path(rel)).st_mode), f"{rel} was replaced"
    return check


def link(rel, target):
    return lambda ctx: os.symlink(target, ctx.path(rel))


def hard_link(rel, target):
    return lambda ctx: os.link(ctx.path(target), ctx.path(rel))


def root_only():
    return None if IS_ROOT and not harness.IS_WINDOWS else "making a device node needs root"


# A regular file under /dev, which a link elsewhere leads to: /dev/shm, where it exists.
SHM = f"/dev/shm/niblo-patch-{os.getpid()}"


def under_dev_setup(ctx):
    with open(SHM, "wb") as f:
        f.write(b"kept")
    os.symlink(SHM, ctx.path("p"))


def under_dev_cleanup(_ctx):
    if os.path.lexists(SHM):
        os.remove(SHM)


def no_shm():
    if harness.IS_WINDOWS:
        return "POSIX /dev"
    return None if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else \
        "no writable /dev/shm"


def shm_kept(ctx, _result):
    with open(SHM, "rb") as f:
        assert f.read() == b"kept", "the file under /dev was written"
    assert os.path.islink(ctx.path("p")), "the link was replaced"


@functools.lru_cache(maxsize=None)
def no_acl():
    if harness.IS_WINDOWS:
        return "POSIX ACLs"
    if not IS_ROOT:
        return "giving a file to another user needs root"
    missing = harness.missing_tool("setfacl")
    if missing:
        return missing
    with tempfile.NamedTemporaryFile() as f:
        if subprocess.run(["setfacl", "-m", "u:1:rw", f.name], capture_output=True).returncode:
            return "no POSIX ACLs on the temporary file system"
    return None


def owned_with_acl(ctx):
    p = ctx.path("p")
    os.chown(p, NOBODY, NOBODY)
    os.chmod(p, 0o640)
    subprocess.run(["setfacl", "-m", "u:1:rw", p], check=True)
    ctx.acl = os.getxattr(p, "system.posix_acl_access")


def owner_mode_and_acl_kept(ctx, _result):
    st = os.stat(ctx.path("p"))
    assert (st.st_uid, st.st_gid) == (NOBODY, NOBODY), f"owner {st.st_uid}:{st.st_gid}"
    assert st.st_mode & 0o7777 == 0o660, f"mode {oct(st.st_mode & 0o7777)}"
    assert os.getxattr(ctx.path("p"), "system.posix_acl_access") == ctx.acl, "ACL lost"


def target_of_link(ctx):
    with open(ctx.path("t"), "wb") as f:
        f.write(b"old")
    os.chmod(ctx.path("t"), 0o604)
    os.symlink("t", ctx.path("p"))


def link_replaced(ctx, _result):
    st = os.lstat(ctx.path("p"))
    assert stat.S_ISREG(st.st_mode), "the link is still there"
    assert st.st_mode & 0o7777 == 0o604, f"mode {oct(st.st_mode & 0o7777)}"


def open_to_nobody(ctx):
    os.chmod(ctx.d, 0o777)


def owned_by_nobody_with_mode(mode):
    def check(ctx, _result):
        st = os.stat(ctx.path("p"))
        assert st.st_uid == NOBODY, f"owner {st.st_uid}"
        assert st.st_mode & 0o7777 == mode, f"mode {oct(st.st_mode & 0o7777)}"
    return check


CASES += [
    refused_out("found: patch:B wrote the patch over the second source B", "{d}{sep}b",
                modes={"b": 0o755}, check=mode_is("b", 0o755)),
    refused_out("patch:OUT naming the first source another way", "{d}{sep}.{sep}a"),
    refused_out("patch:OUT a symbolic link to a source", "{d}{sep}l", setup=link("l", "a"),
                skip=native_links),
    refused_out("patch:OUT a hard link of a source", "{d}{sep}h", setup=hard_link("h", "b"),
                skip=posix_only),
    refused_out("patch:OUT a directory", "{d}{sep}p", dirs=["p"]),
    refused_out("patch:OUT a FIFO", "{d}{sep}p", setup=fifo("p"), skip=posix_only,
                check=kind_is("p", stat.S_ISFIFO)),
    refused_out("patch:OUT a device", "{d}{sep}p", setup=device("p"), skip=root_only,
                check=kind_is("p", stat.S_ISCHR)),
    # As another user, so that a program that would write there cannot harm the system.
    refused_out("patch:/dev/null", "/dev/null", as_user=NOBODY),
    refused_out("patch:/dev/stdout", "/dev/stdout", as_user=NOBODY),
    refused_out("patch:/proc/self/fd/1", "/proc/self/fd/1", as_user=NOBODY),
    refused_out("patch:OUT a link to a regular file under /dev", "{d}{sep}p",
                setup=under_dev_setup, cleanup=under_dev_cleanup, skip=no_shm, check=shm_kept),
    refused_out("patch:OUT is refused before the sizes are compared", "{d}{sep}b",
                files={"b": SRC + b"x"}),
    refused_out("a dry run refuses patch:OUT too", "{d}{sep}b", ["-n"]),
    make_patch("{d}{sep}p", name="found: an existing OUT lost its owner, group and access ACL; "
               "now it keeps them", files={"p": b"old"}, setup=owned_with_acl, skip=no_acl,
               stdout=SAVED_P, after={"p": PATCH}, check=owner_mode_and_acl_kept),
    make_patch("{d}{sep}p", name="patch:OUT a symbolic link to another file: the link is "
               "replaced and takes the file's mode", setup=target_of_link, umask=0o022,
               stdout=SAVED_P, after={"p": PATCH, "t": b"old"}, check=link_replaced,
               skip=lambda: posix_only() or native_links()),
    make_patch("{d}{sep}p", name="found: a new OUT made by another user lacked the group's "
               "bits; now it gets 0666 less the umask", setup=open_to_nobody, umask=0o022,
               as_user=NOBODY, stdout=SAVED_P, after={"p": PATCH},
               check=owned_by_nobody_with_mode(0o644)),
]

# ---- what a patch says of its sources ---------------------------------------------------------
EVIL = "evil\n00000000:4D->5A\r\n#\t\x7f.exe"
CASES += [
    Case("found: a source's name added lines to the patch; now each control byte of it is '?'",
         ["-s{d}{sep}" + EVIL, "-s{d}{sep}b", "patch:-"], files={EVIL: SRC, "b": DONE},
         stdout=b">evil?00000000:4D->5A??#??.exe\n00000001:41->61\n00000003:43->63\n",
         skip=posix_only),
]

# ---- a dry run ----------------------------------------------------------------------------------
CASES += [
    make_patch("{d}{sep}p", ["-n"], name="found: a dry run wrote the patch; now it says what it "
               "would save", stdout=b"Patch of 2 bytes would be saved at {d}{sep}p\n" + DRY,
               after={"p": None}),
    make_patch("{d}{sep}p", ["--dry-run"], name="a dry run of identical files",
               files={"b": SRC}, status=2, stdout=b"No difference: no patch was written.\n",
               after={"p": None}),
    make_patch("-", ["-n"], name="a dry run writes patch:- as ever", stdout=PATCH),
]

# ---- sources that change during the run ---------------------------------------------------------
FAULT_LIB = os.environ.get("NIBLO_READ_FAULT_LIB", "")
CHANGED = b" * ERROR: source changed during the run\n" + TERM
# 1,024 bytes, every one different in the second file: one read takes each whole.
WHOLE_A = bytes(range(256)) * 4
WHOLE_B = bytes((x + 1) & 0xFF for x in WHOLE_A)


def needs_fault_lib():
    if harness.IS_WINDOWS or not FAULT_LIB:
        return "no read-fault library in this build"
    return None


def fault(**variables):
    return dict(variables, LD_PRELOAD=FAULT_LIB, ASAN_OPTIONS="verify_asan_link_order=0")


# The first file holds a MiB of zeros and a MiB of ones, the second differs in each byte of
# the first MiB: far more patch than standard output takes. Its second MiB cannot be read,
# so a run that reads on after a write failed says so.
STREAM_A = bytes(2 << 20)
STREAM_B = b"\x01" * (1 << 20) + bytes(1 << 20)


def close_stdout(_ctx, proc):
    proc.stdout.close()


CASES += [
    make_patch("{d}{sep}p", name="found: a source cut during the run gave a short patch and "
               "status 0; now the run says the source changed",
               files={"a": WHOLE_A, "b": WHOLE_B}, env=fault(NIBLO_CHANGE_AT_READ="b:0", NIBLO_CHANGE_TO="100"),
               status=1, stdout=CHANGED, after={"p": None}, skip=needs_fault_lib),
    make_patch("-", name="a source cut during patch:- ends what was written with the error",
               files={"a": WHOLE_A, "b": WHOLE_B}, env=fault(NIBLO_CHANGE_AT_READ="b:0", NIBLO_CHANGE_TO="100"),
               status=1, stdout=model_patch(b"a", WHOLE_A[:100], WHOLE_B[:100]) + CHANGED,
               skip=needs_fault_lib),
    # The first reading (two reads: the file and its end) finds every difference in a
    # section; a byte outside all of them changes before the second.
    make_patch("{d}{sep}p", ["--rva"], name="found: with --rva a difference that came between "
               "the two readings was written with a garbage address; now the source changed",
               files={"a": PE_TAIL, "b": with_bytes(PE_TAIL, {0x210: 0})},
               env=fault(NIBLO_CHANGE_AT_READ="b:2", NIBLO_CHANGE_TO="flip:%d" % 0x650),
               status=1, stdout=CHANGED, after={"p": None}, skip=needs_fault_lib),
    make_patch("-", name="found: a patch:- that standard output did not take was read to the "
               "end; now the first failed write ends the run",
               files={"a": STREAM_A, "b": STREAM_B}, stdout_to="/dev/full",
               env=fault(NIBLO_FAIL_READ="b:%d" % (1 << 20)), status=1,
               stderr=b" * ERROR: standard output: {err:ENOSPC}\n", skip=needs_fault_lib),
    make_patch("-", name="patch:- into a closed pipe ends at its first failed write, status 1",
               files={"a": STREAM_A, "b": STREAM_B}, during=close_stdout,
               env=fault(NIBLO_FAIL_READ="b:%d" % (1 << 20)), status=1,
               stderr=b" * ERROR: standard output: Broken pipe\n", skip=needs_fault_lib),
]


def random_pair(seed, size, changes):
    """Random bytes, and the same with `changes` bytes changed at random places."""
    rng = random.Random(seed)
    a = rng.randbytes(size)
    b = bytearray(a)
    for at in rng.sample(range(size), changes):
        b[at] = (b[at] + rng.randrange(1, 256)) & 0xFF
    return a, bytes(b)


# ---- a round trip on random files against the model ----------------------------------------
def round_trip(seed, size, changes):
    a, b = random_pair(seed, size, changes)
    patch = model_patch(b"a", a, b)
    pairs = [(i, x, y) for i, (x, y) in enumerate(zip(a, b)) if x != y]
    tag = f"{size} bytes, {changes} changed"
    return [
        Case(f"round trip ({tag}): the patch made", ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-"],
             files={"a": a, "b": b}, stdout=patch),
        apply(f"round trip ({tag}): applied to the first file gives the second", a, patch,
              stdout=edits(pairs) + SAVED, after={"a": b}),
        apply(f"round trip ({tag}): taken back from the second gives the first", b, patch,
              ["--revert"], stdout=edits([(i, y, x) for i, x, y in pairs]) + SAVED,
              after={"a": a}),
    ]


for seed, size, changes in [(1, 1, 1), (2, 100, 7), (3, 70000, 300), (4, 3 << 20, 40)]:
    CASES += round_trip(seed, size, changes)


# ---- --rva on random malformed images against the model -----------------------------------
# Random section tables, alignments and sizes (tests/tools/rva_model.py): the patch made,
# applied to the first file and taken back from the second, and a patch written by hand.
# They test the mapping of addresses, which no file system changes: the rounds of the
# tables on each mounted file system (file_systems.py) leave them out.
for image_seed in range(0 if os.environ.get("NIBLO_E2E_ON_MOUNTS") else 300):
    for what, args, files, status, stdout, after in rva_model.runs(image_seed):
        CASES.append(Case(f"--rva model, image {image_seed}: {what}", args, files=files,
                          status=status, stdout=stdout, after=after))


# ---- DIF ------------------------------------------------------------------------------------
DIF = b"This difference file was created by IDA\r\n\r\nother.exe\r\n00000001: 41 61\r\n3: 43 63"
EDITS = edits([(1, 0x41, 0x61), (3, 0x43, 0x63)])
CASES += [
    apply("a DIF is known by its lines and applied", SRC, DIF, stdout=EDITS + SAVED,
          after={"a": DONE}),
    apply("a DIF is taken back", DONE, DIF, ["--revert"],
          stdout=edits([(1, 0x61, 0x41), (3, 0x63, 0x43)]) + SAVED, after={"a": SRC}),
    apply("a DIF applied already", DONE, DIF, stdout=b"Patch is applied already.\n"),
    apply("a dry run of a DIF", SRC, DIF, ["-n"], stdout=EDITS + DRY),
    refused("a DIF's mismatches", b"xABzDEFGx", DIF,
            b" * Mismatch at 3: found 7a, expected 43.\n"),
    refused("a DIF line that is no edit", SRC, DIF + b"\n4: 44\n",
            b" * Error: patch line 6 is not an edit: '4: 44'.\n"),
    refused("--rva with a DIF", PE, b"w\n\nn\n00000010: %02X EE\n" % PE[0x10],
            b" * Error: --rva holds for .1337 patches only.\n", ["--rva"]),
    make_patch("{d}{sep}p.Dif", name="patch:OUT.dif writes a DIF",
               stdout=b"Patch of 2 bytes was saved at {d}{sep}p.Dif\n",
               after={"p.Dif": model_dif(b"a", SRC, DONE)}),
    make_patch("{d}{sep}p.dif", ["-n"], name="a dry run of patch:OUT.dif",
               stdout=b"Patch of 2 bytes would be saved at {d}{sep}p.dif\n" + DRY,
               after={"p.dif": None}),
    make_patch("{d}{sep}p.dif", name="patch:OUT.dif of files of different sizes",
               files={"b": SRC + b"x"}, status=3,
               stdout=b" * Error: a patch needs two files of one size.\n" + TERM,
               after={"p.dif": None}),
    make_patch("{d}{sep}p.dif", ["--rva"], name="patch:OUT.dif with --rva",
               files={"a": PE, "b": PE_DONE}, status=1,
               stdout=b" * Error: --rva holds for .1337 patches only.\n" + TERM,
               after={"p.dif": None}),
    make_patch("{d}{sep}p.dif.txt", name="patch:OUT goes by OUT's last extension",
               stdout=b"Patch of 2 bytes was saved at {d}{sep}p.dif.txt\n",
               after={"p.dif.txt": PATCH}),
]


def dif_round_trip(seed, size, changes):
    """patch:OUT.dif of random files, applied to the first, taken back from the second."""
    a, b = random_pair(seed, size, changes)
    pairs = [(i, x, y) for i, (x, y) in enumerate(zip(a, b)) if x != y]
    tag = f"DIF round trip ({size} bytes, {changes} changed)"
    return [
        make_patch("{d}{sep}p.dif", name=f"{tag}: the patch made", files={"a": a, "b": b},
                   stdout=b"Patch of %d bytes was saved at {d}{sep}p.dif\n" % len(pairs),
                   after={"p.dif": model_dif(b"a", a, b)}),
        apply(f"{tag}: applied to the first file gives the second", a, model_dif(b"a", a, b),
              stdout=edits(pairs) + SAVED, after={"a": b}),
        apply(f"{tag}: taken back from the second gives the first", b, model_dif(b"a", a, b),
              ["--revert"], stdout=edits([(i, y, x) for i, x, y in pairs]) + SAVED,
              after={"a": a}),
    ]


for seed, size, changes in [(5, 1, 1), (6, 4000, 37)]:
    CASES += dif_round_trip(seed, size, changes)


# ---- IPS ------------------------------------------------------------------------------------
def records_line(count, size):
    return b"%d records written; the result holds %d bytes.\n" % (count, size)


DAMAGED = b" * Error: the patch file is damaged.\n"
IPS = b"PATCH" + ips_record(1, b"ab") + ips_run(12, 3, 0x5A) + b"EOF"
IPS_DONE = b"xabCDEFGx\0\0\0ZZZ"
CASES += [
    apply("an IPS writes its records, past the end too, a gap filled with zeros", SRC, IPS,
          stdout=records_line(2, 15) + SAVED, after={"a": IPS_DONE}),
    apply("an IPS cuts the file to the size at its end", SRC,
          b"PATCH" + ips_record(1, b"ab") + b"EOF" + be(4, 3),
          stdout=records_line(1, 4) + SAVED, after={"a": b"xabC"}),
    apply("an IPS's size at the end past the file grows it with zeros", SRC,
          b"PATCH" + ips_record(1, b"ab") + b"EOF" + be(11, 3),
          stdout=records_line(1, 11) + SAVED, after={"a": b"xabCDEFGx\0\0"}),
    apply("IPS records out of order and overlapping: the later one writes over the earlier",
          SRC, b"PATCH" + ips_record(4, b"1234") + ips_run(2, 3, 0x2E) + ips_record(0, b"<")
          + b"EOF", stdout=records_line(3, 9) + SAVED, after={"a": b"<A...234x"}),
    apply("an IPS applied already", IPS_DONE, IPS, stdout=b"Patch is applied already.\n"),
    apply("an IPS whose later record writes over an earlier is applied already when the file "
          "holds the result", b"<A...234x",
          b"PATCH" + ips_record(4, b"1234") + ips_run(2, 3, 0x2E) + ips_record(0, b"<") + b"EOF",
          stdout=b"Patch is applied already.\n"),
    apply("an IPS is not applied already while the file is longer than its result", IPS_DONE,
          IPS + be(14, 3), stdout=records_line(2, 14) + SAVED, after={"a": IPS_DONE[:14]}),
    apply("a dry run of an IPS", SRC, IPS, ["-n"], stdout=records_line(2, 15) + DRY),
    apply("an IPS with the backup", SRC, IPS, ["backup"],
          stdout=records_line(2, 15) + b"Backup copy was saved at {d}{sep}a.BAK\n" + SAVED,
          after={"a": IPS_DONE, "a.BAK": SRC}, cwd=""),
    Case("an IPS through a pipe", ["-s{d}{sep}a", "apply:/dev/stdin"], files={"a": SRC, "p": IPS},
         wrapper=["sh", "-c", 'cat "$0" | exec "$@"', "{d}/p"],
         stdout=records_line(2, 15) + SAVED, after={"a": IPS_DONE}, skip=posix_streams),
    refused("--revert with an IPS is refused before anything else", SRC, b"PATCH\0",
            b" * Error: an IPS patch cannot be taken back.\n", ["--revert", "--rva"]),
    refused("--rva with an IPS", SRC, IPS, b" * Error: --rva holds for .1337 patches only.\n",
            ["--rva"]),
    refused("an IPS cut short is damaged", SRC, IPS[:-5], DAMAGED),
    refused("an IPS without its end is damaged", SRC, IPS[:-3], DAMAGED),
    refused("an IPS with other than a size after its end is damaged", SRC, IPS + b"\0\1", DAMAGED),
    refused("an IPS of no record", SRC, b"PATCHEOF", b" * Error: patch has no edit.\n"),
    make_patch("{d}{sep}p.IPS", name="patch:OUT.ips writes an IPS, a run of nine as a run-length "
               "record", files={"a": bytes(40), "b": b"\0ab" + b"c" * 9 + bytes(20) + b"xy" + bytes(6)},
               stdout=b"Patch of 30 bytes was saved at {d}{sep}p.IPS\n",
               after={"p.IPS": b"PATCH" + ips_record(1, b"ab") + ips_run(3, 9, 0x63)
                      + ips_record(32, b"xy") + b"EOF"}),
    make_patch("{d}{sep}p.ips", name="patch:OUT.ips of a shorter second file ends with its size",
               files={"b": SRC[:5]}, stdout=b"Patch of 11 bytes was saved at {d}{sep}p.ips\n",
               after={"p.ips": b"PATCHEOF" + be(5, 3)}),
    make_patch("{d}{sep}p.ips", name="patch:OUT.ips of a longer second file writes its tail",
               files={"b": SRC + b"\0\0"},
               stdout=b"Patch of 15 bytes was saved at {d}{sep}p.ips\n",
               after={"p.ips": b"PATCH" + ips_record(9, b"\0\0") + b"EOF"}),
    make_patch("{d}{sep}p.ips", name="patch:OUT.ips of a second file of 16 MiB",
               files={"b": bytes(16 << 20)}, status=1,
               stdout=b" * Error: IPS holds files below 16 MiB.\n" + TERM, after={"p.ips": None}),
    make_patch("{d}{sep}p.ips", ["-n"], name="a dry run of patch:OUT.ips gives its size",
               stdout=b"Patch of 20 bytes would be saved at {d}{sep}p.ips\n" + DRY,
               after={"p.ips": None}),
    make_patch("{d}{sep}p.ips", name="patch:OUT.ips of identical files", files={"b": SRC},
               status=2, stdout=b"No difference: no patch was written.\n", after={"p.ips": None}),
]


def random_pair(seed, size_a, size_b, changes):
    """Two random files: b is a with `changes` bytes changed (some of them in runs of one
    value), cut or grown to size_b."""
    rng = random.Random(seed)
    a = rng.randbytes(size_a)
    b = bytearray(a[:size_b]) + rng.randbytes(max(0, size_b - size_a))
    for _ in range(changes):
        at, n = rng.randrange(len(b)), rng.choice([1, 1, 2, 5, 12, 40])
        b[at:at + n] = bytes([rng.randrange(256)]) * n if n > 5 else rng.randbytes(n)
    return a, bytes(b[:size_b])


def ips_round_trip(seed, size_a, size_b, changes):
    a, b = random_pair(seed, size_a, size_b, changes)
    patch = model_ips(a, b)
    assert model_ips_apply(a, patch) == b
    tag = f"IPS round trip ({size_a} to {size_b} bytes, {changes} changes)"
    count = len(patch_records(patch))
    return [
        make_patch("{d}{sep}p.ips", name=f"{tag}: the patch made", files={"a": a, "b": b},
                   stdout=b"Patch of %d bytes was saved at {d}{sep}p.ips\n" % len(patch),
                   after={"p.ips": patch}),
        apply(f"{tag}: applied to the first file gives the second", a, patch,
              stdout=records_line(count, len(b)) + SAVED, after={"a": b}),
    ]


for seed, size_a, size_b, changes in [(7, 1, 1, 1), (8, 3000, 3000, 40), (9, 5000, 4000, 30),
                                      (10, 2000, 7000, 25), (11, 70000, 70000, 300)]:
    CASES += ips_round_trip(seed, size_a, size_b, changes)


# ---- BPS ------------------------------------------------------------------------------------
def bps_check(out, a, b, most=None):
    """A check of the BPS patch `patch:OUT` made of a and b: the size the run gave is the
    file's, its CRCs hold, and applied by the model it makes b. Where the data stands at
    the same place, no larger than the patch of source and target reads alone; `most`
    bounds it further (a patch that copies what moved)."""
    def check(ctx, result):
        with open(ctx.local(out.replace("{d}{sep}", "")), "rb") as f:
            patch = f.read()
        if result.stdout.startswith(b"{"):
            # A report names the patch it placed; its size is the file's own.
            placed = [o["path"] for o in map(json.loads, result.stdout.splitlines())
                      if o["type"] == "result"]
            assert placed == [ctx.fill(out)], result.stdout
        else:
            said = re.fullmatch(rb"Patch of (\d+) bytes was saved at .*\n", result.stdout)
            assert said and int(said.group(1)) == len(patch), result.stdout
        assert patch[:4] == b"BPS1"
        assert struct.unpack("<I", patch[-4:])[0] == zlib.crc32(patch[:-4])
        assert struct.unpack("<II", patch[-12:-4]) == (zlib.crc32(a), zlib.crc32(b))
        assert model_bps_apply(a, patch) == b, "the patch makes another file"
        limit = most if most is not None else len(model_bps(a, b))
        assert len(patch) <= limit, f"{len(patch)} bytes, more than {limit}"
    return check


def made_bps(out, a, b, name, most=None, **kw):
    """patch:OUT.bps of a into b, checked by bps_check."""
    return make_patch(out, name=name, files={"a": a, "b": b},
                      stdout=re.compile(rb"Patch of \d+ bytes was saved at .*\n"),
                      check=bps_check(out, a, b, most), **kw)


def made_line(b):
    return b"Result of %d bytes made; its CRC32 %08X is the patch's.\n" % (len(b), zlib.crc32(b))


BPS_T = b"xaBcDEFGx!"
BPS = model_bps(SRC, BPS_T)
# A target that takes bytes from elsewhere in the source and repeats what it wrote.
COPIED = SRC[4:8] + b"-=" * 5 + SRC[:3]
BPS_COPIES = model_bps_patch(SRC, COPIED, bps_action(2, 4) + bps_moved(4) + bps_action(1, 2)
                             + b"-=" + bps_action(3, 8) + bps_moved(4) + bps_action(2, 3)
                             + bps_moved(-8))
assert model_bps_apply(SRC, BPS) == BPS_T and model_bps_apply(SRC, BPS_COPIES) == COPIED
OTHER = b" * Error: the patch was made for another file (CRC32 %08X, this file's %08X).\n"
CASES += [
    apply("a BPS builds its target, grown past the source", SRC, BPS,
          stdout=made_line(BPS_T) + SAVED, after={"a": BPS_T}),
    apply("a BPS cuts its target short", SRC, model_bps(SRC, b"xaBc"),
          stdout=made_line(b"xaBc") + SAVED, after={"a": b"xaBc"}),
    apply("a BPS that copies from the source and from what its target holds", SRC, BPS_COPIES,
          stdout=made_line(COPIED) + SAVED, after={"a": COPIED}),
    apply("a BPS applied already", BPS_T, BPS, stdout=b"Patch is applied already.\n"),
    apply("a dry run of a BPS", SRC, BPS, ["-n"], stdout=made_line(BPS_T) + DRY),
    apply("a dry run of a BPS that copies builds its target only to check it", SRC, BPS_COPIES,
          ["-n"], stdout=made_line(COPIED) + DRY),
    apply("a BPS with the backup", SRC, BPS, ["backup"],
          stdout=made_line(BPS_T) + b"Backup copy was saved at {d}{sep}a.BAK\n" + SAVED,
          after={"a": BPS_T, "a.BAK": SRC}, cwd=""),
    Case("a BPS with -d", ["-s{d}{sep}a", "apply:{d}{sep}p", "-d{d}{sep}out"],
         files={"a": SRC, "p": BPS_COPIES}, dirs=["out"],
         stdout=made_line(COPIED) + b"Result was saved at {d}{sep}out{sep}a\n",
         after={"a": SRC, "out/a": COPIED}),
    Case("a BPS through a pipe", ["-s{d}{sep}a", "apply:/dev/stdin"], files={"a": SRC, "p": BPS},
         wrapper=["sh", "-c", 'cat "$0" | exec "$@"', "{d}/p"],
         stdout=made_line(BPS_T) + SAVED, after={"a": BPS_T}, skip=posix_streams),
    refused("a BPS made for another file", DONE, BPS,
            OTHER % (zlib.crc32(SRC), zlib.crc32(DONE))),
    refused("a BPS made for a file of another size", SRC + b"x", BPS,
            OTHER % (zlib.crc32(SRC), zlib.crc32(SRC + b"x"))),
    refused("a BPS whose own CRC does not hold is damaged", SRC, BPS[:-1] + bytes([BPS[-1] ^ 1]),
            DAMAGED),
    refused("a BPS cut short is damaged", SRC, BPS[:-13] + BPS[-12:], DAMAGED),
    refused("a BPS whose source read goes past the source is damaged", SRC,
            model_bps_patch(SRC, SRC + b"x", bps_action(0, 10)), DAMAGED),
    refused("a BPS whose target copy reads what is not written yet is damaged", SRC,
            model_bps_patch(SRC, SRC, bps_action(0, 1) + bps_action(3, 8) + bps_moved(1)),
            DAMAGED),
    refused("a BPS whose target is not the one its CRC names is damaged, nothing written", SRC,
            model_bps_patch(SRC, BPS_T, model_bps(SRC, BPS_T)[7:-12], zlib.crc32(b"other")),
            DAMAGED),
    refused("a BPS that copies, whose target is not the one its CRC names", SRC,
            model_bps_patch(SRC, COPIED, BPS_COPIES[7:-12], zlib.crc32(b"other")), DAMAGED),
    refused("--revert with a BPS is refused before anything else", SRC, b"BPS1",
            b" * Error: a BPS patch cannot be taken back.\n", ["--revert"]),
    refused("--rva with a BPS", SRC, BPS, b" * Error: --rva holds for .1337 patches only.\n",
            ["--rva"]),
]
CASES += [
    made_bps("{d}{sep}p.Bps", SRC, BPS_T, "patch:OUT.bps writes source reads and target reads"),
    made_bps("{d}{sep}p.bps", SRC, b"xaB", "patch:OUT.bps of a shorter second file"),
    make_patch("{d}{sep}p.bps", ["-n"], name="a dry run of patch:OUT.bps gives its size",
               files={"b": BPS_T}, after={"p.bps": None},
               stdout=re.compile(rb"Patch of \d+ bytes would be saved at {d}{sep}p\.bps\n"
                                 + re.escape(DRY))),
    make_patch("{d}{sep}p.bps", name="patch:OUT.bps of identical files", files={"b": SRC},
               status=2, stdout=b"No difference: no patch was written.\n", after={"p.bps": None}),
]


def bps_round_trip(seed, size_a, size_b, changes):
    a, b = random_pair(seed, size_a, size_b, changes)
    patch = model_bps(a, b)
    assert model_bps_apply(a, patch) == b
    tag = f"BPS round trip ({size_a} to {size_b} bytes, {changes} changes)"
    return [
        made_bps("{d}{sep}p.bps", a, b, f"{tag}: the patch made"),
        apply(f"{tag}: applied to the first file gives the second", a, patch,
              stdout=made_line(b) + SAVED, after={"a": b}),
    ]


for seed, size_a, size_b, changes in [(12, 1, 1, 1), (13, 3000, 3000, 40), (14, 5000, 4000, 30),
                                      (15, 2000, 7000, 25), (16, 70000, 200000, 300),
                                      (17, 3 << 20, 3 << 20, 500)]:
    CASES += bps_round_trip(seed, size_a, size_b, changes)

# ---- BPS patches of data that moved ----------------------------------------------------------
# The second file's stretches are found wherever they stand in the first: what moved is a
# copy of a few bytes, and the patch holds little more than the new bytes.
_rng = random.Random(18)
MOVED_A = _rng.randbytes(300000)
NEW = _rng.randbytes(2000)
REPEATED = _rng.randbytes(20000)
THREE_MIB = _rng.randbytes(3 << 20)
INSERTED = THREE_MIB[:1 << 20] + NEW + THREE_MIB[1 << 20:]
CASES += [
    made_bps("{d}{sep}p.bps", MOVED_A, MOVED_A[:1000] + NEW + MOVED_A[1000:250000]
             + MOVED_A[260000:], "patch:OUT.bps of a second file with bytes inserted and "
             "removed: the patch holds the new bytes and little more", most=len(NEW) + 100),
    made_bps("{d}{sep}p.bps", MOVED_A, MOVED_A[150000:] + MOVED_A[:150000],
             "patch:OUT.bps of halves that changed places copies each from where it stands",
             most=100),
    made_bps("{d}{sep}p.bps", MOVED_A, MOVED_A + REPEATED * 3 + MOVED_A[:5000],
             "patch:OUT.bps of new data that repeats itself copies it from the second file",
             most=len(REPEATED) + 100),
    made_bps("{d}{sep}p.bps", THREE_MIB, INSERTED, "patch:OUT.bps of files of some MiB with "
             "bytes inserted where the read blocks meet", most=len(NEW) + 100),
]
# A read that fails in either file, while the first is indexed, when its pages are read
# again for the copies, or after the first actions were written: the error, no patch.
CASES += [
    make_patch("{d}{sep}p.bps", name=f"a read of the {which} file that fails {when} ends "
               "patch:OUT.bps with the error, no patch written",
               files={"a": THREE_MIB, "b": INSERTED}, env=fault(**{variable: value}),
               status=1, stdout=b" * ERROR" + TERM,
               stderr=b"{d}{sep}%s: {err:EIO}\n" % name.encode(), after={"p.bps": None},
               skip=needs_fault_lib)
    for which, name, when, variable, value in [
        ("first", "a", "at its start", "NIBLO_FAIL_READ", "a:0"),
        ("first", "a", "in its third MiB", "NIBLO_FAIL_READ", "a:%d" % (2 << 20)),
        ("first", "a", "after four reads", "NIBLO_FAIL_READ_AFTER", "a:4"),
        ("first", "a", "after five reads", "NIBLO_FAIL_READ_AFTER", "a:5"),
        ("second", "b", "at its start", "NIBLO_FAIL_READ", "b:0"),
        ("second", "b", "in its third MiB", "NIBLO_FAIL_READ", "b:%d" % (2 << 20)),
    ]
]

# ---- a source that changes under an IPS or BPS apply ------------------------------------------
CASES += [
    apply("a source cut while a BPS apply reads its CRC: the source changed, nothing written",
          SRC, BPS, env=fault(NIBLO_CHANGE_AT_READ="a:0", NIBLO_CHANGE_TO="4"), status=1,
          stdout=CHANGED, after={"a": SRC[:4]}, skip=needs_fault_lib),
    apply("a source cut while an IPS apply copies it: the source changed, nothing written",
          SRC, IPS, env=fault(NIBLO_CHANGE_AT_READ="a:0", NIBLO_CHANGE_TO="4"), status=1,
          stdout=CHANGED, after={"a": SRC[:4]}, skip=needs_fault_lib),
    apply("a source grown after a BPS apply read its CRC: the source changed, the whole result "
          "kept", SRC, BPS_COPIES, env=fault(NIBLO_CHANGE_AT_READ="a:1", NIBLO_CHANGE_TO="20"),
          status=1, junk_ok=True, after={"a": SRC + bytes(11)}, skip=needs_fault_lib,
          stdout=re.compile(re.escape(made_line(COPIED) + CHANGED[:-len(TERM)])
                            + rb" \* ERROR: result kept at .*\n" + re.escape(TERM))),
]
CASES += [
    make_patch("{d}{sep}p." + ext, name=f"a source cut while patch:OUT.{ext} reads it: the source "
               "changed, no patch written", files={"a": WHOLE_A, "b": WHOLE_B},
               env=fault(NIBLO_CHANGE_AT_READ="b:0", NIBLO_CHANGE_TO="100"), status=1,
               stdout=CHANGED, after={"p." + ext: None}, skip=needs_fault_lib)
    for ext in ["bps", "ips"]
]
CASES += [
    apply("an IPS's result has its checksum repaired", PE,
          b"PATCH" + ips_record(0x300, b"\x90\x90") + b"EOF", ["chksum"],
          stdout=records_line(1, len(PE)) + b"Fix chsum. {d}{sep}a" + WIPE
          + b"Fix check sum success.\n" + SAVED,
          after={"a": repaired(with_bytes(PE, {0x300: 0x90, 0x301: 0x90}))}),
    apply("a BPS's result has its checksum repaired", PE,
          model_bps(PE, with_bytes(PE, {0x300: 0x90})), ["chksum"],
          stdout=made_line(with_bytes(PE, {0x300: 0x90})) + b"Fix chsum. {d}{sep}a" + WIPE
          + b"Fix check sum success.\n" + SAVED,
          after={"a": repaired(with_bytes(PE, {0x300: 0x90}))}),
]
