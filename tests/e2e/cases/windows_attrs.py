"""Windows attribute words: hidden, system and read-only sources. The -s reset makes such
a file visible to the run, and every path that ends the run gives each file the word it
had; a result that replaces its source takes the source's word, one in the output
directory keeps its own; an old backup or result in the way is replaced whatever its
word, except a hidden or system backup, which the existence test does not see. Only
Windows has these words; on POSIX the table is skipped."""
import os

from harness import Case, attribute_word, same_time, set_attribute_word, windows_only

READONLY, HIDDEN, SYSTEM = 0x1, 0x2, 0x4
# The bits a file keeps everywhere: wine, unlike Windows, keeps neither the temporary
# nor the normal bit and shows every file as archived.
KEPT = READONLY | HIDDEN | SYSTEM
TERM = b" * PROGRAMM TERMINATE.\n"
NAMES = {READONLY: "read-only", HIDDEN: "hidden", SYSTEM: "system",
         READONLY | HIDDEN | SYSTEM: "read-only, hidden and system"}


def with_words(words):
    def setup(ctx):
        for rel, word in words.items():
            set_attribute_word(ctx.path(rel), word)
    return setup


def words_back(words):
    def check(ctx, _result):
        for rel, want in words.items():
            got = attribute_word(ctx.path(rel)) & KEPT
            assert got == want, f"{rel} has attribute bits {got:#x}, expected {want:#x}"
    return check


OLD = b"old ABC old"
NEW = b"old xyz old"
CHANGE = ["-m:text", "change:abc", "to:xyz"]
LINES = b"         hex address [0X0004]\r\nabc => xyz\nLast changes at the offset [0x4]\n"
STAMP_NS = 1_234_567_890_123_456_789


def saved(path):
    return b"Result was saved at " + path + b"\n"


def stamped(words):
    """Sets the words, and an exact last-write time on every file given a word."""
    def setup(ctx):
        for rel, word in words.items():
            os.utime(ctx.path(rel), ns=(STAMP_NS, STAMP_NS))
            set_attribute_word(ctx.path(rel), word)
    return setup


def words_and_time(words, timed):
    """The words back, and the carried last-write time on each of `timed`."""
    def check(ctx, result):
        words_back(words)(ctx, result)
        for rel in timed:
            got = os.stat(ctx.path(rel)).st_mtime_ns
            assert same_time(got, STAMP_NS), f"{rel} has the last-write time {got}"
    return check


def placed(name, args, files, stdout, after, before, want=None, timed=(), **kw):
    """A change run; `before` gives files their words, `want` the words expected after
    (the same by default), `timed` the files that must carry the source's time."""
    want = before if want is None else want
    return Case(name, args + CHANGE, files=files, setup=stamped(before),
                check=words_and_time(want, timed), stdout=stdout, after=after,
                skip=windows_only, **kw)


def accepted(out):
    return b"Input file specified, was not correct" not in out


def case(name, args, words, files=None, **kw):
    files = files if files is not None else {rel: b"abc" for rel in words}
    return Case(name, args, files=files, setup=with_words(words), check=words_back(words),
                skip=windows_only, **kw)


CASES = [
    case(f"a {NAMES[w]} source is taken and keeps its attribute word", ["-s{d}{sep}a", "-m:text",
                                                                          "find:b"],
         {"a": w}, stdout=accepted, stderr=b"", status=None, after={"a": b"abc"})
    for w in NAMES
] + [
    case("the help exit gives a hidden read-only source its word back", ["-s{d}{sep}a", "-?"],
         {"a": HIDDEN | READONLY}, stdout=None),
    case("a refused third -s gives every file its word back",
         ["-s{d}{sep}a", "-s{d}{sep}b", "-s{d}{sep}c", "-m:text", "find:b"],
         {"a": HIDDEN, "b": READONLY, "c": SYSTEM}, stdout=TERM, stderr=None, status=1),
    case("a refused run gives both sources their words back", ["-s{d}{sep}a", "-s{d}{sep}b"],
         {"a": SYSTEM | HIDDEN, "b": READONLY},
         stdout=b" * Please, shall be only one of two MODE parameter(text or hex).\n" + TERM,
         status=1),
    case("a comparison gives both sources their words back",
         ["-s{d}{sep}a", "-s{d}{sep}b", "compare:1", "-m:text"],
         {"a": HIDDEN, "b": SYSTEM | READONLY}, stdout=None, status=None),
    case("a source given twice keeps the word it had before the first -s",
         ["-s{d}{sep}a", "-s{d}{sep}a", "-m:text", "find:b"], {"a": HIDDEN | READONLY},
         stdout=accepted, status=None),
    case("forward slashes name the same hidden source", ["-s{d}/a", "-m:text", "find:b"],
         {"a": HIDDEN}, stdout=accepted, stderr=b"", status=None),
] + [
    placed(f"in place: a {NAMES[w]} source is replaced and its word comes back",
           ["-s{d}{sep}a"], {"a": OLD}, LINES + saved(b"{d}{sep}a"), {"a": NEW},
           before={"a": w}, timed=["a"])
    for w in (READONLY, READONLY | HIDDEN | SYSTEM)
] + [
    placed("backup: an old read-only backup is replaced", ["-s{d}{sep}a.bin", "backup"],
           {"a.bin": OLD, "a.BAK": b"older backup"},
           LINES + b"Backup copy was saved at {d}{sep}a.BAK\n" + saved(b"{d}{sep}a.bin"),
           {"a.bin": NEW, "a.BAK": OLD}, before={"a.BAK": READONLY}, want={"a.BAK": 0}),
    # Windows will not create a plain file over a hidden one, and the existence test does
    # not see it: the backup is not put over it either, and a backup that cannot be made
    # changes nothing.
    placed("backup: a hidden old backup is left alone and nothing is changed",
           ["-s{d}{sep}a.bin", "backup"], {"a.bin": OLD, "a.BAK": b"older backup"},
           LINES + b"QuickCopy:Cannot create destination file  {d}{sep}a.BAK\n" + TERM,
           {"a.bin": OLD, "a.BAK": b"older backup"}, before={"a.BAK": HIDDEN}, status=1,
           stderr=b"{d}{sep}a.BAK: {err:EACCES}\n"),
    placed("-d: a read-only, hidden and system file at the result path is replaced",
           ["-s{d}{sep}a", "-d{d}{sep}out"], {"a": OLD, "out/a": b"stale"},
           LINES + saved(b"{d}{sep}out{sep}a"), {"a": OLD, "out/a": NEW},
           before={"out/a": READONLY | HIDDEN | SYSTEM}, want={"out/a": 0}),
    placed("-d: the result keeps its own word, a read-only source keeps its own",
           ["-s{d}{sep}a", "-d{d}{sep}out"], {"a": OLD},
           LINES + saved(b"{d}{sep}out{sep}a"), {"a": OLD, "out/a": NEW}, dirs=["out"],
           before={"a": READONLY}, want={"a": READONLY, "out/a": 0}, timed=["a", "out/a"]),
    # Windows names ignore letter case: an output directory that differs from the source's
    # own only in case is that directory, and the source is changed in place.
    placed("-d naming the source's directory in other letter case changes the source itself",
           ["-s{d}{sep}a", "-d{D}", "backup"], {"a": OLD}, LINES
           + b"Backup copy was saved at {d}{sep}cur{sep}a.BAK\n" + saved(b"{d}{sep}a"),
           {"a": NEW, "cur/a.BAK": OLD}, before={"a": HIDDEN}, dirs=["cur"], cwd="cur",
           timed=["a"]),
]
