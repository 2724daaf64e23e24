"""Arguments the grammar passes over are named on the standard error stream, one note per
argument as typed, in the order given; standard output and the status stay as they were.
A counter: or compare: value without digits is read as 0 and said so.

So is every argument a run understood but passes over (an offset: to a patch, --revert to a
find), after the grammar's notes and in the order given. A run that only reads, and a dry
run, goes on after its notes (safety.py has the runs that write, which stop)."""
import re

from harness import Case, stale_checksum_image

TERM = b" * PROGRAMM TERMINATE.\n"
HELP = re.compile(rb"NIBLO v1\.99 b .*", re.S)
BASE = ["-s{d}{sep}a", "-m:text", "find:b"]
FOUND = b"000001\n"


def ignored(*args):
    return b"".join(b" * Note: argument '%s' was ignored.\n" % a.encode() for a in args)


def no_digit(arg):
    return b" * Note: argument '%s' holds no digit; read as 0.\n" % arg.encode()


def noted(name, extra, stderr, stdout=FOUND, status=0):
    return Case(name, BASE + extra, files={"a": b"abc"}, stdout=stdout, stderr=stderr,
                status=status, after={"a": b"abc"})


CASES = [
    noted(f"ignored: {kind}", [arg], ignored(arg))
    for kind, arg in [
        ("a bare word matching no keyword", "bakup"),
        ("the empty argument", ""),
        ("a switch of another letter", "-x"),
        ("a long switch of another letter", "-zzz"),
        ("-p with more behind it", "-px"),
        ("-pause", "-pause"),
        ("-s with nothing behind it", "-s"),
        ("-d with nothing behind it", "-d"),
        ("a lone -", "-"),
        ("a lone /", "/"),
        ("-m without a colon", "-mhex"),
        ("a lone -m", "-m"),
        ("a switch of two dashes that means nothing", "--exactly"),
        ("counter without a colon", "counter"),
        ("offset without a colon", "offset"),
        ("to without a colon", "tofu"),
        ("backup longer than six letters", "backups"),
        ("chksum longer than six letters", "chksumx"),
        ("chksum: with another value", "chksum:tota"),
        ("chksum: with no value", "chksum:"),
        ("backup: with another value", "backup:maybe"),
        ("backup: with no value", "backup:"),
    ]
] + [
    noted(f"no note: {arg}", [arg], b"")
    for arg in ["backup:no", "BACKUP:NO", "backup:yes", "backup", "-p", "--exact", "-n",
                "--dry-run", "toX:z", "counter:1x", "COMPARE:0"]
] + [
    Case("no note for a valid run", BASE, files={"a": b"abc"}, stdout=FOUND, stderr=b""),
    noted("counter: without digits is read as 0", ["counter:x"], no_digit("counter:x")),
    noted("counter: with no value is read as 0", ["counter:"], no_digit("counter:")),
    noted("compare: without digits leaves compare unset", ["compare:-"], no_digit("compare:-")),
    noted("notes come in the order of the arguments", ["-x", "bakup", "counter:", "chksum:x"],
          ignored("-x", "bakup") + no_digit("counter:") + ignored("chksum:x")),
    noted("an argument given twice is named twice", ["bakup", "bakup"], ignored("bakup", "bakup")),
    noted("a note before a run that stops with an error", ["bakup", "-mhex", "-m:hex"],
          ignored("bakup", "-mhex"),
          stdout=b" * Please, shall be only one of two MODE parameter(text or hex).\n" + TERM,
          status=1),
    Case("a note before a help request", ["bakup", "-?"], stdout=HELP, stderr=ignored("bakup")),
    Case("nothing is read behind a help request", ["-?", "bakup"], stdout=HELP, stderr=b""),
]


APP = stale_checksum_image()
DRY = b"Dry run: nothing was written.\n"
PATCH = b">a\n00000001:62->63\n"
CASES += [
    Case("found: --revert and --rva passed a find run in silence; named after the grammar's "
         "notes, in the order given, a switch given twice once",
         ["-s{d}{sep}a", "-m:hex", "find:62", "--rva", "bakup", "--wide", "--revert", "--rva",
          "-x"], files={"a": b"abc"}, stdout=FOUND,
         stderr=ignored("bakup", "-x", "--rva", "--wide", "--revert"), after={"a": b"abc"}),
    Case("found: --rva passed a count run in silence",
         ["-s{d}{sep}a", "-m:hex", "offset:0", "counter:1", "--rva"], files={"a": b"abc"},
         stdout=b"", stderr=ignored("--rva")),
    Case("found: --revert passed a comparison in silence",
         ["-s{d}{sep}a", "-s{d}{sep}b", "-m:text", "compare:1", "--revert", "--wide"],
         files={"a": b"ab", "b": b"ac"}, stdout=b"000000  61  61\n000001  62  63   *\n",
         stderr=ignored("--revert", "--wide")),
    Case("found: patch:- passed over offset:, counter:, backup, -d, chksum, --wide and --revert "
         "in silence; backup:no asks for nothing and is not named",
         ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-", "offset:0", "counter:1", "backup",
          "backup:no", "-d{d}", "chksum", "--wide", "--revert"],
         files={"a": b"abc", "b": b"acc"}, stdout=PATCH,
         stderr=ignored("offset:0", "counter:1", "backup", "-d{d}", "chksum", "--wide",
                        "--revert"), after={"a": b"abc", "b": b"acc"}),
    Case("found: a dry run of a change passed --revert in silence; it goes on after the notes",
         ["-s{d}{sep}a", "-m:text", "change:b", "to:c", "--revert", "bakup", "-n"],
         files={"a": b"abc"},
         stdout=b"         hex address [0X0001] 62 => 63\n\nb => c\n"
         b"Last changes at the offset [0x1]\n" + DRY,
         stderr=ignored("bakup", "--revert"), after={"a": b"abc"}),
    Case("found: a dry run of apply passed offset: and --wide in silence",
         ["-s{d}{sep}a", "apply:{d}{sep}p", "offset:1", "--wide", "-n"],
         files={"a": b"abc", "p": PATCH},
         stdout=b"         hex address [0X0001] 62 => 63\n\n1 bytes patched.\n" + DRY,
         stderr=ignored("offset:1", "--wide"), after={"a": b"abc"}),
    Case("found: a dry checksum-only run passed -d, counter: and --rva in silence",
         ["-s{d}{sep}app.exe", "chksum", "-d{d}", "counter:1", "--rva", "-n"],
         files={"app.exe": APP}, stdout=b"Fix chsum. {d}{sep}app.exe\n" + DRY,
         stderr=ignored("-d{d}", "counter:1", "--rva"), after={"app.exe": APP}),
]
