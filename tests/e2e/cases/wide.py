"""--wide: text values written as UTF-16LE, as Windows programs keep their strings. Values
as typed (UTF-8) become their code points, two bytes each, low byte first; a character
above U+FFFF a surrogate pair. What is not UTF-8 is refused. Letters a-z match either case
unless --exact, and only they: a character whose byte only looks like a letter keeps its
case. In hex mode or a comparison --wide changes nothing and is named as ignored."""
import os

import harness
from harness import Case

TERM = b" * PROGRAMM TERMINATE.\n"
CANT = b"\r" + b" " * 64 + b"\rCan`t work.\n"
DRY = b"Dry run: nothing was written.\n"
IGNORED = b" * Note: argument '--wide' was ignored.\n"


def w(text):
    return text.encode("utf-16-le")


def progress(*positions):
    return b"".join(b"         hex address [0X%04X]\r" % p for p in positions)


def typed(text):
    """A value as the program shows it: the bytes it was given, UTF-8 on POSIX and the
    ANSI code page (1252 in the test prefix) on Windows."""
    return text.encode("cp1252" if harness.IS_WINDOWS else "utf-8")


def changed(change, to, last, positions):
    return (progress(*positions) + b"\n" + typed(change) + b" => " + typed(to)
            + b"\nLast changes at the offset [0x" + last + b"]\nResult was saved at {d}{sep}a\n")


def listing(*positions):
    return b"".join(b"%06X\n" % p for p in positions)


def find(name, data, args, stdout, status=0, **kw):
    return Case(name, ["-s{d}{sep}a", "-m:text", "--wide"] + args, files={"a": data},
                stdout=stdout, status=status, after={"a": data}, **kw)


def change(name, data, args, stdout, result, status=0, **kw):
    return Case(name, ["-s{d}{sep}a", "-m:text", "--wide"] + args, files={"a": data},
                stdout=stdout, status=status, after={"a": result}, **kw)


def utf8_arg(raw):
    """An argument of raw bytes, as the program gets them on POSIX."""
    return os.fsdecode(raw)


def posix_bytes():
    """skip= hook of a case that needs a text value's bytes as typed: Windows hands a
    program its arguments as UTF-16 text, which holds no bytes that are not UTF-8, and a
    plain text value there is in the code page."""
    return "Windows arguments are UTF-16 text" if harness.IS_WINDOWS else None


# "Łódź" in UTF-16LE at 4, in UTF-8 at 14, then in capitals in UTF-16LE.
LODZ = w("x Łódź ") + "Łódź".encode() + w("ŁÓDŹ")
SMILE = w("a\U0001F600b\U0001F600")
# U+0141 (41 01) and U+0161 (61 01): their low bytes are 'A' and 'a'.
STROKE = w("\u0161\u0141")
# "Name" in UTF-16LE, then the same letters in another case.
NAME = w("Name=") + w("NAME=") + w("name=")


def refused(value):
    return b" * Error: '" + value + b"' is not UTF-8 text.\n" + TERM


