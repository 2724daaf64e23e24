"""Putting the result in place: over the source (with the backup) or into the output
directory; time stamp, mode and owner carried over; faults that must leave the source
complete and the user told."""
import os
import re
import stat
import subprocess
import tempfile

import harness
from harness import Case, native_links, posix_owners, same_time

TERM = b" * PROGRAMM TERMINATE.\n"
OLD = b"old ABC old"
NEW = b"old xyz old"
CHANGE = ["-m:text", "change:abc", "to:xyz"]
LINES = b"         hex address [0X0004]\r\nabc => xyz\nLast changes at the offset [0x4]\n"
STAMP_NS = 1_234_567_890_123_456_789  # an odd second and a fraction: carried exactly
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


# A rename over a directory: POSIX says what is there, Windows only that it is refused.
RENAME_OVER_DIR = b"{err:EACCES}\n" if harness.IS_WINDOWS else b"{err:EISDIR}\n"


def saved(path):
    return LINES + b"Result was saved at " + path + b"\n"


def backup_line(path):
    return b"Backup copy was saved at " + path + b"\n"


def stamp(*rels):
    def setup(ctx):
        for rel in rels:
            os.utime(ctx.path(rel), ns=(STAMP_NS, STAMP_NS))
    return setup


def expect(rel, mode=None, mtime=None, owner=None):
    def check(ctx, _result):
        st = os.stat(ctx.path(rel))
        if mode is not None:
            assert stat.S_IMODE(st.st_mode) == mode, f"{rel} mode {oct(stat.S_IMODE(st.st_mode))}"
        if mtime is not None:
            assert same_time(st.st_mtime_ns, mtime), f"{rel} mtime {st.st_mtime_ns}, expected {mtime}"
        if owner is not None:
            assert (st.st_uid, st.st_gid) == owner, f"{rel} owner {(st.st_uid, st.st_gid)}"
    return check


def both(*checks):
    def check(ctx, result):
        for c in checks:
            c(ctx, result)
    return check


def copy_mode(source_mode):
    """The mode cp gives a copy: the source's permission bits less the umask."""
    mask = os.umask(0)
    os.umask(mask)
    return source_mode & 0o777 & ~mask


def set_up(*steps):
    def setup(ctx):
        for s in steps:
            s(ctx)
    return setup


def chown(rel, uid, gid):
    return lambda ctx: os.chown(ctx.path(rel), uid, gid)


def need_root():
    if posix_owners():
        return posix_owners()
    return None if IS_ROOT else "changing a file's owner needs root"


# A directory that refuses new files: for root, whom permissions do not stop, the
# immutable attribute; for anyone else, a directory without write permission.
def lock_dir(rel):
    def setup(ctx):
        if IS_ROOT:
            subprocess.run(["chattr", "+i", ctx.path(rel)], check=True)
        else:
            os.chmod(ctx.path(rel), 0o555)
    return setup


def unlock_dir(rel):
    def cleanup(ctx):
        if IS_ROOT:
            subprocess.run(["chattr", "-i", ctx.path(rel)], check=False)
        else:
            os.chmod(ctx.path(rel), 0o755)
    return cleanup


def no_immutable():
    if not IS_ROOT:
        return None
    missing = harness.missing_tool("chattr", "lsattr")
    if missing:
        return missing
    out = subprocess.run(["lsattr", "-d", tempfile.gettempdir()], capture_output=True)
    return None if out.returncode == 0 else "the file system has no immutable attribute"


def no_immutable_file():
    if not IS_ROOT:
        return "a file that refuses writes to its owner needs root and chattr"
    return no_immutable()


def kept_result(ctx, _result):
    kept = [n for n in os.listdir(ctx.d) if re.fullmatch(r"TMP\d+\.\$\$\$", n)]
    assert len(kept) == 1, f"work files {kept}"
    with open(ctx.path(kept[0]), "rb") as f:
        assert f.read() == NEW, "the kept work file does not hold the result"
    os.remove(ctx.path(kept[0]))


KEPT = re.compile(rb"\s*hex address \[0X0004\]\r\nabc => xyz\nLast changes at the offset "
                  rb"\[0x4\]\n \* ERROR: result kept at {d}{sep}TMP\d+\.\$\$\$\n"
                  + re.escape(TERM))

