"""What a changed file, its backup and a result in an output directory keep of the source,
and that none of them is wider than the source:

- the backup is the old file: the source's mode, owner and group where the program may
  give them, its extended attributes and access ACL; a result in an output directory
  takes the access ACL too;
- where the group cannot be the source's (a user who is not in it), the file has no group
  bits, and a copied ACL keeps its named entries with an empty mask;
- the flags that chattr set (nodump, noatime), XFS's extent size hint and btrfs's nocow
  stay with the result; a nocow source is copied, never cloned;
- a sparse source's holes stay holes in the result and the backup;
- a result that cannot take the owner, group or mode asked for is not placed: the system's
  report names it, and it is kept (on a FUSE file system that refuses them, bindfs).

tests/e2e/file_systems.py runs this table on loop-mounted XFS, btrfs and ext4 too, where
the cases that need a file system's own flags run; elsewhere they are skipped with the
reason. The cases that look with another user's eyes need root."""
import fcntl
import functools
import os
import re
import shutil
import struct
import subprocess
import tempfile

import harness
from harness import Case

NOBODY = 65534
DAEMON = 1
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
OLD = b"old ABC old"
NEW = b"old xyz old"
CHANGE = ["-m:text", "change:abc", "to:xyz"]

FS_IOC_GETFLAGS = 0x80086601
FS_IOC_FSGETXATTR = 0x801C581F
NODUMP, NOATIME, NOCOW = 0x40, 0x80, 0x800000
MiB = 1 << 20


# ---- what a case needs ----------------------------------------------------------------

def posix(reason):
    return lambda: reason if harness.IS_WINDOWS else None


@functools.lru_cache(maxsize=None)
def refused(what, *command):
    """None when the command takes effect on a new empty file in the temporary directory
    (the file system the cases use), else why not: `what` the file system lacks. {f}
    stands for the file."""
    if harness.IS_WINDOWS:
        return "POSIX file systems"
    missing = harness.missing_tool(command[0])
    if missing:
        return missing
    with tempfile.TemporaryDirectory() as d:
        f = os.path.join(d, "probe")
        open(f, "wb").close()
        r = subprocess.run([a.replace("{f}", f) for a in command], capture_output=True)
        ok = r.returncode == 0 and not r.stderr
        if ok and command[0] == "chattr":
            want = {"+dA": NODUMP | NOATIME, "+C": NOCOW}[command[1]]
            ok = inode_flags(f) & want == want
        if ok and command[0] == "xfs_io":
            ok = extent_size(f) == MiB
    return None if ok else f"the file system of the temporary directory has no {what}"


def no_acl():
    return refused("POSIX ACLs", "setfacl", "-m", "u:65534:r", "{f}")


def no_acl_or_not_root():
    return no_acl() or (None if IS_ROOT else "reading as another user needs root")


def no_acl_or_nobody():
    return no_acl() or harness.another_user()


# ---- looking at the files ----------------------------------------------------------------

def inode_flags(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, bytes(8))[:4])[0]
    finally:
        os.close(fd)


