"""The system error report names the file it is about: each report that follows a text
that does not name its path (a source, the output directory, a third -s, a patch file)
gives the path as the run uses it (a path as typed, relative ones too), then the system's
reason; a report whose text is the path already gives it once."""
from harness import Case

TERM = b" * PROGRAMM TERMINATE.\n"
NOBODY = 65534
OLD = b"old ABC old"
CHANGE = ["-m:text", "change:abc", "to:xyz"]
LINES = b"         hex address [0X0004]\r\nabc => xyz\nLast changes at the offset [0x4]\n"
SOURCE = b" * Input file specified, was not correct: "
OUT_DIR = b" * Output directory specified, was not correct: "
PATCH = b" * Patch file specified, was not correct: "


def refused(name, args, stderr, files=None, stdout=TERM, **kw):
    """A run stopped by a report; every file is left as it was."""
    files = {"a": OLD, "b": OLD} if files is None else files
    return Case(name, args, files=files, stdout=stdout, stderr=stderr, status=1,
                after=dict(files), **kw)


CASES = [
    # The sources, as typed.
    refused("a missing source, typed relative", ["-snothere.txt", "-m:text", "find:x"],
            SOURCE + b"nothere.txt: {err:ENOENT}\n"),
    refused("a missing source through a directory that is not there",
            ["-s{d}{sep}no{sep}a", "-m:text", "find:x"],
            SOURCE + b"{d}{sep}no{sep}a: {err:ENOENT_DIR}\n"),
    refused("a missing source is named as typed, not as resolved",
            ["-s.{sep}sub{sep}..{sep}nope", "-m:text", "find:x"],
            SOURCE + b".{sep}sub{sep}..{sep}nope: {err:ENOENT}\n",
            files={"a": OLD, "sub/keep": b""}),
    refused("the second source missing in a comparison names the second",
            ["-sa", "-snope", "compare:1", "-m:text"], SOURCE + b"nope: {err:ENOENT}\n"),
    refused("the second source missing in a find names the second",
            ["-s{d}{sep}a", "-s{d}{sep}gone", "-m:text", "find:x"],
            SOURCE + b"{d}{sep}gone: {err:ENOENT}\n"),
    refused("a directory as the second source in a comparison",
            ["-sa", "-ssub", "compare:2", "-m:text"], SOURCE + b"sub: {err:EISDIR}\n",
            files={"a": OLD, "sub/x": b""}),
    # A third -s: the system has nothing to say; the report names the file and says why.
    refused("a third -s names the file one too many",
            ["-sa", "-sb", "-s{d}{sep}a", "-m:text", "find:x"],
            b" * Too many parameters '-S': {d}{sep}a: too many source files\n"),
    refused("a third -s in a comparison",
            ["-sa", "-sb", "-sb", "compare:1", "-m:text"],
            b" * Too many parameters '-S': b: too many source files\n"),
    refused("a third -s that is not there is refused for that",
            ["-sa", "-sb", "-sc", "-m:text", "find:x"], SOURCE + b"c: {err:ENOENT}\n"),
    # The output directory, as typed.
    refused("-d naming a directory that is not there, typed relative",
            ["-sa", "-dnodir"] + CHANGE, OUT_DIR + b"nodir: {err:ENOENT_DIR}\n"),
    refused("-d naming a file", ["-s{d}{sep}a", "-d{d}{sep}b"] + CHANGE,
            OUT_DIR + b"{d}{sep}b: {err:ENOTDIR}\n"),
    refused("-d in a dry run naming a directory that is not there",
            ["-sa", "-dnodir", "-n"] + CHANGE, OUT_DIR + b"nodir: {err:ENOENT_DIR}\n"),
    refused("-d naming a directory user nobody cannot write", ["-sa", "-dout"] + CHANGE,
            OUT_DIR + b"out: {err:EACCES}\n", files={"a": OLD, "out/keep": b""},
            as_user=NOBODY),
    # The backup's report has always been its full name: it is not given twice.
    refused("a backup that user nobody cannot make", ["-s{d}{sep}a", "backup"] + CHANGE,
            b"{d}{sep}a.BAK: {err:EACCES}\n", files={"a": OLD},
            stdout=LINES + b"QuickCopy:Cannot create destination file  {d}{sep}a.BAK\n" + TERM,
            as_user=NOBODY),
    # Patch files, as typed.
    refused("a patch file that is not there, typed relative", ["-sa", "apply:nope.txt"],
            PATCH + b"nope.txt: {err:ENOENT}\n"),
    refused("a patch file that is a directory", ["-sa", "apply:sub"],
            PATCH + b"sub: {err:EISDIR}\n", files={"a": OLD, "sub/x": b""}),
    refused("a patch to write where user nobody cannot", ["-sa", "-sb", "patch:p.txt"],
            PATCH + b"p.txt: {err:EACCES}\n", files={"a": OLD, "b": b"new ABC old"},
            as_user=NOBODY),
]