CASES = [
    # In place.
    Case("in place: mode, exact time stamp and content", ["-s{d}{sep}a"] + CHANGE,
         files={"a": OLD}, modes={"a": 0o751}, setup=stamp("a"), stdout=saved(b"{d}{sep}a"),
         after={"a": NEW}, check=expect("a", mode=0o751, mtime=STAMP_NS)),
    Case("in place: a read-only source stays read-only", ["-s{d}{sep}a"] + CHANGE,
         files={"a": OLD}, modes={"a": 0o444}, stdout=saved(b"{d}{sep}a"), after={"a": NEW},
         check=expect("a", mode=0o444)),
    Case("in place: owner and group carried over", ["-s{d}{sep}a"] + CHANGE, files={"a": OLD},
         setup=chown("a", 1234, 5678), stdout=saved(b"{d}{sep}a"), after={"a": NEW},
         check=expect("a", owner=(1234, 5678)), skip=need_root),
    Case("in place through a symbolic link: the file is replaced, the link stays",
         ["-s{d}{sep}link"] + CHANGE, files={"real": OLD},
         setup=lambda ctx: os.symlink("real", ctx.path("link")),
         stdout=saved(b"{d}{sep}link"), after={"real": NEW},
         check=lambda ctx, _r: (os.path.islink(ctx.path("link")) or
                                (_ for _ in ()).throw(AssertionError("link replaced"))),
         skip=native_links),
    Case("found: -d naming a directory that does not exist patched the source; now refused",
         ["-s{d}{sep}a", "-d{d}{sep}none"] + CHANGE, files={"a": OLD}, stdout=TERM,
         stderr=b" * Output directory specified, was not correct: {d}{sep}none: {err:ENOENT_DIR}\n",
         status=1,
         after={"a": OLD}),
    Case("found: -d naming a file patched the source; now refused",
         ["-s{d}{sep}a", "-d{d}{sep}f"] + CHANGE, files={"a": OLD, "f": b"file"}, stdout=TERM,
         stderr=b" * Output directory specified, was not correct: {d}{sep}f: {err:ENOTDIR}\n",
         status=1,
         after={"a": OLD, "f": b"file"}),
    Case("-d naming a directory that does not exist in a find run: nothing to place, the run "
         "goes on", ["-s{d}{sep}a", "-d{d}{sep}none", "-m:text", "find:abc"], files={"a": OLD},
         stdout=b"000004\n", after={"a": OLD}),
    Case("-d naming the source's directory the same way changes the source itself",
         ["-s{d}{sep}a", "-d{d}", "backup"] + CHANGE, files={"a": OLD}, dirs=["cur"], cwd="cur",
         stdout=LINES + backup_line(b"{d}{sep}cur{sep}a.BAK") + b"Result was saved at {d}{sep}a\n",
         after={"a": NEW, "cur/a.BAK": OLD}),

    # The backup.
    Case("backup: the name drops the extension and lies in the current directory",
         ["-s{d}{sep}w{sep}app.exe", "backup:yes"] + CHANGE, files={"w/app.exe": OLD},
         dirs=["cur"], cwd="cur", setup=stamp("w/app.exe"),
         stdout=LINES + backup_line(b"{d}{sep}cur{sep}app.BAK")
         + b"Result was saved at {d}{sep}w{sep}app.exe\n",
         after={"w/app.exe": NEW, "cur/app.BAK": OLD},
         check=expect("cur/app.BAK", mtime=STAMP_NS)),
    Case("backup: an old read-only backup is replaced", ["-s{d}{sep}a.bin", "backup"] + CHANGE,
         files={"a.bin": OLD, "a.BAK": b"older backup"}, modes={"a.BAK": 0o444},
         stdout=LINES + backup_line(b"{d}{sep}a.BAK") + b"Result was saved at {d}{sep}a.bin\n",
         after={"a.bin": NEW, "a.BAK": OLD}),
    Case("found: a backup that could not be made was skipped and the source replaced; now "
         "nothing is changed", ["-s{d}{sep}a.bin", "backup"] + CHANGE,
         files={"a.bin": OLD}, dirs=["a.BAK"],
         stdout=LINES + b"QuickCopy:Cannot create destination file  {d}{sep}a.BAK\n" + TERM,
         stderr=b"{d}{sep}a.BAK: " + RENAME_OVER_DIR, status=1, after={"a.bin": OLD}),
    Case("found: a backup whose name is too long gave no reason; now the system's is said",
         ["-s{d}{sep}" + "n" * 252 + ".b", "backup"] + CHANGE, files={"n" * 252 + ".b": OLD},
         stdout=LINES + b"QuickCopy:Cannot create destination file  {d}{sep}" + b"n" * 252
         + b".BAK\n" + TERM, stderr=b"{d}{sep}" + b"n" * 252 + b".BAK: {err:ENAMETOOLONG}\n",
         status=1, after={"n" * 252 + ".b": OLD}, skip=harness.posix_only),
    Case("backup of a source that is itself the backup's name is refused, nothing is changed",
         ["-s{d}{sep}a.BAK", "backup"] + CHANGE, files={"a.BAK": OLD},
         stdout=LINES + b"QuickCopy:Cannot create destination file  {d}{sep}a.BAK\n" + TERM,
         stderr=b"{d}{sep}a.BAK: is the source itself\n", status=1, after={"a.BAK": OLD}),
    Case("backup into a current directory that takes no new file: nothing is changed",
         ["-s{d}{sep}a.bin", "backup"] + CHANGE, files={"a.bin": OLD}, dirs=["cur"], cwd="cur",
         setup=lock_dir("cur"), cleanup=unlock_dir("cur"),
         stdout=LINES + b"QuickCopy:Cannot create destination file  {d}{sep}cur{sep}a.BAK\n"
         # Locked by the immutable flag for root, by its mode for anyone else.
         + TERM, stderr=re.compile(rb"{d}{sep}cur{sep}a\.BAK: ({err:EPERM}|{err:EACCES})\n"),
         status=1,
         after={"a.bin": OLD}, skip=no_immutable),

    # The output directory.
    Case("-d: the result goes to the output directory with the mode of a copy, the source is "
         "untouched, no backup",
         ["-s{d}{sep}a.bin", "-d{d}{sep}out", "backup"] + CHANGE, files={"a.bin": OLD},
         dirs=["out"], modes={"a.bin": 0o755}, setup=stamp("a.bin"),
         stdout=saved(b"{d}{sep}out{sep}a.bin"),
         after={"a.bin": OLD, "out/a.bin": NEW, "a.BAK": None},
         check=both(expect("out/a.bin", mode=copy_mode(0o755), mtime=STAMP_NS),
                    expect("a.bin", mode=0o755, mtime=STAMP_NS))),
    Case("-d: a read-only file at the result path is replaced",
         ["-s{d}{sep}a", "-d{d}{sep}out{sep}"] + CHANGE,
         files={"a": OLD, "out/a": b"stale"}, modes={"out/a": 0o444},
         stdout=saved(b"{d}{sep}out{sep}a"), after={"a": OLD, "out/a": NEW}),
    Case("found: -d naming the source's directory another way replaced the source with a "
         "copy of another mode; now it is the in-place placement, backup first",
         ["-s{d}{sep}a", "-d{d}{sep}.", "backup"] + CHANGE, files={"a": OLD},
         modes={"a": 0o500}, stdout=LINES + backup_line(b"{d}{sep}a.BAK")
         + b"Result was saved at {d}{sep}a\n", after={"a": NEW, "a.BAK": OLD},
         check=expect("a", mode=0o500)),
    Case("found: -d naming the source's directory through a link lost the owner and the "
         "mode; now they stay as in place", ["-s{d}{sep}a", "-d{d}{sep}here"] + CHANGE,
         files={"a": OLD}, umask=0o077,
         setup=set_up(lambda ctx: os.symlink(ctx.d, ctx.path("here")), chown("a", 1234, 2345),
                      lambda ctx: os.chmod(ctx.path("a"), 0o2750)),
         stdout=saved(b"{d}{sep}a"), after={"a": NEW},
         check=expect("a", mode=0o2750, owner=(1234, 2345)), skip=need_root),

    # Faults: the source stays complete, the user is told.
    Case("a source directory that refuses new files: the source is written over in place",
         ["-s{d}{sep}locked{sep}a"] + CHANGE, files={"locked/a": OLD}, modes={"locked/a": 0o640},
         setup=set_up(stamp("locked/a"), lock_dir("locked")), cleanup=unlock_dir("locked"),
         stdout=saved(b"{d}{sep}locked{sep}a"), after={"locked/a": NEW},
         stderr=re.compile(rb" \* Note: writing over {d}{sep}locked{sep}a in place; the complete "
                           rb"result is kept at \S+TMP\d+\.\$\$\$ until it ends\.\n"),
         check=expect("locked/a", mode=0o640, mtime=STAMP_NS), skip=no_immutable),
    Case("a source file that refuses writes: the result is kept and the source untouched",
         ["-s{d}{sep}a"] + CHANGE, files={"a": OLD},
         setup=lambda ctx: subprocess.run(["chattr", "+i", ctx.path("a")], check=True),
         cleanup=lambda ctx: subprocess.run(["chattr", "-i", ctx.path("a")], check=False),
         stdout=KEPT, stderr=b"{d}{sep}a: {err:EPERM}\n", status=1, after={"a": OLD},
         junk_ok=True, check=kept_result, skip=no_immutable_file),
]