def extent_size(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        xflags, extsize = struct.unpack("II", fcntl.ioctl(fd, FS_IOC_FSGETXATTR, bytes(28))[:8])
    finally:
        os.close(fd)
    return extsize if xflags & 0x800 else 0  # FS_XFLAG_EXTSIZE


def readable_by(uid, path):
    """True when the user `uid` (in its own group only) can open the file for reading."""
    dfd = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
    pid = os.fork()
    if pid == 0:
        code = 2
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            os.close(os.open(os.path.basename(path), os.O_RDONLY, dir_fd=dfd))
            code = 0
        except PermissionError:
            code = 1
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    os.close(dfd)
    code = os.waitstatus_to_exitcode(status)
    assert code in (0, 1), f"the look at {path} as user {uid} broke"
    return code == 0


def acl_of(path):
    r = subprocess.run(["getfacl", "-cpn", path], capture_output=True, check=True)
    return set(r.stdout.decode().split())


def check_all(*checks):
    def check(ctx, result):
        for c in checks:
            c(ctx, result)
    return check


# ---- A. never wider than the source --------------------------------------------------------

def deny_nobody(ctx):
    subprocess.run(["setfacl", "-m", "u:65534:---", ctx.path("a")], check=True)
    ctx.acl = os.getxattr(ctx.path("a"), "system.posix_acl_access")


def nobody_cannot_read(*rels):
    def check(ctx, _result):
        for rel in rels:
            assert not readable_by(NOBODY, ctx.path(rel)), f"nobody can read {rel}"
            got = os.getxattr(ctx.path(rel), "system.posix_acl_access")
            assert got == ctx.acl, f"{rel} does not carry the source's ACL"
    return check


def nobodys_with_group_root(acl):
    """The case's directories are nobody's; the source is nobody's with the group root,
    which nobody is not in."""
    def setup(ctx):
        for dirpath, dirs, _names in os.walk(ctx.d):
            for d in [dirpath] + [os.path.join(dirpath, n) for n in dirs]:
                os.chown(d, NOBODY, NOBODY)
        os.chown(ctx.path("a"), NOBODY, 0)
        os.chmod(ctx.path("a"), 0o640)
        if acl:
            subprocess.run(["setfacl", "-m", f"u:{DAEMON}:r", ctx.path("a")], check=True)
    return setup


def no_group_access(rels, acl):
    def check(ctx, _result):
        for rel in rels:
            st = os.stat(ctx.path(rel))
            assert st.st_gid == NOBODY, f"{rel} is in group {st.st_gid}"
            assert st.st_mode & 0o7777 == 0o600, f"{rel} has mode {oct(st.st_mode & 0o7777)}"
            if acl:
                entries = acl_of(ctx.path(rel))
                assert {f"user:{DAEMON}:r--", "mask::---"} <= entries, \
                    f"{rel} has the ACL {sorted(entries)}"
    return check


# ---- B. what a user set on the file ------------------------------------------------------

def data_of(size):
    return bytes(b if b not in b"ABCabc" else 0x2E for b in os.urandom(size)) + b"ABC"


def made_with(tool_args, data):
    """setup: the source made empty, given what only an empty file takes, then filled."""
    def setup(ctx):
        p = ctx.path("a")
        open(p, "wb").close()
        subprocess.run([a.replace("{f}", p) for a in tool_args], check=True)
        with open(p, "wb") as f:
            f.write(data)
        ctx.old = data
    return setup


def flags_kept(rel, want):
    def check(ctx, _result):
        got = inode_flags(ctx.path(rel))
        assert got & want == want, f"{rel} has the flags {got:#x}, expected {want:#x} among them"
    return check


def changed(rel):
    def check(ctx, _result):
        with open(ctx.path(rel), "rb") as f:
            assert f.read() == ctx.old[:-3] + b"xyz", f"{rel} does not hold the result"
    return check


def shares_nothing(rel):
    def check(ctx, _result):
        out = subprocess.run(["filefrag", "-v", ctx.path(rel)], capture_output=True,
                             check=True).stdout
        assert b"shared" not in out, f"{rel} shares blocks: a clone, not a copy"
    return check


def extent_size_kept(rel):
    def check(ctx, _result):
        assert extent_size(ctx.path(rel)) == MiB, f"{rel} lost its extent size hint"
    return check


# ---- B. holes ---------------------------------------------------------------------------

SPARSE = 256 * MiB
AT = 64 * MiB
PIECE = os.urandom(4096).replace(b"P", b".") + b"PATCHME!" + os.urandom(4096).replace(b"P", b".")


def sparse_source(ctx):
    with open(ctx.path("a"), "wb") as f:
        f.truncate(SPARSE)
        f.seek(AT)
        f.write(PIECE)


def holes_kept(rel, piece):
    """The file holds the piece at AT and zeros elsewhere, and takes at most 1 MiB."""
    def check(ctx, _result):
        p = ctx.path(rel)
        st = os.stat(p)
        size = SPARSE + len(piece) - len(PIECE)
        assert st.st_size == size, f"{rel} has {st.st_size} bytes, expected {size}"
        assert st.st_blocks * 512 <= MiB, \
            f"{rel} takes {st.st_blocks * 512 // 1024} KiB on the disk: its holes were filled"
        zeros = bytes(MiB)
        with open(p, "rb") as f:
            at = 0
            while at < size:
                n = min(MiB, size - at)
                if at <= AT < at + n:
                    want = bytearray(n)
                    want[AT - at:AT - at + len(piece)] = piece[:n - (AT - at)]
                else:
                    want = zeros[:n]
                assert f.read(n) == want, f"{rel} is wrong from {at:#x}"
                at += n
    return check


# ---- C. a result other than asked --------------------------------------------------------

@functools.lru_cache(maxsize=None)
def no_bindfs():
    """None when bindfs can mount here, else why not."""
    if harness.IS_WINDOWS:
        return "FUSE file systems"
    if not IS_ROOT:
        return "mounting bindfs needs root"
    missing = harness.missing_tool("bindfs", "umount")
    if missing:
        return missing
    with tempfile.TemporaryDirectory() as d:
        view = os.path.join(d, "view")
        os.mkdir(view)
        r = subprocess.run(["bindfs", d, view], capture_output=True)
        if r.returncode != 0:
            return "the machine refuses bindfs: " + r.stderr.decode(errors="replace").strip()
        subprocess.run(["umount", view], check=False)
    return None


def refusing(*refusals):
    """setup: the directory view shows real through bindfs, which refuses what is named
    (chmod, chown, chgrp) with EPERM, as a file system without owners or modes does."""
    def setup(ctx):
        subprocess.run(["bindfs"] + [f"--{r}-deny" for r in refusals]
                       + [ctx.path("real"), ctx.path("view")], check=True)
    return setup


def unmount_view(ctx):
    subprocess.run(["umount", ctx.path("view")], capture_output=True)


def kept_in(rel_dir, data):
    """The one work file kept in rel_dir holds `data`; it is removed."""
    def check(ctx, _result):
        kept = [n for n in os.listdir(ctx.path(rel_dir)) if re.fullmatch(r"TMP\d+\.\$\$\$", n)]
        assert len(kept) == 1, f"work files kept in {rel_dir}: {kept}"
        with open(os.path.join(ctx.path(rel_dir), kept[0]), "rb") as f:
            assert f.read() == data, "the kept work file does not hold the result"
        os.remove(os.path.join(ctx.path(rel_dir), kept[0]))
    return check


def mode_of(rel, want):
    def check(ctx, _result):
        got = os.stat(ctx.path(rel)).st_mode & 0o7777
        assert got == want, f"{rel} has mode {oct(got)}, expected {oct(want)}"
    return check


LINES = b"         hex address [0X0004]\r\nabc => xyz\nLast changes at the offset [0x4]\n"


def refused_result(what, args, refusals, out, owner):
    """A result the bindfs view refuses the owner, group or mode of, from a 0755 source of
    `owner`; its work file lies in the view's directory `out` ("": the source's own)."""
    where = (rb"{d}{sep}view" + (b"{sep}" + out.encode() if out else b"")
             + rb"{sep}TMP\d+\.\$\$\$")
    def setup(ctx):
        os.chown(ctx.path("real/a"), owner, owner)
        refusing(*refusals)(ctx)
    return Case(f"found: {what}; now the system's report names it and the result is kept",
                ["-s{d}{sep}view{sep}a"] + args + CHANGE, files={"real/a": OLD},
                dirs=["view", "real/out"], modes={"real/a": 0o755}, umask=0o022, setup=setup,
                cleanup=unmount_view, status=1,
                stdout=re.compile(re.escape(LINES) + rb" \* ERROR: result kept at " + where
                                  + rb"\n \* PROGRAMM TERMINATE\.\n"),
                stderr=re.compile(where + rb": {err:EPERM}\n"),
                after={"real/a": OLD, "real/out/a": None}, junk_ok=True,
                check=check_all(mode_of("real/a", 0o755), kept_in("real/" + out, NEW)),
                skip=no_bindfs)


SAME = PIECE.replace(b"PATCHME!", b"PATCHED!")
LONGER = PIECE.replace(b"PATCHME!", b"a longer value")
SPARSE_CHANGE = ["-m:text", "change:patchme!"]


CASES = [
    # A. Never wider than the source.
] + [
    Case(f"found: a source that denies user nobody through an ACL gave {what} that nobody "
         "can read", ["-s{d}{sep}a"] + args + CHANGE, files={"a": OLD}, dirs=["out"],
         modes={"a": 0o644}, setup=deny_nobody, stdout=None, after={rel: NEW if rel != "a.BAK"
                                                                     else OLD},
         check=nobody_cannot_read(rel), skip=no_acl_or_not_root)
    for what, args, rel in [("a NAME.BAK", ["backup"], "a.BAK"),
                            ("an out/ result", ["-d{d}{sep}out"], "out/a")]
] + [
    Case(f"found: as nobody, {what}", ["-s{d}{sep}a"] + args + CHANGE, files={"a": OLD},
         dirs=["out"], setup=nobodys_with_group_root(acl), as_user=NOBODY, stdout=None,
         check=no_group_access(rels, acl), skip=no_acl_or_nobody if acl else None)
    for what, args, rels, acl in [
        ("a 0640 source whose group is root gave a result and backup in group nogroup with "
         "the group read bit", ["backup"], ["a", "a.BAK"], False),
        ("a 0640 source whose group is root gave an out/ result in group nogroup with the "
         "group read bit", ["-d{d}{sep}out"], ["out/a"], False),
        ("an ACL copied to a result and backup in group nogroup kept its mask, and its named "
         "entries their access", ["backup"], ["a", "a.BAK"], True)]
] + [
    # B. What a user set on the file stays.
    Case("found: a change dropped the nodump and noatime flags that chattr set on the source",
         ["-s{d}{sep}a"] + CHANGE, setup=made_with(["chattr", "+dA", "{f}"], data_of(300_000)),
         stdout=None, check=check_all(changed("a"), flags_kept("a", NODUMP | NOATIME)),
         skip=lambda: refused("chattr +d +A (ext4, XFS and btrfs have)", "chattr", "+dA", "{f}")),
    Case("found: a change dropped the source's XFS extent size hint",
         ["-s{d}{sep}a"] + CHANGE,
         setup=made_with(["xfs_io", "-c", "extsize 1m", "{f}"], data_of(300_000)),
         stdout=None, check=check_all(changed("a"), extent_size_kept("a")),
         skip=lambda: refused("extent size hint (XFS has)", "xfs_io", "-c", "extsize 1m", "{f}")),
    Case("found: a nocow source was cloned, and its result and backup lost nocow",
         ["-s{d}{sep}a", "backup"] + CHANGE,
         setup=made_with(["chattr", "+C", "{f}"], data_of(300_000)), stdout=None,
         check=check_all(changed("a"), flags_kept("a", NOCOW), flags_kept("a.BAK", NOCOW),
                         shares_nothing("a")),
         skip=lambda: (refused("nocow (btrfs has)", "chattr", "+C", "{f}")
                       or harness.missing_tool("filefrag"))),
] + [
    Case(f"found: a change of a sparse file filled its holes: {what}",
         ["-s{d}{sep}a"] + args + SPARSE_CHANGE, dirs=["out"], env=env, setup=sparse_source,
         stdout=None, check=check_all(*[holes_kept(rel, piece) for rel, piece in kept]),
         skip=posix("holes as POSIX file systems keep them"))
    for what, args, env, kept in [
        ("the same length in place, with the backup", ["backup", "to:PATCHED!"], {},
         [("a", SAME), ("a.BAK", PIECE)]),
        ("the same length, copied where blocks could be shared", ["backup", "to:PATCHED!"],
         {"NIBLO_NO_CLONE": "1"}, [("a", SAME), ("a.BAK", PIECE)]),
        ("another length in place", ["to:a longer value"], {}, [("a", LONGER)]),
        ("a result in an output directory", ["-d{d}{sep}out", "to:PATCHED!"], {},
         [("out/a", SAME), ("a", PIECE)]),
    ]
] + [
    # C. A result other than asked is said, and kept; the source stays as it was.
    refused_result("a result that could not take its 0755 source's mode replaced it as 0600, "
                   "status 0, nothing said", [], ["chmod"], "", 0),
    refused_result("a result in an output directory that could not take the mode a copy gets "
                   "was placed as 0600, nothing said", ["-d{d}{sep}view{sep}out"], ["chmod"],
                   "out", 0),
    refused_result("a result that could not take its source's owner replaced it as root's, "
                   "nothing said", [], ["chown", "chgrp"], "", NOBODY),
    refused_result("a result in an output directory that could not take its source's group "
                   "was placed in root's, nothing said", ["-d{d}{sep}view{sep}out"],
                   ["chgrp"], "out", NOBODY),
    Case("a refused chmod or chown of what the result has already is no failure",
         ["-s{d}{sep}view{sep}a"] + CHANGE, files={"real/a": OLD}, dirs=["view"],
         modes={"real/a": 0o600}, setup=refusing("chmod", "chown", "chgrp"),
         cleanup=unmount_view, stdout=LINES + b"Result was saved at {d}{sep}view{sep}a\n",
         after={"real/a": NEW}, check=mode_of("real/a", 0o600), skip=no_bindfs),
]
