"""Nothing lost, nothing exploitable: what a careless user and a hostile one may do to a
run, and what the program does instead. Each case names the fault that was found.

- no input's mode is ever changed, not even through a link swapped in during the run;
- nothing is written through a link planted at NAME.BAK or at a work file's name;
- the program's own files are its owner's only; a result in the output directory gets the
  mode cp gives a copy;
- a signal removes an unplaced work file; a closed pipe does not stop a change;
- the access ACL and extended attributes stay with a changed file;
- a rename refused across mounts falls back to writing over the source;
- a source changed or swapped during the run is not replaced: the later of two runs fails;
  one cut while it is read is named as changed, and what was read of it is never kept;
- a FIFO, a device or a socket is never opened;
- a run that would write and meets an argument it does not understand writes nothing.

The attacks need a second user, so they plant files owned by nobody (65534) when the
table runs as root; run as nobody itself, the cases whose victim must be another user's
file are skipped. Mounting needs root as well."""
import functools
import os
import random
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import time

import harness
from harness import Case, in_the_walk, posix_only, stale_checksum_image

TERM = b" * PROGRAMM TERMINATE.\n"
NOBODY = 65534
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
OLD = b"old ABC old"
NEW = b"old xyz old"
CHANGE = ["-m:text", "change:abc", "to:xyz"]
LINES = b"         hex address [0X0004]\r\nabc => xyz\nLast changes at the offset [0x4]\n"

# Large enough that the listing outgrows the pipe and the program's buffers: the run then
# waits in the middle of its walk until the pipe is read (harness.in_the_walk).
BIG_OLD = (b"." * 61 + b"ABC") * (1 << 15)  # 2 MiB, 32768 matches
BIG_NEW = BIG_OLD.replace(b"ABC", b"xyz")
BIG_FIND = b"ab" * (1 << 20)  # 2 MiB, a million listing lines


def saved(path):
    return LINES + b"Result was saved at " + path + b"\n"


def mode(ctx, rel):
    return stat.S_IMODE(os.lstat(ctx.path(rel)).st_mode)


# ---- what a case needs ------------------------------------------------------------------

def posix(reason):
    """skip= hook of a case that only POSIX can run; the reason says what it needs."""
    return lambda: reason if harness.IS_WINDOWS else None


LINKS = posix("symbolic links that the program sees as links")
SIGNALS = posix("POSIX signals")
SPECIAL = posix("FIFOs, sockets and POSIX devices")
PIPES = posix("SIGPIPE and a pipe closed under the program")


def posix_and_root():
    return LINKS() or (None if IS_ROOT else "planting another user's file needs root")


@functools.lru_cache(maxsize=None)
def mount_refused():
    """None when this machine lets the tests mount a tmpfs and bind mounts, else why not."""
    if harness.IS_WINDOWS:
        return "mounts are a POSIX test"
    if not IS_ROOT:
        return "mounting needs root"
    missing = harness.missing_tool("mount", "umount")
    if missing:
        return missing
    probe = tempfile.mkdtemp(prefix="niblo-mount-")
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe],
                           capture_output=True)
        if r.returncode != 0:
            return "the machine refuses to mount: " + r.stderr.decode(errors="replace").strip()
        subprocess.run(["umount", probe], check=False)
        return None
    finally:
        os.rmdir(probe)


@functools.lru_cache(maxsize=None)
def no_acl():
    if harness.IS_WINDOWS:
        return "POSIX ACLs"
    for tool, package in (("setfacl", "acl"), ("getfacl", "acl"), ("setfattr", "attr")):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (Debian package {package})"
    with tempfile.NamedTemporaryFile() as f:
        try:
            os.setxattr(f.name, "user.niblo", b"x")
        except OSError as e:
            return f"no user extended attributes on the temporary file system: {e}"
        r = subprocess.run(["setfacl", "-m", "u:65534:r", f.name], capture_output=True)
        if r.returncode != 0:
            return "no POSIX ACLs on the temporary file system"
    return None


@functools.lru_cache(maxsize=None)
def no_immutable():
    if harness.IS_WINDOWS:
        return "POSIX attributes"
    if not IS_ROOT:
        return "the immutable attribute needs root"
    missing = harness.missing_tool("chattr")
    if missing:
        return missing
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run(["chattr", "+i", d], capture_output=True)
        if r.returncode != 0:
            return "the file system has no immutable attribute"
        subprocess.run(["chattr", "-i", d], check=False)
    return None


FULL = 100_000  # "old ABC old" this many times: 1.1 MB, more than a 1 MiB tmpfs holds


def empty_dir(rel):
    def check(ctx, _result):
        left = os.listdir(ctx.path(rel))
        assert not left, f"left in {rel}: {left}"
    return check


def mounts_and_immutable():
    return mount_refused() or no_immutable()


def set_up(*steps):
    def setup(ctx):
        for s in steps:
            s(ctx)
    return setup


def check_all(*checks):
    def check(ctx, result):
        for c in checks:
            c(ctx, result)
    return check


def give_to_nobody(*rels):
    """The files belong to another user, where the table runs as root."""
    def step(ctx):
        if IS_ROOT:
            for rel in rels:
                os.lchown(ctx.path(rel), NOBODY, NOBODY)
    return step