CASES = [
    # Non-ASCII letters and characters above U+FFFF.
    find("a non-ASCII letter is found in its UTF-16LE form only", LODZ, ["find:Łódź"],
         listing(4)),
    Case("without --wide the same value finds the UTF-8 form",
         ["-s{d}{sep}a", "-m:text", "find:Łódź"], files={"a": LODZ}, stdout=listing(14),
         after={"a": LODZ}, skip=posix_bytes),
    find("non-ASCII letters keep their case", LODZ, ["find:łÓdŹ"], CANT, status=2),
    find("a character above U+FFFF is a surrogate pair", SMILE, ["find:\U0001F600"],
         listing(2, 8)),
    change("change and to with non-ASCII letters; the summary shows them as typed",
           w("Größe=") + w("GRÖSSE="), ["change:größe", "to:Grüne"],
           changed("größe", "Grüne", b"", [0]), w("Grüne=") + w("GRÖSSE=")),
    # Windows shows a character its code page lacks (Ł, U+1F600) in the summary as the
    # code page's nearest one: only the file is checked there.
    change("a letter beyond Latin-1 is changed in its UTF-16LE form only", LODZ,
           ["change:Łódź", "to:Lodz"], None if harness.IS_WINDOWS else
           changed("Łódź", "Lodz", b"4", [4]), LODZ.replace(w("Łódź"), w("Lodz"))),
    change("a character above U+FFFF changed to one below: its whole pair is replaced",
           w("a\U0001F600b"), ["change:\U0001F600", "to::"],
           None if harness.IS_WINDOWS else changed("\U0001F600", ":", b"2", [2]), w("a:b")),
    change("a dry run shows the UTF-16LE bytes", w("xÉx"), ["change:É", "to:E", "-n"],
           b"         hex address [0X0002] c900 => 4500\n\n" + typed("É => E\n")
           + b"Last changes at the offset [0x2]\n" + DRY, w("xÉx")),

    # Only the letters a-z fold, and only without --exact.
    find("letters a-z match either case", NAME, ["find:name="], listing(0, 10, 20)),
    find("--exact: letters match only themselves", NAME, ["find:NAME=", "--exact"],
         listing(10)),
    find("a code unit whose low byte looks like a letter keeps its case: U+0141 is not U+0161",
         STROKE, ["find:\u0141"], listing(2)),
    find("and U+0161 is not U+0141", STROKE, ["find:\u0161"], listing(0)),
    find("a high byte that looks like a letter keeps its case: U+4E2D is not U+6E2D",
         w("\u6e2d\u4e2d"), ["find:\u4e2d"], listing(2)),

    # Refused values: the first bad one of to, change and find, as typed.
] + [
    Case(f"not UTF-8: {what}", ["-s{d}{sep}a", "-m:text", "--wide", "find:" + utf8_arg(raw)],
         files={"a": b"x"}, stdout=refused(raw), status=1, after={"a": b"x"}, skip=posix_bytes)
    for what, raw in [("a lone continuation byte", b"a\x80"),
                      ("an overlong form", b"\xc0\xaf"),
                      ("an overlong NUL", b"\xe0\x80\x80"),
                      ("a surrogate encoded on its own", b"\xed\xa0\x80"),
                      ("beyond U+10FFFF", b"\xf4\x90\x80\x80"),
                      ("a sequence cut short", b"\xe4\xb8"),
                      ("a Latin-1 byte", b"caf\xe9")]
] + [
    Case("not UTF-8: the to value is checked first",
         ["-s{d}{sep}a", "-m:text", "--wide", "change:" + utf8_arg(b"\xff"),
          "to:" + utf8_arg(b"\xfe")],
         files={"a": b"x"}, stdout=refused(b"\xfe"), status=1, after={"a": b"x"},
         skip=posix_bytes),
    Case("not UTF-8 is no error without --wide",
         ["-s{d}{sep}a", "-m:text", "find:" + utf8_arg(b"\xe9")], files={"a": b"caf\xe9"},
         stdout=listing(3), after={"a": b"caf\xe9"}, skip=posix_bytes),

    # The 79-byte limit is the value's as typed, not its UTF-16LE form.
    find("79 bytes typed make 158 bytes searched", w("x" * 80), ["find:" + "X" * 79],
         listing(0)),
    find("39 two-byte letters and one more byte are 79 bytes typed", w("é" * 39 + "a"),
         ["find:" + "é" * 39 + "A"], listing(0)),
    Case("40 two-byte letters are 80 bytes typed",
         ["-s{d}{sep}a", "-m:text", "--wide", "find:" + "é" * 40], files={"a": b"x"},
         stdout=b" * Error: value of 'find' is longer than 79 bytes.\n" + TERM, status=1,
         after={"a": b"x"}),

    # Where --wide means nothing.
    Case("hex mode: --wide is ignored and named", ["-s{d}{sep}a", "-m:hex", "--wide", "find:4100"],
         files={"a": w("A")}, stdout=listing(0), stderr=IGNORED, after={"a": w("A")}),
    Case("a comparison: --wide is ignored and named",
         ["-s{d}{sep}a", "-s{d}{sep}b", "compare:1", "-m:text", "--wide"],
         files={"a": b"ab", "b": b"ab"}, stdout=b"000000  61  61\n000001  62  62\n",
         stderr=IGNORED, after={"a": b"ab", "b": b"ab"}),
    Case("a comparison does not convert the values: not UTF-8 is no error there",
         ["-s{d}{sep}a", "-s{d}{sep}b", "compare:1", "-m:text", "--wide",
          "find:" + utf8_arg(b"\xff")],
         files={"a": b"a", "b": b"a"}, stdout=b"000000  61  61\n", stderr=IGNORED,
         after={"a": b"a", "b": b"a"}, skip=posix_bytes),
]
