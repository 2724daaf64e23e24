"""Exact bytes and wildcard bytes: --exact in find, change and compare; "??" in hex values
(first and last byte, across a read block's edge, kept by the to value, and refused where
the search value has no byte to keep); a '?' as one digit of a byte, which matches any
value of that half (compared exactly, letters or not) and keeps the match's half in a to
value."""
from harness import Case

TERM = b" * PROGRAMM TERMINATE.\n"
CANT = b"\r" + b" " * 64 + b"\rCan`t work.\n"
MIB = 1 << 20


def progress(*positions):
    return b"".join(b"         hex address [0X%04X]\r" % p for p in positions)


def changed(change, to, last, positions):
    return (progress(*positions) + b"\n" + change + b" => " + to
            + b"\nLast changes at the offset [0x" + last + b"]\nResult was saved at {d}{sep}a\n")


def find(name, data, args, stdout, status=0):
    return Case(name, ["-s{d}{sep}a"] + args, files={"a": data}, stdout=stdout, status=status,
                after={"a": data})


def change(name, data, args, stdout, result, status=0):
    return Case(name, ["-s{d}{sep}a"] + args, files={"a": data}, stdout=stdout, status=status,
                after={"a": result})


# 74 xx 8b three times, with 54 (T, the case partner of t = 0x74) once.
JUMPS = b"\x74\x05\x8b..\x54\x10\x8b..\x74\x7f\x8b\x74\x8b"
# A two-megabyte file with a pattern across the first read block's edge: 4d 5a at the
# block's last two bytes, the wildcard byte on the first byte of the next block.
EDGE = bytearray(b"." * (2 * MIB))
EDGE[MIB - 2:MIB + 2] = b"MZ\x90\x00"
EDGE = bytes(EDGE)
SUM_PAIR = {"f1": b"Tab 1234", "f2": b"tAB 1234"}

