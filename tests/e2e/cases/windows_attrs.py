"""Windows attribute words: hidden, system and read-only sources. The -s reset makes such
a file visible to the run, and every path that ends the run gives each file the word it
had. Only Windows has these words; on POSIX the table is skipped."""
from harness import Case, attribute_word, set_attribute_word, windows_only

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
]
