"""The command line: help requests, screens without a console, and every refused line."""
import os
import re
import stat

import harness
from harness import Case

USAGE = open(os.path.join(os.path.dirname(__file__), "..", "usage.txt"), "rb").read()
# Without a console the help screen is its banner row, then the usage text and a blank.
HELP = re.compile(rb"NIBLO v1\.99 b \[ \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d \]  .+ 0x0560\n"
                  + re.escape(USAGE + b" "))
# --help: the same usage text as plain text, a blank line and the additions; no banner
# row, no trailing blank, no escape bytes.
ADDITIONS = (
    b"Additions:\n"
    b" --exact               letters match only themselves (find, change, compare).\n"
    b" -n, --dry-run         change or apply: report the changes, write nothing.\n"
    b" --wide                text values as UTF-16LE, as Windows programs keep them.\n"
    b" ??, 7?, ?4            in a hex value: any byte or half; in to: the one found.\n"
    b" expect:<n>            find, change: act on just n matches, or write nothing.\n"
    b" -s<file> chksum       alone: fix the check sum of <file> in place.\n"
    b" apply:<patch>         apply the patch file to the one source.\n"
    b" patch:<file>          write the patch from source 1 to 2; patch:- to stdout.\n"
    b" --revert              with apply: take the patch back.\n"
    b" --resume              with apply: finish a patch applied in part.\n"
    b" --rva                 apply, patch: addresses are RVAs of the PE image.\n"
    b" -p                    wait for a key at the end (on a console).\n"
    b" --json                report the run as JSON Lines, one object a line.\n"
    b" --help                this text; -?, -h and help show the help screen.\n"
    b" --version             name and version.\n")
HELP_TEXT = USAGE + b"\n" + ADDITIONS
TERM = b" * PROGRAMM TERMINATE.\n"


def not_found(path):
    return b" * Input file specified, was not correct: " + path + b": {err:ENOENT}\n"


def mode_of(ctx, rel):
    return stat.S_IMODE(os.stat(ctx.path(rel)).st_mode)


def check_mode(rel, want):
    def check(ctx, _result):
        got = mode_of(ctx, rel)
        assert got == want, f"{rel} has mode {oct(got)}, expected {oct(want)}"
    return check