def sticky(rel):
    """A directory everyone may write, with the sticky bit, like /tmp."""
    def step(ctx):
        os.makedirs(ctx.path(rel), exist_ok=True)
        os.chmod(ctx.path(rel), 0o1777)
    return step


def link(rel, target):
    return lambda ctx: os.symlink(ctx.fill(target), ctx.path(rel))


def untouched(rel, data, want_mode=None):
    def check(ctx, _result):
        p = ctx.path(rel)
        assert os.path.isfile(p) and not os.path.islink(p), f"{rel} is gone or not a file"
        with open(p, "rb") as f:
            assert f.read() == data, f"{rel} was written"
        if want_mode is not None:
            assert mode(ctx, rel) == want_mode, f"{rel} has mode {oct(mode(ctx, rel))}"
    return check


def absent(rel):
    def check(ctx, _result):
        assert not os.path.lexists(ctx.path(rel)), f"{rel} was made"
    return check


def a_file_holding(rel, data):
    def check(ctx, _result):
        p = ctx.path(rel)
        assert not os.path.islink(p), f"{rel} is still a link"
        with open(p, "rb") as f:
            assert f.read() == data, f"{rel} does not hold what was expected"
    return check


def still_a_link(rel):
    def check(ctx, _result):
        assert os.path.islink(ctx.path(rel)), f"{rel} was replaced or removed"
    return check


def modes(**want):
    def check(ctx, _result):
        for rel, m in want.items():
            rel = rel.replace("__", "/")
            assert mode(ctx, rel) == m, f"{rel} has mode {oct(mode(ctx, rel))}, expected {oct(m)}"
    return check


def seen(key, want):
    """What the `during` hook saw while the program ran."""
    def check(ctx, _result):
        got = getattr(ctx, "seen", {}).get(key)
        assert got == want, f"during the run {key} was {got!r}, expected {want!r}"
    return check


def assert_empty(ctx, rel):
    left = os.listdir(ctx.path(rel))
    assert not left, f"{rel} holds {left}"


def note(ctx, key, value):
    if not hasattr(ctx, "seen"):
        ctx.seen = {}
    ctx.seen[key] = value


def kept_result(ctx, rel_dir, data):
    kept = [n for n in os.listdir(ctx.path(rel_dir)) if re.fullmatch(r"TMP\d+\.\$\$\$", n)]
    assert len(kept) == 1, f"work files kept in {rel_dir}: {kept}"
    with open(os.path.join(ctx.path(rel_dir), kept[0]), "rb") as f:
        assert f.read() == data, "the kept work file does not hold the result"
    os.remove(os.path.join(ctx.path(rel_dir), kept[0]))


def kept_in_tmp(data):
    """The kept result named by the run's message (a line, or an error object's text) lies
    in /tmp; it is removed."""
    def check(_ctx, result):
        m = re.search(rb"result kept at (/tmp/TMP\d+\.\$\$\$)(\n|\")", result.stdout)
        assert m, "no kept result named"
        path = m.group(1).decode()
        with open(path, "rb") as f:
            kept = f.read()
        os.remove(path)
        assert kept == data, "the kept work file does not hold the result"
    return check


def result_kept_in(rel_dir, data):
    return lambda ctx, _result: kept_result(ctx, rel_dir, data)


def kept_at(rel_dir):
    """The lines of a result that was not placed, its work file in rel_dir."""
    where = "{d}" if not rel_dir else "{d}{sep}" + rel_dir.replace("/", "{sep}")
    return (rb" \* ERROR: result kept at " + where.encode() + rb"{sep}TMP\d+\.\$\$\$\n"
            + re.escape(TERM))


# ---- 1. a find run on a read-only source, swapped during the run for a link -------------

def swap_for_link(ctx, proc):
    early = in_the_walk(proc)
    note(ctx, "mode", mode(ctx, "pub/a"))
    os.remove(ctx.path("pub/a"))
    os.symlink(ctx.path("private"), ctx.path("pub/a"))
    return early


def source_mode_during(ctx, proc):
    early = in_the_walk(proc)
    note(ctx, "mode", mode(ctx, "a"))
    return early


# ---- 5. the work file while it exists ----------------------------------------------------

def work_file_modes(ctx, proc):
    early = in_the_walk(proc)
    names = [n for n in os.listdir(ctx.d) if re.fullmatch(r"TMP\d+\.\$\$\$", n)]
    note(ctx, "work", [oct(mode(ctx, n)) for n in names])
    return early


# ---- 6. signals and a closed pipe ---------------------------------------------------------

def signal_in_the_walk(sig):
    def during(ctx, proc):
        early = in_the_walk(proc)
        proc.send_signal(sig)
        return early
    return during


def close_the_pipe(_ctx, proc):
    proc.stdout.close()


# Every signal whose default action ends the process and that a program may catch, SIGPIPE
# and SIGXFSZ aside (ignored); those this system lacks are left out.
ENDING_SIGNALS = [(name, getattr(signal, name)) for name in (
    "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGXCPU",
    "SIGVTALRM", "SIGPROF", "SIGIO", "SIGSTKFLT", "SIGPWR", "SIGRTMIN", "SIGRTMAX")
    if hasattr(signal, name)]


