"""Guards and patterns that survive a new build of the program they patch: expect:N holds a
find, count or change run to the number of matches it acts on (after offset and counter),
and a run that acts on another number writes nothing and stops; hex values as other tools
write them (blanks between bytes, 0x or \\x before each), read as the same bytes."""
from harness import Case

TERM = b" * PROGRAMM TERMINATE.\n"
CANT = b"\r" + b" " * 64 + b"\rCan`t work.\n"
DRY = b"Dry run: nothing was written.\n"
SAVED = b"Result was saved at {d}{sep}a\n"
STOPS = b" * Error: a run that writes stops at an argument it does not understand.\n" + TERM
# 74 03 three times, one of them as 54 03 (T, the case partner of t).
DATA = b"\x74\x03..\x54\x03..\x74\x03"
CHANGED = b"\xeb\x03..\xeb\x03..\xeb\x03"


def progress(*positions):
    return b"".join(b"         hex address [0X%04X]\r" % p for p in positions)


def summary(change, to, last):
    return b"\n" + change + b" => " + to + b"\nLast changes at the offset [0x" + last + b"]\n"


def missed(got, want):
    return b" * Error: %d matches where %d were expected.\n" % (got, want) + TERM


def ignored(arg):
    return b" * Note: argument '%s' was ignored.\n" % arg.encode()


def run(name, args, stdout, status=0, data=DATA, after=None, **kw):
    """A run on the source a; by default the source is left as it was, and no backup, work
    file or result is left anywhere (the harness fails a case that leaves a stray file)."""
    return Case(name, ["-s{d}{sep}a"] + args, files={"a": data}, stdout=stdout, status=status,
                after=after if after is not None else {"a": data, "a.BAK": None}, **kw)


def not_hex(value):
    return run(f"not a hex value: {value!r}", ["-m:hex", "find:" + value],
               b" * Error: '%s' is not a hex value.\n" % value.encode() + TERM, status=1)