CASES = [
    # --exact: letters match only themselves, in both modes.
    find("hex find folds letters by default", b"Aa@`", ["-m:hex", "find:41"],
         b"000000\n000001\n"),
    find("--exact: hex find matches the byte only", b"Aa@`", ["-m:hex", "find:41", "--exact"],
         b"000000\n"),
    find("--exact: text find matches the case typed", b"xABxab", ["--exact", "-m:text",
                                                                    "find:ab"], b"000004\n"),
    find("--exact: a value that only differs in case is not there", b"xAB",
         ["-m:text", "find:ab", "--exact"], CANT, status=2),
    change("--exact: change:41 to:00 leaves 0x61 alone", b"Aa@A",
           ["-m:hex", "change:41", "to:00", "--exact"], changed(b"41", b"00", b"3", [0, 3]),
           b"\x00a@\x00"),
    change("--exact: change:7403 to:EB03 leaves 54 03 alone", b"\x74\x03\x54\x03",
           ["-m:hex", "change:7403", "to:EB03", "--exact"], changed(b"7403", b"eb03", b"", [0]),
           b"\xeb\x03\x54\x03"),
    change("without --exact change:7403 rewrites 54 03 too", b"\x74\x03\x54\x03",
           ["-m:hex", "change:7403", "to:EB03"], changed(b"7403", b"eb03", b"2", [0, 2]),
           b"\xeb\x03\xeb\x03"),
] + [
    Case(f"--exact in compare style {style}",
         ["-s{d}{sep}f1", "-s{d}{sep}f2", f"compare:{style}", "-m:text", "--exact"],
         files=SUM_PAIR, stdout=stdout, status=0)
    for style, stdout in [
        (1, b"000000  54  74   *\n000001  61  41   *\n000002  62  42   *\n000003  20  20\n"
            b"000004  31  31\n000005  32  32\n000006  33  33\n000007  34  34\n"),
        (3, b"000000  54  74\n000001  61  41\n000002  62  42\n"),
        (5, b"000000\n000001\n000002\n"),
    ]
] + [
    Case("compare without --exact calls Tab and tAB equal",
         ["-s{d}{sep}f1", "-s{d}{sep}f2", "compare:5", "-m:text"], files=SUM_PAIR, stdout=b"",
         status=0),

    # Wildcards: "??" matches any byte; the summary shows it as it was typed.
    find("a wildcard inside", JUMPS, ["-m:hex", "find:74??8b", "--exact"], b"000000\n00000A\n"),
    find("a wildcard inside, letters still folded without --exact", JUMPS,
         ["-m:hex", "find:74??8B"], b"000000\n000005\n00000A\n"),
    find("a wildcard with --exact", JUMPS, ["-m:hex", "find:0x54??8b", "--exact"], b"000005\n"),
    find("a wildcard as the first byte", b"\x01\x02\x03\x09\x02\x03\x02\x03",
         ["-m:hex", "find:??0203"], b"000000\n000003\n"),
    find("a wildcard as the last byte", b"\x02\x03\x01\x02\x03", ["-m:hex", "find:0203??"],
         b"000000\n"),
    find("a wildcard as the last byte needs a byte there", b"\x02\x03",
         ["-m:hex", "find:0203??"], CANT, status=2),
    find("a value of wildcards only matches at every position the walk examines, whole",
         b"abcde", ["-m:hex", "find:????"], b"000000\n000002\n"),
    find("wildcards only, from an offset with a counter", b"abcdefgh",
         ["-m:hex", "find:??", "offset:3", "counter:2"], b"000003\n000004\n"),
    find("a wildcard across the edge of a read block", EDGE, ["-m:hex", "find:4d5a??00"],
         b"0FFFFE\n"),
    find("a wildcard on the last byte of a read block", EDGE, ["-m:hex", "find:??4d5a90"],
         b"0FFFFD\n"),
    find("in text mode ? is a character", b"a?c abc", ["-m:text", "find:a?c"], b"000000\n"),
    find("the raw listing of a wildcard value shows the bytes found", b"xAbyaB",
         ["-m:hex", "find", "change:??62", "to:00"], b"000000 x 78\n000001 A 41\n000002 b 62\n"
         b"000003 y 79\n000004 a 61\n000005 B 42\n"),
    change("a to value keeps the bytes its wildcards stand on", JUMPS,
           ["-m:hex", "change:74??8b", "to:eb??8b", "--exact"], changed(b"74??8b", b"eb??8b", b"A", [0, 0xA]),
           b"\xeb\x05\x8b..\x54\x10\x8b..\xeb\x7f\x8b\x74\x8b"),
    change("a shorter to value keeps the byte at its own index", JUMPS,
           ["-m:hex", "change:74??8b", "to:??", "--exact"], changed(b"74??8b", b"??", b"A", [0, 0xA]),
           b"\x74..\x54\x10\x8b..\x74\x74\x8b"),
    change("a wildcard across the edge of a read block is kept", EDGE,
           ["-m:hex", "change:4d5a??", "to:??????eb"], changed(b"4d5a??", b"??????eb", b"FFFFE",
                                                               [0xFFFFE]),
           EDGE[:MIB - 2] + b"MZ\x90\xeb\x00" + EDGE[MIB + 2:]),
    change("wildcards only, with an offset and a counter", b"0123456789",
           ["-m:hex", "change:??", "to:??2e", "offset:3", "counter:2"],
           changed(b"??", b"??2e", b"4", [3, 4]), b"0123.4.56789"),
    Case("a to value that keeps a byte the search value does not have",
         ["-s{d}{sep}a", "-m:hex", "change:74??", "to:eb????"], files={"a": JUMPS},
         stdout=b" * Error: 'eb????' keeps a byte that the search value does not have.\n" + TERM,
         status=1, after={"a": JUMPS}),
    Case("a change without a value has no byte to keep",
         ["-s{d}{sep}a", "-m:hex", "change", "to:??", "offset:0"], files={"a": JUMPS},
         stdout=b" * Error: '??' keeps a byte that the search value does not have.\n" + TERM,
         status=1, after={"a": JUMPS}),

    # Half bytes: "7?" is 70 to 7F, "?4" any byte whose low half is 4.
    find("a high half matches every byte of that half", bytes(range(0x6E, 0x82)),
         ["-m:hex", "find:7?"], b"".join(b"%06X\n" % i for i in range(2, 0x12))),
    find("a low half matches every byte with that low half", bytes(range(0, 0x100, 0x0C)),
         ["-m:hex", "find:?4"], b"000003\n000007\n00000B\n00000F\n000013\n"),
    find("a half byte is compared exactly, never without regard to case",
         b"Aa@`Bb", ["-m:hex", "find:4?"], b"000000\n000002\n000004\n"),
    find("a half byte beside a folded letter: only the whole byte folds", b"aAta tA TA",
         ["-m:hex", "find:7?41"], b"000002\n000005\n"),
    find("two halves in a row", b"\x70\x04\x7f\xf4\x74\x40", ["-m:hex", "find:7??4"],
         b"000000\n000002\n"),
    find("halves with --exact", b"\x74\x03\x54\x03\x7f\x03", ["-m:hex", "find:7?03", "--exact"],
         b"000000\n000004\n"),
    find("a half byte across the edge of a read block", EDGE, ["-m:hex", "find:4d5?9?"],
         b"0FFFFE\n"),
    change("a to value keeps the halves its '?' digits stand on", JUMPS,
           ["-m:hex", "change:7?0?8b", "to:eb?3?b"], changed(b"7?0?8b", b"eb?3?b", b"", [0]),
           b"\xeb\x03\x8b..\x54\x10\x8b..\x74\x7f\x8b\x74\x8b"),
    change("the summary shows the '?' digits as typed", b"\x74\x03\x7f\x13",
           ["-m:hex", "change:7?03", "to:eb?3"], changed(b"7?03", b"eb?3", b"", [0]),
           b"\xeb\x03\x7f\x13"),
    change("each match keeps its own halves", b"\x71\x03.\x7e\x04",
           ["-m:hex", "change:7?0?", "to:?b3?"], changed(b"7?0?", b"?b3?", b"3", [0, 3]),
           b"\x7b\x33.\x7b\x34"),
    change("a half byte kept across the edge of a read block", EDGE,
           ["-m:hex", "change:4d5a??", "to:?b?a?0"], changed(b"4d5a??", b"?b?a?0", b"FFFFE",
                                                                [0xFFFFE]),
           EDGE[:MIB - 2] + b"KZ\x90" + EDGE[MIB + 1:]),
    Case("a to value whose half byte the search value does not have",
         ["-s{d}{sep}a", "-m:hex", "change:74", "to:eb?3"], files={"a": JUMPS},
         stdout=b" * Error: 'eb?3' keeps a byte that the search value does not have.\n" + TERM,
         status=1, after={"a": JUMPS}),
] + [
    Case(f"a digit left over is not a hex value: {v}", ["-s{d}{sep}a", "-m:hex", f"find:{v}"],
         files={"a": b"x"}, stdout=f" * Error: '{v}' is not a hex value.\n".encode() + TERM,
         status=1)
    for v in ["???", "?", "0x?", "7?4", "?? ?"]
]