@functools.lru_cache(maxsize=None)
def no_injection():
    """None when strace can run the program here and send it a signal at a chosen call."""
    if harness.IS_WINDOWS:
        return "POSIX signals sent by strace"
    missing = harness.missing_tool("strace")
    if missing:
        return missing
    r = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "inject=getpid:retval=1",
                        "true"], capture_output=True)
    if r.returncode != 0:
        return "strace cannot trace here: " + r.stderr.decode(errors="replace").strip()
    return None


def signal_at_creation(path, sig):
    """Runs the program under strace, which sends it `sig` as it creates `path`: the file
    exists and the signal comes the moment the call returns."""
    return ["strace", "-f", "-o", "/dev/null", "-P", path,
            "-e", f"inject=openat:signal={int(sig)}:when=1"]


# ---- 7. ACL and extended attributes ---------------------------------------------------------

def acl_and_xattr(rel):
    def step(ctx):
        subprocess.run(["setfacl", "-m", "u:65534:r,g::r,m::rw", ctx.path(rel)], check=True)
        subprocess.run(["setfattr", "-n", "user.origin", "-v", "kept", ctx.path(rel)], check=True)
        ctx.acl = os.getxattr(ctx.path(rel), "system.posix_acl_access")
    return step


def xattr(path, name):
    try:
        return os.getxattr(path, name)
    except OSError:
        return None


def acl_and_xattr_kept(rel):
    def check(ctx, _result):
        assert xattr(ctx.path(rel), "system.posix_acl_access") == ctx.acl, "ACL lost"
        assert xattr(ctx.path(rel), "user.origin") == b"kept", "user attribute lost"
        acl = subprocess.run(["getfacl", "-cpn", ctx.path(rel)], capture_output=True).stdout
        assert b"user:65534:r--" in acl, f"getfacl shows {acl!r}"
    return check


def default_acl(rel):
    return lambda ctx: subprocess.run(["setfacl", "-d", "-m", "u:65534:rw", ctx.path(rel)],
                                      check=True)


def no_acl_on(rel):
    def check(ctx, _result):
        assert xattr(ctx.path(rel), "system.posix_acl_access") is None, \
            f"{rel} took an ACL its source did not have"
    return check


# ---- 9. mounts ------------------------------------------------------------------------------

def bind(src, dst, *options):
    def step(ctx):
        subprocess.run(["mount", "--bind", ctx.path(src), ctx.path(dst)], check=True)
        if options:
            subprocess.run(["mount", "-o", "remount,bind," + ",".join(options), ctx.path(dst)],
                           check=True)
    return step


def tmpfs(rel, size):
    return lambda ctx: subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs",
                                       ctx.path(rel)], check=True)


def immutable(rel):
    return lambda ctx: subprocess.run(["chattr", "+i", ctx.path(rel)], check=True)


def undo(*steps):
    """Cleanup: umount a mount point, or clear the immutable attribute (prefix "i:")."""
    def cleanup(ctx):
        for s in steps:
            if s.startswith("i:"):
                subprocess.run(["chattr", "-i", ctx.path(s[2:])], capture_output=True)
            else:
                subprocess.run(["umount", ctx.path(s)], capture_output=True)
    return cleanup


# ---- 10. a source that changes during the run -----------------------------------------------

def swap_source(ctx, proc):
    early = in_the_walk(proc)
    with open(ctx.path("new"), "wb") as f:
        f.write(b"someone else's file")
    os.rename(ctx.path("new"), ctx.path("a"))
    return early


def append_line(ctx, proc):
    early = in_the_walk(proc)
    with open(ctx.path("a"), "ab") as f:
        f.write(b"\na line appended meanwhile\n")
    return early


def pe_listing(size_pairs):
    """A PE32 image whose bytes are "ab" over and over (a long find listing), with a stale
    checksum; the header fields sit where no listing needs them."""
    data = bytearray(b"ab" * size_pairs)
    data[0:2] = b"MZ"
    data[0x3C:0x40] = (0x80).to_bytes(4, "little")
    data[0x80:0x84] = b"PE\0\0"
    data[0x80 + 20:0x80 + 22] = (0xE0).to_bytes(2, "little")
    data[0x80 + 24:0x80 + 26] = (0x10B).to_bytes(2, "little")
    data[0x80 + 88:0x80 + 92] = b"\xef\xbe\xad\xde"
    return bytes(data)


BIG_PE = pe_listing(1 << 20)
VICTIM_PE = pe_listing(2048)


def swap_pe_for_link(ctx, proc):
    early = in_the_walk(proc)
    os.remove(ctx.path("pub/app.exe"))
    os.symlink(ctx.path("victim.exe"), ctx.path("pub/app.exe"))
    return early


def second_run(ctx, proc):
    early = in_the_walk(proc)
    ctx.second = subprocess.run([ctx.exe, "-s" + ctx.path("a"), "-m:text", "change:abc",
                                 "to:QQQ"], capture_output=True, stdin=subprocess.DEVNULL,
                                cwd=ctx.d)
    return early


def first_run_won(ctx, _result):
    assert ctx.second.returncode == 0, \
        f"the first run to finish failed: {ctx.second.stdout[-200:]!r}"


# A source changed for real at a chosen read of it (tests/e2e/fault/read_fault.cpp), so
# that the change lands in the same step of the run every time.
FAULT_LIB = os.environ.get("NIBLO_READ_FAULT_LIB", "")
MiB = 1 << 20
CHANGED = b" * ERROR: source changed during the run\n"