CASES = [
    Case("no arguments without a console prints the name and version",
         [], stdout=b"NIBLO v1.99 b\n"),
    Case("--version", ["--version"], stdout=b"NIBLO v1.99 b\n"),
] + [
    Case(f"help request {a}", [a], stdout=HELP)
    for a in ["-?", "/h", "-Help", "?", "h", "hello", "-H"]
] + [
    # --help is read to be paged or kept: plain text on standard output, at once, whether
    # or not a terminal is there, and no key is waited for (nothing is typed on the
    # terminal: a wait would never end).
    Case("--help prints the plain help", ["--help"], stdout=HELP_TEXT),
    Case("--help on a terminal prints the plain help and waits for no key", ["--help"],
         keys=b"", stdout=HELP_TEXT),
    Case("--help with standard input closed", ["--help"], stdout=HELP_TEXT,
         wrapper=["sh", "-c", 'exec "$@" <&-', "sh"],
         skip=lambda: "closing standard input takes a POSIX shell" if harness.IS_WINDOWS
         else None),
    Case("--help after other words", ["-m:text", "find:x", "--help"], stdout=HELP_TEXT),
    Case("--help stops the reading: later arguments are not looked at",
         ["--help", "-s{d}{sep}missing", "-x"], stdout=HELP_TEXT),
    Case("--help before a help request", ["--help", "-?"], stdout=HELP_TEXT),
    Case("a help request before --help shows the screen", ["-?", "--help"], stdout=HELP),
    Case("--help after a -s that stopped the run is never reached",
         ["-s{d}{sep}missing", "--help"], stdout=TERM, stderr=not_found(b"{d}{sep}missing"),
         status=1),
    Case("--help gives the -s file its attributes back", ["-s{d}{sep}ro", "--help"],
         files={"ro": b"1"}, modes={"ro": 0o444}, stdout=HELP_TEXT,
         check=check_mode("ro", 0o444)),
    Case("--help spelt otherwise is an ignored switch", ["--HELP", "-s{d}{sep}a", "-m:text",
                                                         "find:q"],
         files={"a": b"x"}, stdout=None, status=None,
         stderr=b" * Note: argument '--HELP' was ignored.\n"),
] + [
    Case("help after other words still shows help", ["find:x", "-m:text", "help"], stdout=HELP),
    Case("help after a -s that stopped the run is never reached",
         ["-s{d}{sep}missing", "-?"], stdout=TERM,
         stderr=not_found(b"{d}{sep}missing"),
         status=1),
    Case("no -s", ["-m:text", "find:x"],
         stdout=b" * NIBLO was not find input file specified.\n" + TERM, status=1),
    Case("-s alone is ignored", ["-s", "-m:text", "find:x"],
         stdout=b" * NIBLO was not find input file specified.\n" + TERM,
         stderr=b" * Note: argument '-s' was ignored.\n", status=1),
    Case("-s naming a missing file", ["-s{d}{sep}nope.bin", "-m:text", "find:x"],
         stdout=TERM, stderr=not_found(b"{d}{sep}nope.bin"), status=1),
    Case("-s naming a directory", ["-s{d}{sep}sub", "-m:text"], dirs=["sub"], stdout=TERM,
         stderr=b" * Input file specified, was not correct: {d}{sep}sub: {err:EISDIR}\n",
         status=1),
    Case("a third -s is refused and the rest is not read",
         ["-s{d}{sep}a", "-s{d}{sep}b", "-s{d}{sep}c", "--version"],
         files={"a": b"1", "b": b"2", "c": b"3"}, stdout=TERM,
         stderr=b" * Too many parameters '-S': {d}{sep}c: too many source files\n", status=1),
    Case("compare needs two sources", ["-s{d}{sep}a", "compare", "-m:text"], files={"a": b"1"},
         stdout=b" * NIBLO can not but find second-input file specified, to make a comparison.\n"
         + TERM, status=1),
    Case("compare: without digits leaves compare unset", ["-s{d}{sep}a", "compare:x", "-m:text",
                                                          "counter:1", "find:q"],
         files={"a": b"1"}, stdout=None, status=None,
         stderr=b" * Note: argument 'compare:x' holds no digit; read as 0.\n"),
] + [
    Case(f"mode error {' '.join(m) or 'none'}", ["-s{d}{sep}a", "find:x"] + m, files={"a": b"1"},
         stdout=b" * Please, shall be only one of two MODE parameter(text or hex).\n" + TERM,
         stderr=b"".join(b" * Note: argument '%s' was ignored.\n" % a.encode() for a in m
                         if a in ("-mhex", "-m")),
         status=1)
    for m in [[], ["-m:hex", "-m:text"], ["-mhex"], ["-m"], ["-m:hex", "-m:xyz"]]
] + [
    Case("change without to", ["-s{d}{sep}a", "-m:text", "change:abc"], files={"a": b"abc"},
         stdout=b" * Error: Program has 'CHANGE' value, but has not 'TO' value.\n" + TERM,
         status=1, after={"a": b"abc"}),
    Case("to without a colon does not count as to", ["-s{d}{sep}a", "-m:text", "change:abc", "to"],
         files={"a": b"abc"},
         stdout=b" * Error: Program has 'CHANGE' value, but has not 'TO' value.\n" + TERM,
         stderr=b" * Note: argument 'to' was ignored.\n", status=1),
    Case("an empty source is refused", ["-s{d}{sep}empty", "-m:text", "find:x"],
         files={"empty": b""}, stdout=b" * ERROR" + TERM,
         stderr=b"{d}{sep}empty: {err:EMPTY}\n", status=1),
] + [
    Case(f"a value over 79 bytes: {kw}", ["-s{d}{sep}a", "-m:text", f"{typed}:" + "x" * 80],
         files={"a": b"x"}, stdout=f" * Error: value of '{kw}' is longer than 79 bytes.\n".encode()
         + TERM, status=1)
    for kw, typed in [("find", "FIND"), ("change", "change"), ("to", "To"), ("offset", "offset")]
] + [
    Case(f"a number out of range: {kw}", ["-s{d}{sep}a", "-m:text", f"{kw}:2147483648", "find:x"],
         files={"a": b"x"}, stdout=b" * Error: number '2147483648' is out of range.\n" + TERM,
         status=1)
    for kw in ["counter", "compare"]
] + [
    Case(f"a bad hex value {kw}:{v}", ["-s{d}{sep}a", "-m:hex", f"{kw}:{v}"] + extra,
         files={"a": b"x"}, stdout=f" * Error: '{v}' is not a hex value.\n".encode() + TERM,
         status=1)
    for kw, v, extra in [("find", "4g", []), ("find", "123", []), ("find", "0x4 1", []),
                         ("change", "zz", ["to:41"]), ("to", "414", ["change:41"])]
] + [
    # An empty value would match every zero byte: an empty shell variable is enough to
    # type one.
    Case(f"found: an empty {kw} value matched every zero byte; now refused ({' '.join(args)})",
         ["-s{d}{sep}a"] + args, files={"a": b"x\0y\0"},
         stdout=f" * Error: value of '{kw}' is empty.\n".encode() + TERM, status=1,
         after={"a": b"x\0y\0"})
    for kw, args in [("change", ["-m:text", "change:", "to:41"]),
                     ("change", ["-m:text", "change:", "to:Z", "counter:1"]),
                     ("change", ["-m:hex", "change:0x", "to:41"]),
                     ("find", ["-m:text", "find:"]),
                     ("find", ["-m:hex", "find:0X", "change:41", "to:42"])]
] + [
    Case("a refused run gives the -s files their attributes back",
         ["-s{d}{sep}ro", "-s{d}{sep}ro2"], files={"ro": b"1", "ro2": b"2"},
         modes={"ro": 0o444, "ro2": 0o500},
         stdout=b" * Please, shall be only one of two MODE parameter(text or hex).\n" + TERM,
         status=1, check=lambda ctx, r: (check_mode("ro", 0o444)(ctx, r),
                                         check_mode("ro2", 0o500)(ctx, r))),
    Case("a third -s that is refused leaves every file's attributes as they were",
         ["-s{d}{sep}a", "-s{d}{sep}b", "-s{d}{sep}c"], files={"a": b"1", "b": b"2", "c": b"3"},
         modes={"a": 0o444, "c": 0o400}, stdout=TERM, stderr=None, status=1,
         check=lambda ctx, r: (check_mode("a", 0o444)(ctx, r), check_mode("c", 0o400)(ctx, r))),
    Case("the help exit gives the -s file its attributes back", ["-s{d}{sep}ro", "-?"],
         files={"ro": b"1"}, modes={"ro": 0o444}, stdout=HELP, check=check_mode("ro", 0o444)),
]

# Output that cannot be delivered is a failed run, not a success with a cut listing.
def no_full_device():
    if harness.IS_WINDOWS:
        return "a full device is a Linux device file"
    return None if os.path.exists("/dev/full") else "no /dev/full"


CASES += [
    Case("a listing sent to a full device ends with status 1",
         ["-s{d}{sep}a", "-m:text", "find:x"], files={"a": b"x" * 100000},
         stdout_to="/dev/full", stdout=None,
         stderr=b" * ERROR: standard output: {err:ENOSPC}\n", status=1,
         skip=no_full_device),
    Case("--version sent to a full device ends with status 1", ["--version"],
         stdout_to="/dev/full", stdout=None,
         stderr=b" * ERROR: standard output: {err:ENOSPC}\n", status=1,
         skip=no_full_device),
    Case("--help sent to a full device ends with status 1", ["--help"],
         stdout_to="/dev/full", stdout=None,
         stderr=b" * ERROR: standard output: {err:ENOSPC}\n", status=1,
         skip=no_full_device),
]