CASES = [
    # ---- expect: in a find run -------------------------------------------------------------
    run("expect: a find that lists the number expected ends as without it",
        ["-m:hex", "find:7403", "expect:3"], b"000000\n000004\n000008\n"),
    run("expect: a find that lists more stops after its listing",
        ["-m:hex", "find:7403", "expect:2"], b"000000\n000004\n000008\n" + missed(3, 2),
        status=1),
    run("expect: a find that lists fewer stops after its listing",
        ["-m:hex", "find:7403", "--exact", "expect:3"], b"000000\n000008\n" + missed(2, 3),
        status=1),
    run("expect: a find that finds nothing stops with the error, not Can`t work",
        ["-m:hex", "find:cafe", "expect:1"], missed(0, 1), status=1),
    run("expect:0 where nothing is found: Can`t work, as without it",
        ["-m:hex", "find:cafe", "expect:0"], CANT, status=2),
    run("expect:0 where something is found", ["-m:hex", "find:7403", "expect:0"],
        b"000000\n000004\n000008\n" + missed(3, 0), status=1),
    run("expect: counts the matches acted on, after the counter",
        ["-m:hex", "find:7403", "counter:2", "expect:2"], b"000000\n000004\n"),
    run("expect: counts the matches acted on, after the offset",
        ["-m:hex", "find:7403", "offset:4", "expect:3"], b"000004\n" + missed(1, 3), status=1),
    run("expect: in text mode", ["-m:text", "find:t", "expect:3"], b"000000\n000004\n000008\n"),
    run("expect: a raw listing of the blocks offset and counter choose",
        ["-m:hex", "find", "offset:1", "counter:3", "expect:3"],
        b"000001 \x03 03\n000002 . 2e\n000003 . 2e\n"),
    run("expect: with -n in a find run", ["-m:hex", "find:7403", "expect:4", "-n"],
        b"000000\n000004\n000008\n" + missed(3, 4), status=1),

    # ---- expect: in a change run -----------------------------------------------------------
    run("expect: a change that acts on the number expected ends as without it",
        ["-m:hex", "change:7403", "to:eb03", "expect:3"],
        progress(0, 4, 8) + summary(b"7403", b"eb03", b"8") + SAVED, after={"a": CHANGED}),
    run("expect: a change that acts on another number writes nothing",
        ["-m:hex", "change:7403", "to:eb03", "expect:2", "backup"],
        progress(0, 4, 8) + missed(3, 2), status=1),
    run("expect: a change of another length that misses writes nothing",
        ["-m:hex", "change:7403", "to:eb", "--exact", "expect:3"],
        progress(0, 8) + missed(2, 3), status=1),
    run("expect: a change that acts on nothing stops with the error",
        ["-m:hex", "change:cafe", "to:beef", "expect:1"], missed(0, 1), status=1),
    run("expect:0 in a change that acts on nothing: Can`t work, as without it",
        ["-m:hex", "change:cafe", "to:beef", "expect:0"], CANT, status=2),
    Case("expect: a change into an output directory that misses places nothing",
         ["-s{d}{sep}a", "-d{d}{sep}out", "-m:hex", "change:7403", "to:eb03", "expect:1"],
         files={"a": DATA}, dirs=["out"], stdout=progress(0, 4, 8) + missed(3, 1), status=1,
         after={"a": DATA, "out/a": None}),
    run("expect: with a counter and an offset in a change",
        ["-m:hex", "change:7403", "to:eb03", "offset:4", "counter:2", "expect:1"],
        progress(4) + summary(b"7403", b"eb03", b"4") + SAVED,
        after={"a": b"\x74\x03..\xeb\x03..\x74\x03"}),
    run("expect: a dry run that acts on the number expected ends as without it",
        ["-m:hex", "change:7403", "to:eb03", "expect:3", "-n"],
        b"".join(b"         hex address [0X%04X] %s => eb03\n" % (p, f)
                 for p, f in [(0, b"7403"), (4, b"5403"), (8, b"7403")])
        + summary(b"7403", b"eb03", b"8") + DRY),
    run("expect: a dry run that misses ends without its dry-run line, as errors do",
        ["-m:hex", "change:7403", "to:eb03", "expect:4", "-n"],
        b"".join(b"         hex address [0X%04X] %s => eb03\n" % (p, f)
                 for p, f in [(0, b"7403"), (4, b"5403"), (8, b"7403")]) + missed(3, 4),
        status=1),
    run("expect: a change of the blocks offset and counter choose",
        ["-m:hex", "change", "to:00", "offset:2", "counter:2", "expect:2"],
        progress(2, 3) + summary(b"", b"00", b"3") + SAVED,
        after={"a": b"\x74\x03\x00\x00\x54\x03..\x74\x03"}),

    # ---- expect: in a count run (neither find nor change) ----------------------------------
    run("expect: a count that counts the number expected", ["-m:hex", "offset:8", "counter:2",
                                                            "expect:2"], b""),
    run("expect: a count that counts another number", ["-m:hex", "offset:8", "counter:5",
                                                       "expect:5"], missed(2, 5), status=1),

    # ---- how expect: is read ---------------------------------------------------------------
    run("expect: reads the digits of its value, as counter: does",
        ["-m:hex", "find:7403", "expect:x3y"], b"000000\n000004\n000008\n"),
    run("expect: given twice: the last one holds", ["-m:hex", "find:7403", "expect:1",
                                                    "EXPECT:3"], b"000000\n000004\n000008\n"),
    run("expect: with no digit is ignored", ["-m:hex", "find:7403", "expect:none"],
        b"000000\n000004\n000008\n", stderr=ignored("expect:none")),
    run("expect: with no value is ignored", ["-m:hex", "find:7403", "expect:"],
        b"000000\n000004\n000008\n", stderr=ignored("expect:")),
    run("expect without a colon is ignored", ["-m:hex", "find:7403", "expect"],
        b"000000\n000004\n000008\n", stderr=ignored("expect")),
    run("expect: beyond a 32-bit number is refused", ["-m:hex", "find:7403",
                                                      "expect:2147483648"],
        b" * Error: number '2147483648' is out of range.\n" + TERM, status=1),
    Case("expect: means nothing to a comparison, and is named",
         ["-s{d}{sep}a", "-s{d}{sep}b", "-m:hex", "compare:5", "expect:1"],
         files={"a": b"abc", "b": b"abd"}, stdout=b"000002\n", stderr=ignored("expect:1")),
    Case("expect: means nothing to an apply, which writes, and so stops it",
         ["-s{d}{sep}a", "apply:{d}{sep}p", "expect:1"],
         files={"a": b"xAx", "p": b"1:41->61\n"}, stdout=STOPS, status=1,
         stderr=ignored("expect:1"), after={"a": b"xAx"}),
    Case("expect: means nothing to a dry apply, and is named",
         ["-s{d}{sep}a", "apply:{d}{sep}p", "expect:1", "-n"],
         files={"a": b"xAx", "p": b"1:41->61\n"},
         stdout=b"         hex address [0X0001] 41 => 61\n\n1 bytes patched.\n" + DRY,
         stderr=ignored("expect:1"), after={"a": b"xAx"}),
    Case("expect: means nothing to a patch, and is named",
         ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-", "expect:1"],
         files={"a": b"abc", "b": b"abd"}, stdout=b">a\n00000002:63->64\n",
         stderr=ignored("expect:1")),

    # ---- hex values as other tools write them ----------------------------------------------
    run("blanks between bytes", ["-m:hex", "find:74 03"], b"000000\n000004\n000008\n"),
    run("several blanks and tabs between bytes, and pairs run together",
        ["-m:hex", "find:74 \t 03  2e2e 54"], b"000000\n"),
    run("\\x before each byte", ["-m:hex", "find:\\x74\\x03"], b"000000\n000004\n000008\n"),
    run("0x before each byte, with blanks", ["-m:hex", "find:0x74 0x03"],
        b"000000\n000004\n000008\n"),
    run("0x before each byte, without blanks", ["-m:hex", "find:0x740X03"],
        b"000000\n000004\n000008\n"),
    run("the summary shows the bytes, not the form they were typed in",
        ["-m:hex", "change:\\x74 \\x?3", "to:0xEB 0x?3", "--exact"],
        progress(0, 8) + summary(b"74?3", b"eb?3", b"8") + SAVED,
        after={"a": b"\xeb\x03..\x54\x03..\xeb\x03"}),
    run("the forms that always were stay: a lone digit is a byte",
        ["-m:hex", "find:3", "--exact"], b"000001\n000005\n000009\n"),
    run("the forms that always were stay: 0x and a lone digit",
        ["-m:hex", "find:0x3"], b"000001\n000005\n000009\n"),
    run("the 79-byte limit holds for the value as typed",
        ["-m:hex", "find:" + "\\x74" * 20],
        b" * Error: value of 'find' is longer than 79 bytes.\n" + TERM, status=1),
    run("a value of 79 characters as typed", ["-m:hex", "find:" + "74 " * 25 + "7403"], CANT,
        status=2),
] + [
    not_hex(v) for v in ["7 4", "7 403", " 74", "74 ", "0x 74", "\\x", "74\\x", "74 0x",
                         "0x0x74", "\\\\x74", "74-03", "? ?", "\\x7?3"]
]
