"""Arguments the grammar passes over are named on the standard error stream, one note per
argument as typed, in the order given; standard output and the status stay as they were.
A counter: or compare: value without digits is read as 0 and said so."""
import re

from harness import Case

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
