"""The search-and-replace engine: what is listed, what is patched, which matches are acted
on (offset, counter, non-overlapping matches), the summary and "Can`t work."."""
import os
import re

import harness
from harness import Case

TERM = b" * PROGRAMM TERMINATE.\n"
CANT = b"\r" + b" " * 64 + b"\rCan`t work.\n"
SAVED = b"Result was saved at {d}{sep}a\n"


def progress(*positions):
    return b"".join(b"         hex address [0X%04X]\r" % p for p in positions)


def summary(change, to, last):
    return b"\n" + change + b" => " + to + b"\nLast changes at the offset [0x" + last + b"]\n"


def find(name, data, args, stdout, status=0):
    return Case(name, ["-s{d}{sep}a"] + args, files={"a": data}, stdout=stdout, status=status,
                after={"a": data})


def change(name, data, args, positions, last, result, change_text, to_text):
    return Case(name, ["-s{d}{sep}a"] + args, files={"a": data},
                stdout=progress(*positions) + summary(change_text, to_text, last) + SAVED,
                after={"a": result})


# A file with 'A' at 0x10, 0x11 and 0x12 and dots elsewhere.
DOTS_AAA = b"." * 0x10 + b"AAA" + b"." * 0x0D

# The byte-per-byte walk of a file with the read error of some sysfs attributes, where the
# system offers one.
EIO_FILE = "/sys/devices/software/power/autosuspend_delay_ms"


def no_eio_file():
    if not os.path.exists(EIO_FILE):
        return "no attribute file that fails to read on this system"
    try:
        with open(EIO_FILE, "rb") as f:
            f.read()
    except OSError:
        return None
    return "the attribute file reads without an error here"