def no_fault_lib():
    return None if FAULT_LIB and not harness.IS_WINDOWS else "no read-fault library in this build"


def changed_at_read(read, to):
    return {"LD_PRELOAD": FAULT_LIB, "NIBLO_CHANGE_AT_READ": f"a:{read}",
            "NIBLO_CHANGE_TO": str(to), "ASAN_OPTIONS": "verify_asan_link_order=0"}


# 3 MiB with an edit in the first page and one at 2.5 MiB. An apply reads the two pages of
# the edits (reads 0 and 1), then the file's first bytes (read 2: whether it is a signed
# image), then copies the file in blocks of 1 MiB (reads 3 to 5), or, where blocks are
# shared, clones it and reads the two pages again (reads 3 and 4).
_rng = random.Random(33)
SIZED = _rng.randbytes(3 * MiB)
FAR = 0x280000
SIZED_PATCH = b"100:%02X->%02X\n%X:%02X->%02X\n" % (SIZED[0x100], SIZED[0x100] ^ 0xFF, FAR,
                                                       SIZED[FAR], SIZED[FAR] ^ 0xFF)
SIZED_DONE = bytearray(SIZED)
SIZED_DONE[0x100] ^= 0xFF
SIZED_DONE[FAR] ^= 0xFF
SIZED_DONE = bytes(SIZED_DONE)
SIZED_EDITS = (b"         hex address [0X0100] %02x => %02x\n" % (SIZED[0x100], SIZED_DONE[0x100])
               + b"         hex address [0X280000] %02x => %02x\n" % (SIZED[FAR], SIZED_DONE[FAR])
               + b"\n2 bytes patched.\n")
# A change reads the source's first bytes (whether it is a signed image), then walks it
# 512 KiB at a time: its matches lie in the first block, read before the source is cut at
# the third read.
DOTS = bytearray(b"." * (3 * MiB))
DOTS[1000:1003] = DOTS[2000:2003] = b"ABC"
DOTS = bytes(DOTS)
DOTS_PROGRESS = b"         hex address [0X03E8]\r         hex address [0X07D0]\r"


def apply_changed(name, read, to, args=(), stdout=CHANGED + TERM, after=None, check=None):
    files = {"a": SIZED, "p": SIZED_PATCH}
    if to == "replace":
        files["a.new"] = b"someone else's file"
    return Case(name, ["-s{d}{sep}a", "apply:{d}{sep}p"] + list(args), files=files,
                dirs=["out"], env=changed_at_read(read, to), stdout=stdout, status=1,
                after=after, junk_ok=check is not None, check=check, skip=no_fault_lib)


# ---- 11. what is not a regular file -----------------------------------------------------------

def fifo(rel):
    return lambda ctx: os.mkfifo(ctx.path(rel))


def fifo_writer(rel):
    def step(ctx):
        # The writer waits in its open until a reader comes: a run that opened the FIFO
        # would take its data.
        ctx.writer = subprocess.Popen(["sh", "-c", f"printf 'their data' > '{ctx.path(rel)}'"])
        time.sleep(0.2)
    return step


def writer_data_kept(rel):
    def check(ctx, _result):
        fd = os.open(ctx.path(rel), os.O_RDONLY)
        try:
            data = b""
            while True:
                chunk = os.read(fd, 64)
                if not chunk:
                    break
                data += chunk
        finally:
            os.close(fd)
        ctx.writer.wait(timeout=10)
        assert data == b"their data", f"the writer's data was taken: {data!r}"
    return check


def stop_writer(ctx):
    w = getattr(ctx, "writer", None)
    if w and w.poll() is None:
        w.kill()
        w.wait()


def unix_socket(rel):
    def step(ctx):
        ctx.sock = socket.socket(socket.AF_UNIX)
        ctx.sock.bind(ctx.path(rel))
    return step




def not_regular(path):
    return b" * Input file specified, was not correct: " + path + b": is not a regular file\n"


# ---- 12. a run that writes, and an argument it does not understand ----------------------

STOP = b" * Error: a run that writes stops at an argument it does not understand.\n" + TERM


def ignored(*args):
    return b"".join(b" * Note: argument '%s' was ignored.\n" % a.encode() for a in args)


def holds_only(*rels):
    """Nothing was made in the case's directory: it holds these paths and no other."""
    def check(ctx, _result):
        made = sorted(os.path.relpath(os.path.join(top, n), ctx.d).replace(os.sep, "/")
                      for top, dirs, names in os.walk(ctx.d) for n in dirs + names)
        assert made == sorted(rels), f"the directory holds {made}"
    return check


def stopped(name, args, files, named, dirs=()):
    """The notes, the stop, and every file as it was: no result, backup or patch made."""
    return Case(name, args, files=files, dirs=dirs, stdout=STOP, stderr=ignored(*named),
                status=1, after=files, check=holds_only(*files, *dirs))


APP = stale_checksum_image()