CASES = [
    # Listing: letters match without regard to case, in both modes; other bytes exactly.
    find("find lists each match", b"xABxAB", ["-m:text", "find:AB"], b"000001\n000004\n"),
    find("find ignores the case of letters", b"xAB", ["-m:text", "find:ab"], b"000001\n"),
    find("hex find ignores the case of letters", b"Aa@`", ["-m:hex", "find:41"],
         b"000000\n000001\n"),
    find("bytes that differ only in 0x20 but are not letters do not match", b"@`\xc1\xe1",
         ["-m:hex", "find:40e1"], CANT, status=2),
    find("matches never overlap", b"aaaaa", ["-m:text", "find:aa"], b"000000\n000002\n"),
    find("a match consumed whole hides one that starts inside it", b"abab", ["-m:text",
         "find:aba"], b"000000\n"),
    find("counter in a find run", b"a.a.a.a", ["-m:text", "find:A", "counter:2"],
         b"000000\n000002\n"),
    find("a file ending in the value's first bytes has no match there", b"xxAB",
         ["-m:text", "find:ABC"], CANT, status=2),
    find("a value that does not occur", b"hello", ["-m:text", "find:xyz"], CANT, status=2),
    find("an offset inside a match is never examined", b"." * 0x10 + b"ABAB",
         ["-m:text", "find:AB", "offset:11"], CANT, status=2),
    find("an offset at a match", b"." * 0x10 + b"ABAB", ["-m:text", "find:AB", "offset:0x0012"],
         b"000012\n"),
    find("an offset with a counter takes the matches back to back", b"ABABAB.AB",
         ["-m:text", "find:ab", "offset:2", "counter:0"], b"000002\n000004\n"),
    find("an offset beyond the end", b"ABAB", ["-m:text", "find:AB", "offset:100"], CANT,
         status=2),
    find("an offset with characters that are not hex digits", b"ABAB",
         ["-m:text", "find:AB", "offset:0g"], CANT, status=2),
    find("the raw listing shows each byte from the offset", b"." * 0x100 + b"Xy\x00\xff" + b"..",
         ["-m:text", "find", "offset:100", "counter:4"],
         b"000100 X 58\n000101 y 79\n000102 \x00 00\n000103 \xff ff\n"),
    # find without a value keeps find's length (none: one byte) but searches the change
    # value: its first byte, in the raw listing.
    find("the raw listing searches the change value over find's length", b"-Ab-aB",
         ["-m:text", "find", "change:ab", "to:x"], b"000001 A 41\n000004 a 61\n"),
    Case("neither a find nor a change value and no offset", ["-s{d}{sep}a", "-m:text", "find"],
         files={"a": b"abc"},
         stdout=b" * NIBLO was having error(variable work_val is NULL)(command ghange or find)"
         + TERM, status=1, after={"a": b"abc"}),
    Case("an offset alone acts silently and changes nothing",
         ["-s{d}{sep}a", "-m:text", "offset:1"], files={"a": b"abc"}, stdout=b"",
         after={"a": b"abc"}),

    # Patching.
    change("change replaces every match", b"ABAB", ["-m:text", "change:AB", "to:XYZ"], [0, 2],
           b"2", b"XYZXYZ", b"AB", b"XYZ"),
    change("counter:1 replaces the first match only", b"ABAB",
           ["-m:text", "change:AB", "to:XYZ", "counter:1"], [0], b"", b"XYZAB", b"AB", b"XYZ"),
    change("counter:0 never stops", b"ABAB", ["-m:text", "change:AB", "to:XYZ", "counter:0"],
           [0, 2], b"2", b"XYZXYZ", b"AB", b"XYZ"),
    change("an empty to value removes each match", b"xABxAB", ["-m:text", "change:ab", "to:"],
           [1, 4], b"4", b"xx", b"ab", b""),
    change("an offset alone replaces the match there only", DOTS_AAA,
           ["-m:text", "change:A", "to:B", "offset:10"], [0x10], b"10",
           b"." * 0x10 + b"BAA" + b"." * 0x0D, b"A", b"B"),
    change("an offset with counter:2", DOTS_AAA,
           ["-m:text", "change:A", "to:B", "offset:10", "counter:2"], [0x10, 0x11], b"11",
           b"." * 0x10 + b"BBA" + b"." * 0x0D, b"A", b"B"),
    change("hex mode shows the summary as hex bytes", b"\x74\x03\x90\x74\x03",
           ["-m:hex", "change:7403", "to:EB03"], [0, 3], b"3", b"\xeb\x03\x90\xeb\x03",
           b"7403", b"eb03"),
    change("a change without a value replaces each byte from the offset", bytes(range(0x30)),
           ["-m:hex", "change", "to:FF", "offset:20", "counter:3"], [0x20, 0x21, 0x22], b"22",
           bytes(range(0x20)) + b"\xff\xff\xff" + bytes(range(0x23, 0x30)), b"", b"ff"),
    change("a longer to value grows the file, matches keep their case-blind match",
           b"start aBc mid ABC end", ["-m:text", "change:abc", "to:0123456789"], [6, 14], b"E",
           b"start 0123456789 mid 0123456789 end", b"abc", b"0123456789"),
    Case("a change that finds nothing leaves no work file and the source untouched",
         ["-s{d}{sep}a", "-m:text", "change:zz", "to:y"], files={"a": b"abc"}, stdout=CANT,
         status=2, after={"a": b"abc"}),
    Case("a run with find and change is a find run",
         ["-s{d}{sep}a", "-m:text", "change:b", "to:y", "find:c"], files={"a": b"abc"},
         stdout=b"000002\n", after={"a": b"abc"}),
    Case("the checksum repair on a source that acted on nothing does not hide Can`t work",
         ["-s{d}{sep}a", "-m:text", "find:zz", "chksum"], files={"a": b"not an image"},
         stdout=b"Fix chsum. {d}{sep}a * ERROR: Incorrect DOS File." + CANT, status=2,
         after={"a": b"not an image"}),

    # Read errors stop the run; nothing is placed.
    Case("a read error stops a find run", ["-s" + EIO_FILE, "-m:text", "find:1"],
         stdout=b" * ERROR" + TERM, stderr=EIO_FILE.encode() + b": {err:EIO}\n", status=1,
         skip=no_eio_file),
    Case("a read error stops a change run", ["-s" + EIO_FILE, "-m:text", "change:1", "to:2"],
         stdout=b" * ERROR" + TERM, stderr=EIO_FILE.encode() + b": {err:EIO}\n", status=1,
         skip=no_eio_file),
]

# A run that reads for more than a second draws its progress meter on the console only:
# without a console there is none, and nothing of it reaches the streams.
FAULT_LIB = os.environ.get("NIBLO_READ_FAULT_LIB", "")


def sparse(rel, size):
    def setup(ctx):
        with open(ctx.path(rel), "wb") as f:
            f.truncate(size)
    return setup


def no_slow_reads():
    if harness.IS_WINDOWS or not FAULT_LIB:
        return "no read-fault library in this build"
    return None


CASES += [
    Case("a slow run without a console shows no progress meter",
         ["-s{d}{sep}big", "-m:text", "find:zz"], setup=sparse("big", 12 << 20),
         env={"LD_PRELOAD": FAULT_LIB, "NIBLO_SLOW_READ": "big:120",
              "ASAN_OPTIONS": "verify_asan_link_order=0"},
         stdout=CANT, stderr=b"", status=2, skip=no_slow_reads),
]