CASES = [
    # 1. A find run on a read-only file in a sticky directory, swapped for a link to a
    #    private file of the user who runs it: no mode is changed, neither of the file
    #    nor of what the link names.
    Case("found: a find run made a read-only source writable and gave a swapped-in link's "
         "target its mode", ["-s{d}{sep}pub{sep}a", "-m:text", "find:ab"],
         files={"pub/a": BIG_FIND, "private": b"secret"}, modes={"pub/a": 0o444, "private": 0o600},
         setup=set_up(sticky("pub"), give_to_nobody("pub/a")), during=swap_for_link,
         stdout=None, status=0,
         check=check_all(seen("mode", 0o444), untouched("private", b"secret", 0o600)),
         skip=posix_and_root),
    Case("no input's mode is changed: a read-only source of a change keeps its mode while "
         "the run reads it", ["-s{d}{sep}a"] + CHANGE, files={"a": BIG_OLD}, modes={"a": 0o444},
         during=source_mode_during,
         stdout=None, after={"a": BIG_NEW}, check=check_all(seen("mode", 0o444), modes(a=0o444))),

    # 2. Links planted at the backup's name and at the work file's names.
    Case("found: a dangling link at NAME.BAK was written through; now it is replaced",
         ["-s{d}{sep}pub{sep}a.bin", "backup"] + CHANGE, files={"pub/a.bin": OLD}, cwd="pub",
         setup=set_up(sticky("pub"), link("pub/a.BAK", "{d}/victim"), give_to_nobody("pub/a.BAK")),
         stdout=LINES + b"Backup copy was saved at {d}{sep}pub{sep}a.BAK\n"
         + b"Result was saved at {d}{sep}pub{sep}a.bin\n",
         after={"pub/a.bin": NEW},
         check=check_all(absent("victim"), a_file_holding("pub/a.BAK", OLD)),
         skip=LINKS),
    Case("a link at NAME.BAK to an existing file: that file is left alone",
         ["-s{d}{sep}pub{sep}a.bin", "backup"] + CHANGE, files={"pub/a.bin": OLD, "mine": b"mine"},
         cwd="pub", modes={"mine": 0o600},
         setup=set_up(sticky("pub"), link("pub/a.BAK", "{d}/mine"), give_to_nobody("pub/a.BAK")),
         stdout=LINES + b"Backup copy was saved at {d}{sep}pub{sep}a.BAK\n"
         + b"Result was saved at {d}{sep}pub{sep}a.bin\n",
         after={"pub/a.bin": NEW},
         check=check_all(untouched("mine", b"mine", 0o600), a_file_holding("pub/a.BAK", OLD)),
         skip=LINKS),
    Case("links planted at the work file's names are passed over, never followed",
         ["-s{d}{sep}pub{sep}a"] + CHANGE, files={"pub/a": OLD},
         setup=set_up(sticky("pub"),
                      *[link(f"pub/TMP{i}.$$$", f"{{d}}/victim{i}") for i in range(1, 6)],
                      give_to_nobody(*[f"pub/TMP{i}.$$$" for i in range(1, 6)])),
         stdout=saved(b"{d}{sep}pub{sep}a"), after={"pub/a": NEW}, junk_ok=True,
         check=check_all(*[absent(f"victim{i}") for i in range(1, 6)],
                         *[still_a_link(f"pub/TMP{i}.$$$") for i in range(1, 6)]),
         skip=LINKS),

    # 5. The program's own files and the mode of a result.
    Case("found: the work file beside a 0600 source was readable by others; now 0600 even "
         "under umask 000", ["-s{d}{sep}a"] + CHANGE, files={"a": BIG_OLD}, modes={"a": 0o600},
         umask=0, during=work_file_modes, stdout=None, after={"a": BIG_NEW},
         check=check_all(seen("work", ["0o600"]), modes(a=0o600)), skip=posix_only),
] + [
    Case(f"found: a -d result was 0644 or 0666; a {oct(src)} source under umask {oct(mask)} "
         f"gives {oct(want)}", ["-s{d}{sep}a", "-d{d}{sep}out"] + CHANGE, files={"a": OLD},
         dirs=["out"], modes={"a": src}, umask=mask, stdout=saved(b"{d}{sep}out{sep}a"),
         after={"a": OLD, "out/a": NEW}, check=modes(a=src, out__a=want))
    for src, mask, want in [(0o755, 0o022, 0o755), (0o600, 0o000, 0o600), (0o4755, 0o022, 0o755),
                            (0o2750, 0o027, 0o750), (0o640, 0o077, 0o600)]
] + [
    Case("a change keeps a set-user-ID source's whole mode in place",
         ["-s{d}{sep}a"] + CHANGE, files={"a": OLD}, modes={"a": 0o4755},
         stdout=saved(b"{d}{sep}a"), after={"a": NEW}, check=modes(a=0o4755)),

    # 6. Signals and a closed pipe.
] + [
    Case(f"found: {name} during a change left the work file; now it is removed",
         ["-s{d}{sep}a"] + CHANGE, files={"a": BIG_OLD}, modes={"a": 0o444},
         during=signal_in_the_walk(sig), stdout=None, status=-sig,
         after={"a": BIG_OLD}, check=modes(a=0o444), skip=SIGNALS)
    for name, sig in ENDING_SIGNALS
] + [
    Case(f"found: {name} as the -d probe was made left $test$.$x$; now it is removed",
         ["-s{d}{sep}a", "-d{d}{sep}out"] + CHANGE, files={"a": OLD}, dirs=["out"],
         wrapper=signal_at_creation("{d}/out/$test$.$x$", sig), stdout=b"", status=-sig,
         after={"a": OLD, "out/a": None}, check=empty_dir("out"), skip=no_injection)
    for name, sig in [("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM),
                      ("SIGUSR1", signal.SIGUSR1)]
] + [
    Case("found: a change over the file-size limit (ulimit -f) ended by SIGXFSZ, said nothing "
         "and left its work file; now the failed write is reported",
         ["-s{d}{sep}a"] + CHANGE, files={"a": OLD + b"." * (1 << 20)},
         env={"NIBLO_NO_CLONE": "1"}, file_size_limit=1 << 16,
         stdout=b"         hex address [0X0004]\r * ERROR:" + TERM,
         stderr=re.compile(rb"{d}{sep}TMP\d+\.\$\$\$: {err:EFBIG}\n"),
         status=1, after={"a": OLD + b"." * (1 << 20)}, skip=SIGNALS),
] + [
    Case("found: a closed pipe during a change left an empty work file; now the result is "
         "placed and the lost output named", ["-s{d}{sep}a"] + CHANGE, files={"a": BIG_OLD},
         during=close_the_pipe, stdout=None, status=1,
         stderr=b" * ERROR: standard output: Broken pipe; result was saved at {d}{sep}a\n",
         after={"a": BIG_NEW}, skip=PIPES),

    Case("a listing sent to a full device does not stop a change: placed, and said where",
         ["-s{d}{sep}a"] + CHANGE, files={"a": OLD}, stdout_to="/dev/full", stdout=None,
         status=1,
         stderr=b" * ERROR: standard output: {err:ENOSPC}; result was saved at {d}{sep}a\n",
         after={"a": NEW}, skip=posix("a full device is a Linux device file")),

    # 7. ACL and extended attributes.
    Case("found: the access ACL and user extended attributes were lost by a change",
         ["-s{d}{sep}a"] + CHANGE, files={"a": OLD}, modes={"a": 0o640},
         setup=acl_and_xattr("a"), stdout=saved(b"{d}{sep}a"), after={"a": NEW},
         check=acl_and_xattr_kept("a"), skip=no_acl),
    Case("a result beside the source does not take the directory's default ACL",
         ["-s{d}{sep}w{sep}a"] + CHANGE, files={"w/a": OLD}, modes={"w/a": 0o644},
         setup=set_up(lambda ctx: subprocess.run(["setfacl", "-b", ctx.path("w/a")], check=True),
                      default_acl("w")),
         stdout=saved(b"{d}{sep}w{sep}a"), after={"w/a": NEW},
         check=check_all(no_acl_on("w/a"), modes(w__a=0o644)), skip=no_acl),

    # 9. Bind mounts hide where a file lies.
    Case("found: a rename across a bind mount failed with EXDEV and the result was kept; now "
         "the source is written over", ["-s{d}{sep}view{sep}a"] + CHANGE,
         files={"real/a": OLD}, dirs=["view", "tmp"], modes={"real/a": 0o640},
         env={"TMPDIR": "{d}{sep}tmp"},
         setup=set_up(bind("real", "view"), immutable("real")), cleanup=undo("i:real", "view"),
         stdout=saved(b"{d}{sep}view{sep}a"), after={"real/a": NEW},
         stderr=re.compile(rb" \* Note: writing over {d}{sep}view{sep}a in place; the complete "
                           rb"result is kept at {d}{sep}tmp{sep}TMP\d+\.\$\$\$ until it ends\.\n"),
         check=modes(real__a=0o640), skip=mounts_and_immutable),
    # The work file waits where nobody else can swap it: a TMPDIR that others may write,
    # without the sticky bit, is passed over (here for /tmp, which has it).
    Case("found: a TMPDIR that anyone may write decided what was written over the source; "
         "now it is passed over", ["-s{d}{sep}view{sep}a"] + CHANGE,
         files={"real/a": OLD}, dirs=["view", "pub"], modes={"real/a": 0o640},
         env={"TMPDIR": "{d}{sep}pub"},
         setup=set_up(bind("real", "view"), immutable("real"),
                      lambda ctx: os.chmod(ctx.path("pub"), 0o777)),
         cleanup=undo("i:real", "view"),
         stdout=saved(b"{d}{sep}view{sep}a"), after={"real/a": NEW},
         stderr=re.compile(rb" \* Note: writing over {d}{sep}view{sep}a in place; the complete "
                           rb"result is kept at /tmp/TMP\d+\.\$\$\$ until it ends\.\n"),
         check=check_all(modes(real__a=0o640), lambda ctx, _r: assert_empty(ctx, "pub")),
         skip=mounts_and_immutable),
    Case("found: a read-only bind mount was reported as EXDEV and the result left beside the "
         "program; now the read-only file system is named and the result kept in TMPDIR",
         ["-s{d}{sep}view{sep}a"] + CHANGE, files={"real/a": OLD}, dirs=["view", "tmp"],
         env={"TMPDIR": "{d}{sep}tmp"}, setup=bind("real", "view", "ro"), cleanup=undo("view"),
         stdout=re.compile(re.escape(LINES) + kept_at("tmp")),
         stderr=b"{d}{sep}view{sep}a: {err:EROFS}\n", status=1, after={"real/a": OLD},
         junk_ok=True, check=result_kept_in("tmp", NEW), skip=mount_refused),

    Case("a result that cannot be placed is kept in /tmp without TMPDIR, never beside the "
         "program", ["-s{d}{sep}view{sep}a"] + CHANGE, files={"real/a": OLD}, dirs=["view"],
         env={"TMPDIR": None, "TMP": None, "TEMP": None, "RAMD": None},
         setup=bind("real", "view", "ro"), cleanup=undo("view"),
         stdout=re.compile(re.escape(LINES) + rb" \* ERROR: result kept at /tmp/TMP\d+\.\$\$\$\n"
                           + re.escape(TERM)),
         stderr=b"{d}{sep}view{sep}a: {err:EROFS}\n", status=1, after={"real/a": OLD},
         check=kept_in_tmp(NEW), skip=mount_refused),

    # 4. A backup that does not fit: nothing is changed.
    Case("found: a backup that did not fit was reported and the source replaced anyway, "
         "without the reason; now the run stops, and the system's report says why",
         ["-s{d}{sep}a.bin", "backup"] + CHANGE,
         files={"a.bin": OLD * FULL}, dirs=["small"], cwd="small",
         setup=tmpfs("small", "1m"), cleanup=undo("small"),
         stdout=b"".join(b"         hex address [0X%04X]\r" % (4 + 11 * i) for i in range(FULL))
         + b"\nabc => xyz\nLast changes at the offset [0x%X]\n" % (4 + 11 * (FULL - 1))
         + b"QuickCopy:Write error on destination file. - {d}{sep}small{sep}a.BAK\n" + TERM,
         stderr=b"{d}{sep}small{sep}a.BAK: {err:ENOSPC}\n",
         status=1, after={"a.bin": OLD * FULL}, check=empty_dir("small"), skip=mount_refused),

    # The checksum repair after a find opens the file once, and writes only into the file
    # the run opened.
    Case("found: a find run's checksum repair wrote into a file swapped in for a link; now "
         "it stops", ["-s{d}{sep}pub{sep}app.exe", "-m:text", "find:ab", "chksum"],
         files={"pub/app.exe": BIG_PE, "victim.exe": VICTIM_PE},
         setup=set_up(sticky("pub"), give_to_nobody("pub/app.exe")), during=swap_pe_for_link,
         stdout=re.compile(rb"(?s).*\n \* ERROR: source changed during the run\n"
                           + re.escape(TERM)),
         status=1, check=untouched("victim.exe", VICTIM_PE)),

    # 10. A source that changes during the run.
    Case("a source swapped during the run is not replaced", ["-s{d}{sep}a"] + CHANGE,
         files={"a": BIG_OLD}, during=swap_source,
         stdout=re.compile(rb"(?s).*\n \* ERROR: source changed during the run\n" + kept_at("")),
         status=1, after={"a": b"someone else's file"}, junk_ok=True,
         check=result_kept_in("", BIG_NEW)),
    Case("found: a line appended during a long change was lost; now the run fails loudly",
         ["-s{d}{sep}a"] + CHANGE, files={"a": BIG_OLD}, during=append_line,
         stdout=re.compile(rb"(?s).*\n \* ERROR: source changed during the run\n" + kept_at("")),
         status=1, after={"a": BIG_OLD + b"\na line appended meanwhile\n"}, junk_ok=True,
         check=result_kept_in("", BIG_NEW + b"\na line appended meanwhile\n")),
    Case("found: of two change runs on one file both succeeded and one update was lost; now "
         "the later one fails loudly", ["-s{d}{sep}a"] + CHANGE, files={"a": BIG_OLD},
         during=second_run,
         stdout=re.compile(rb"(?s).*\n \* ERROR: source changed during the run\n" + kept_at("")),
         status=1, after={"a": BIG_OLD.replace(b"ABC", b"QQQ")}, junk_ok=True,
         check=check_all(first_run_won, result_kept_in("", BIG_NEW)),
         skip=posix("a second run started beside the first, which wine would not time")),
    apply_changed("found: a source cut while an apply checked it was reported as an "
                  "input/output error that did not happen", 1, 3 * MiB // 2,
                  after={"a": SIZED[:3 * MiB // 2]}),
    apply_changed("found: a source cut while an apply copied it was kept as a result that "
                  "lacked its end", 3, 3 * MiB // 2, after={"a": SIZED[:3 * MiB // 2]}),
] + [
    # Grown before the work file is made, a clone holds the new end, and is cut back.
    apply_changed(f"found: a source grown while an apply {what} it was placed in the output "
                  "directory; now the whole result is kept", read, 4 * MiB, ["-d{d}{sep}out"],
                  stdout=re.compile(re.escape(SIZED_EDITS + CHANGED) + kept_at("out")),
                  after={"a": SIZED + bytes(MiB), "out/a": None},
                  check=result_kept_in("out", SIZED_DONE))
    for what, read in [("checked", 1), ("copied", 3)]
] + [
    apply_changed("found: a source replaced while an apply checked it was patched into the "
                  "output directory; now the whole result is kept", 1, "replace",
                  ["-d{d}{sep}out"],
                  stdout=re.compile(re.escape(SIZED_EDITS + CHANGED) + kept_at("out")),
                  after={"a": b"someone else's file", "a.new": None, "out/a": None},
                  check=result_kept_in("out", SIZED_DONE)),
] + [
    Case(f"found: a source cut during a change's walk {what}; now the run stops and keeps "
         "nothing", ["-s{d}{sep}a"] + args + CHANGE, files={"a": DOTS}, dirs=["out"],
         env=changed_at_read(2, 3 * MiB // 2), stdout=DOTS_PROGRESS + CHANGED + TERM, status=1,
         after={"a": DOTS[:3 * MiB // 2], "out/a": None}, skip=no_fault_lib)
    for what, args in [("was kept as a result that lacked its end", []),
                       ("was placed in the output directory without its end", ["-d{d}{sep}out"])]
] + [
    # 11. What is not a regular file is never opened.
    Case("found: a FIFO without a writer blocked the run in open", ["-s{d}{sep}fifo", "-m:text",
                                                                    "find:x"],
         setup=fifo("fifo"), stdout=TERM, stderr=not_regular(b"{d}{sep}fifo"), status=1, timeout=20,
         skip=SPECIAL),
    Case("found: a FIFO with a writer was read and called empty; now its data stays for a "
         "reader", ["-s{d}{sep}fifo", "-m:text", "change:x", "to:y"],
         setup=set_up(fifo("fifo"), fifo_writer("fifo")), cleanup=stop_writer, stdout=TERM,
         stderr=not_regular(b"{d}{sep}fifo"), status=1, timeout=20,
         check=writer_data_kept("fifo"),
         skip=SPECIAL),
    Case("a device is not a source", ["-s/dev/null", "-m:text", "find:x"], stdout=TERM,
         stderr=not_regular(b"/dev/null"), status=1, skip=SPECIAL),
    Case("a socket is not a source", ["-s{d}{sep}sock", "-m:text", "find:x"],
         setup=unix_socket("sock"), cleanup=lambda ctx: ctx.sock.close(), stdout=TERM,
         stderr=not_regular(b"{d}{sep}sock"), status=1, skip=SPECIAL),
    Case("a directory is not a source", ["-s{d}{sep}sub", "-m:text", "find:x"], dirs=["sub"],
         stdout=TERM,
         stderr=b" * Input file specified, was not correct: {d}{sep}sub: {err:EISDIR}\n",
         status=1),
]

CASES += [
    # 12. A run that would write stops at an argument it does not understand, before it
    #     opens a file; what it would have written is not what the user asked for.
    stopped("found: a misspelt --dry-run let a change write the file and its backup; now the "
            "run stops", ["-s{d}{sep}a", "--dryrun", "backup"] + CHANGE, {"a": OLD},
            ["--dryrun"]),
    stopped("found: backup:nah changed the file with no backup; now the run stops",
            ["-s{d}{sep}a", "backup:nah"] + CHANGE, {"a": OLD}, ["backup:nah"]),
    stopped("found: an empty -d wrote over the source in place; now the run stops",
            ["-s{d}{sep}a", "-d"] + CHANGE, {"a": OLD}, ["-d"]),
    stopped("a change stops at what it understood but passes over: --rva, and --wide in hex "
            "mode", ["-s{d}{sep}a", "--wide", "-m:hex", "change:414243", "to:78797a", "--rva"],
            {"a": OLD}, ["--wide", "--rva"]),
    stopped("the stop comes before the output directory is looked at",
            ["-s{d}{sep}a", "-d{d}{sep}missing", "bakup"] + CHANGE, {"a": OLD}, ["bakup"]),
    stopped("found: apply with a misspelt --dry-run wrote the file; apply stops at offset:, "
            "counter: and --wide, which it passes over",
            ["-s{d}{sep}a", "apply:{d}{sep}p", "--dryrun", "offset:1", "counter:1", "--wide"],
            {"a": b"xABC", "p": b"1:41->61\n"}, ["--dryrun", "offset:1", "counter:1", "--wide"]),
    stopped("found: a checksum-only run with -d repaired the source in place; now it stops at "
            "-d, counter:, --revert, --rva and --wide, which it passes over",
            ["-s{d}{sep}app.exe", "chksum", "-d{d}{sep}out", "counter:1", "--revert", "--rva",
             "--wide"], {"app.exe": APP}, ["-d{d}{sep}out", "counter:1", "--revert", "--rva",
                                          "--wide"], dirs=["out"]),
    stopped("found: a find run's checksum repair went on past a misspelt --dry-run; now it "
            "stops", ["-s{d}{sep}app.exe", "-m:hex", "find:4d5a", "chksum", "--dryrun"],
            {"app.exe": APP}, ["--dryrun"]),
    stopped("found: a count run that counted nothing repaired the checksum past a switch it "
            "does not know; now it stops",
            ["-s{d}{sep}app.exe", "-m:hex", "offset:ffff", "chksum:total", "-x"],
            {"app.exe": APP}, ["-x"]),
    stopped("found: patch:OUT with a misspelt --dry-run wrote the patch; now the run stops",
            ["-s{d}{sep}a", "-s{d}{sep}b", "patch:{d}{sep}p", "--dryrun"],
            {"a": OLD, "b": NEW}, ["--dryrun"]),
    stopped("patch:OUT stops at offset:, counter:, backup, -d, chksum, --wide and --revert, "
            "which it passes over", ["-s{d}{sep}a", "-s{d}{sep}b", "patch:{d}{sep}p", "offset:0",
                                     "counter:1", "backup", "-d{d}", "chksum", "--wide",
                                     "--revert"],
            {"a": OLD, "b": NEW}, ["offset:0", "counter:1", "backup", "-d{d}", "chksum", "--wide",
                                   "--revert"]),
]
