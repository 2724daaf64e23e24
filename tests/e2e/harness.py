"""The end-to-end harness: a case is arguments, input files, expected output, expected
status and the files expected afterwards.

Texts in args, stdout, stderr and the names of files may hold placeholders, filled in
per case with str.format-style names:
    {d}    the case's own directory (absolute, no trailing separator)
    {D}    the same in capitals: another name of that directory where names ignore case
    {sep}  the system's path separator
    {bin}  the directory that holds the program under test
    {err:NAME}  the system's description of an error, by its POSIX name (ERRORS below), so
           that one table serves every system whose texts differ
On Windows (NIBLO_E2E_WINDOWS set, or run_cases.py --wine) the program is niblo.exe
run under wine: {d} and {bin} become the Windows form of the same directories (Z:\\...),
{sep} is a backslash and {err:NAME} the system's own text for the Windows counterpart of
the error (WINDOWS_ERRORS). The harness itself keeps working on the host's paths.
Expected stdout/stderr are bytes (compared exactly after the placeholders are filled),
a compiled regular expression (bytes, must match the whole output), a callable taking the
output and returning True, or None (not checked).
"""
import fcntl
import os
import pty
import re
import resource
import shutil
import stat
import struct
import subprocess
import tempfile
import termios
import threading
import time

SEP = os.sep
IS_WINDOWS = False  # the Windows run sets this through NIBLO_E2E_WINDOWS
WINE = None         # the wine program that runs niblo.exe
WINTOOL = None      # tests/tools/wintool.cpp, built for Windows

if os.environ.get("NIBLO_E2E_WINDOWS"):
    IS_WINDOWS = True
    SEP = "\\"

# The system's descriptions of the errors the cases meet, as the system error report
# prints them after the path and ": ".
ERRORS = {
    "ENOENT": "No such file or directory",
    "EISDIR": "Is a directory",
    "EACCES": "Permission denied",
    "ENOSPC": "No space left on device",
    "EROFS": "Read-only file system",
    "EMPTY": "file is empty",
    "EIO": "Input/output error",
    "EPERM": "Operation not permitted",
    "ENOTDIR": "Not a directory",
    "ENAMETOOLONG": "File name too long",
    "EFBIG": "File too large",
    # A directory on the way that does not exist: POSIX says so as for a missing file.
    "ENOENT_DIR": "No such file or directory",
}

# The same errors on Windows: the Win32 code whose system text the program prints, or
# the program's own text where Windows has no error of its own.
WINDOWS_ERRORS = {
    "ENOENT": 2,     # ERROR_FILE_NOT_FOUND
    "ENOENT_DIR": 3,  # ERROR_PATH_NOT_FOUND
    "EISDIR": "is a directory",
    "EACCES": 5,     # ERROR_ACCESS_DENIED
    "ENOSPC": 112,   # ERROR_DISK_FULL
    "EROFS": 19,     # ERROR_WRITE_PROTECT
    "EMPTY": "file is empty",
    # Under wine the files are the host's: a host read that fails with EIO comes to the
    # program as a device that is not ready, and a file the host refuses to change (EPERM,
    # an immutable file) as access denied.
    "EIO": 21,       # ERROR_NOT_READY
    "EPERM": 5,      # ERROR_ACCESS_DENIED
    "ENOTDIR": 3,    # ERROR_PATH_NOT_FOUND: a file on the way is no directory
}

# Windows keeps last-write times in ticks of 100 ns: a time the host set in finer steps
# comes back cut to the tick once the program has set it on a file (a file it did not
# touch keeps the host's own time).
TIME_STEP_NS = 1


def stale_checksum_image():
    """A PE32 image of 1 KiB whose checksum is stale, so that a repair would write it."""
    data = bytearray(bytes(range(256)) * 4)
    data[0:2], data[0x80:0x84] = b"MZ", b"PE\0\0"
    for fmt, at, v in [("<i", 0x3C, 0x80), ("<H", 0x80 + 20, 0xE0), ("<H", 0x80 + 24, 0x10B),
                       ("<I", 0x80 + 88, 0xDEADBEEF)]:
        struct.pack_into(fmt, data, at, v)
    return bytes(data)


def same_time(got_ns, set_ns):
    """True when a last-write time read back is the time `set_ns` that was carried."""
    return got_ns in (set_ns, set_ns - set_ns % TIME_STEP_NS)


def use_windows(wine, wintool):
    """Switches the harness to the Windows run: niblo.exe under `wine`, helped by
    `wintool`. The error texts are asked of the system itself, so that they are the ones
    the program prints whatever the wine version or Windows language."""
    global IS_WINDOWS, SEP, WINE, WINTOOL, TIME_STEP_NS
    IS_WINDOWS = True
    SEP = "\\"
    TIME_STEP_NS = 100
    WINE = wine
    WINTOOL = wintool
    os.environ["NIBLO_E2E_WINDOWS"] = "1"
    os.environ.setdefault("WINEDEBUG", "-all")
    codes = {name: v for name, v in WINDOWS_ERRORS.items() if isinstance(v, int)}
    out = wintool_run(["errtext"] + [str(c) for c in codes.values()])
    texts = out.split(b"\0")
    for i, name in enumerate(codes):
        ERRORS[name] = texts[i].decode("latin-1").rstrip("\r\n ")
    for name, v in WINDOWS_ERRORS.items():
        if isinstance(v, str):
            ERRORS[name] = v


def windows_path(path):
    """The Windows form of a host path, as wine shows the host's root (drive Z:)."""
    return "Z:" + path.replace("/", "\\")


def posix_only():
    """skip= hook of a case that needs POSIX permission modes."""
    return "POSIX permission modes" if IS_WINDOWS else None


def posix_owners():
    """skip= hook of a case that needs a file's POSIX owner and group."""
    return "POSIX owners and groups" if IS_WINDOWS else None


def native_links():
    """skip= hook of a case that needs symbolic links the program sees as links: wine
    shows a host's symbolic link as the plain file it names."""
    return "wine shows a host's symbolic link as a plain file" if WINE else None


# The Debian package of each program a case may call, for the reason a case is skipped
# on a machine without it (scripts/install-deps.sh installs them all for the tests).
PACKAGES = {"mount": "mount", "umount": "mount", "chattr": "e2fsprogs", "lsattr": "e2fsprogs",
            "setfacl": "acl", "getfacl": "acl", "setfattr": "attr", "strace": "strace",
            "setpriv": "util-linux", "x86_64-w64-mingw32-gcc": "gcc-mingw-w64-x86-64-posix",
            "openssl": "openssl", "osslsigncode": "osslsigncode"}


def missing_tool(*tools):
    """None when every program is on the PATH, else the skip reason naming the first
    missing one and its package."""
    for tool in tools:
        if shutil.which(tool) is None:
            return f"{tool} is not installed (Debian package {PACKAGES.get(tool, tool)})"
    return None


def windows_only():
    """skip= hook of a case that needs Windows attribute words."""
    return None if IS_WINDOWS else "Windows attribute words"


# Environment variables that wine sets from its own registry whatever the host says; a
# case that sets or removes one runs the program through wintool, which sets them inside.
WINE_OWNED_ENV = {"TMP", "TEMP"}


def wintool_run(args, answers=True):
    """Standard output of the Windows test helper; a run that wine ends before the
    helper could answer is run once more, as the program's own runs are."""
    for _ in range(2):
        r = subprocess.run([WINE, WINTOOL] + args, stdout=subprocess.PIPE,
                           stdin=subprocess.DEVNULL)
        if r.returncode == 0 and (r.stdout or not answers):
            return r.stdout
    raise subprocess.CalledProcessError(r.returncode, [WINTOOL] + args, r.stdout)


def attribute_word(path):
    """The Windows attribute word of a host path."""
    return int(wintool_run(["attr", windows_path(path)]).strip(), 16)


def set_attribute_word(path, word):
    wintool_run(["attr", windows_path(path), hex(word)], answers=False)


JUNK = re.compile(r"^(TMP\d+\.\$\$\$|\$test\$\d*\.\$x\$)$")


class Case:
    def __init__(self, name, args, files=None, dirs=(), modes=None, env=None, cwd="",
                 stdout=b"", stderr=b"", status=0, after=None, check=None, setup=None,
                 junk_ok=False, timeout=120, skip=None, cleanup=None, stdout_to=None,
                 keys=None, during=None, umask=None, wrapper=None, file_size_limit=None,
                 as_user=None, json=True):
        self.name = name
        self.json = json              # False: not run again with --json (its check reads the text)
        self.as_user = as_user        # a user id the program runs as (setpriv; needs root)
        self.during = during          # callable(ctx, proc) -> bytes read from stdout, or None;
        #                               runs while the program runs (see Runner.run)
        self.umask = umask            # the umask the program starts with
        self.wrapper = wrapper        # a command put before the program's (placeholders
        #                               filled), such as strace injecting a signal; POSIX only
        self.file_size_limit = file_size_limit  # bytes, as `ulimit -f` sets it
        self.keys = keys              # bytes typed on a terminal the run gets (see on_terminal)
        self.stdout_to = stdout_to    # a path standard output is sent to instead of a pipe
        self.args = list(args)
        self.files = files or {}      # relative path -> bytes
        self.dirs = list(dirs)        # relative paths of directories to make
        self.modes = modes or {}      # relative path -> permission bits, set after writing
        self.env = env or {}          # extra environment; a value of None removes the name
        self.cwd = cwd                # relative working directory
        self.stdout = stdout
        self.stderr = stderr
        self.status = status
        self.after = after or {}      # relative path -> bytes, or None for "must not exist"
        self.check = check            # callable(ctx, result) -> None, raising AssertionError
        self.setup = setup            # callable(ctx) -> None, run after the files are made
        self.junk_ok = junk_ok        # leftover probe or work files are expected
        self.timeout = timeout
        self.skip = skip              # callable() -> reason text or None
        if self.modes and skip is None:
            self.skip = posix_only    # permission modes have no meaning on Windows
        self.cleanup = cleanup        # callable(ctx) -> None, run after the checks, always
        if as_user is not None and skip is None:
            self.skip = another_user


def another_user():
    """skip= hook of a case whose program runs as another user."""
    if IS_WINDOWS:
        return "POSIX users"
    if os.geteuid() != 0:
        return "running the program as another user needs root"
    path = os.path.abspath(tempfile.gettempdir())
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return f"{path} lets no other user pass, and the cases lie under it"
        if os.path.dirname(path) == path:
            break
        path = os.path.dirname(path)
    return missing_tool("setpriv")


class Context:
    """What a case's own setup and check functions get."""

    def __init__(self, root, bindir, exe=None):
        self.d = root
        self.bin = bindir
        self.exe = exe  # the program under test (host path)

    def path(self, rel):
        """The host path of a name relative to the case's directory."""
        return os.path.join(self.d, *rel.split("/")) if rel else self.d

    def local(self, rel):
        """The host path of a file name from a case table ({sep} taken as the host's)."""
        return self.path(rel.replace("{sep}", "/"))

    def fill(self, text, quote=lambda v: v):
        """The text with its placeholders filled; `quote` is applied to each value put in
        (re.escape for a regular expression, where a Windows path's backslashes and a
        system text's dot must stand for themselves)."""
        d, b = (windows_path(self.d), windows_path(self.bin)) if IS_WINDOWS else (self.d, self.bin)
        text = text.replace("{d}", quote(d)).replace("{D}", quote(d.upper()))
        text = text.replace("{sep}", quote(SEP)).replace("{bin}", quote(b))
        for name, desc in ERRORS.items():
            text = text.replace("{err:" + name + "}", quote(desc))
        return text

    def fill_bytes(self, data, quote=lambda v: v):
        return self.fill(data.decode("latin-1"), quote).encode("latin-1")


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr


def wine_ended_early(status, stdout, stderr):
    """True when wine may have ended a run before the program said anything: killed by a
    signal (wine ends a process it gives up on with SIGQUIT), or gone without a word."""
    return status < 0 or not (stdout or stderr)


def wine_lost_the_run(result, case):
    """True when wine may have ended the run where the case expects the program to say
    something or to end otherwise. A run retried for nothing costs a moment; a fault of
    the program fails the second run as it did the first."""
    if result.status < 0:
        return True
    if case.stdout_to or not wine_ended_early(result.status, result.stdout, result.stderr):
        return False
    return (case.status not in (None, result.status) or case.stdout not in (b"", None)
            or case.stderr not in (b"", None))


def junk_in(directory):
    found = []
    for dirpath, _dirs, names in os.walk(directory):
        for n in names:
            if JUNK.match(n):
                found.append(os.path.join(dirpath, n))
    return found


def json_rerun_skip(case):
    """Why a case is not run again with --json, or None. A report is checked as a whole,
    so a run that is killed, read in part or typed at, or whose standard output is a file
    the case fills (a full disk), is left to its text run."""
    if case.during is not None or case.keys is not None:
        return "its run is read or typed at while it runs"
    if case.stdout_to is not None:
        return "its standard output is a file of its own"
    if case.status is None or case.status < 0 or case.wrapper:
        return "its run is ended from outside"
    if case.json is False:
        return "its check reads the text"
    return None


class Runner:
    def __init__(self, niblo, json_mode=False):
        # json_mode: each case runs with --json, its report checked against the schema in
        # place of the text (json_report.py); its status and files as in the text run.
        self.json_mode = json_mode
        self.workroot = tempfile.mkdtemp(prefix="niblo-e2e-")
        self.bindir = os.path.join(self.workroot, "bin")
        os.mkdir(self.bindir)
        self.exe = os.path.join(self.bindir, os.path.basename(niblo))
        shutil.copy2(niblo, self.exe)
        self.count = 0

    def close(self):
        def writable(func, path, _exc):
            os.chmod(os.path.dirname(path), 0o755)
            os.chmod(path, 0o755)
            func(path)
        shutil.rmtree(self.workroot, onerror=writable)

    def command(self, args, env, wrapper=()):
        if not WINE:
            return list(wrapper) + [self.exe] + args
        wine_env = [k for k in env if k in WINE_OWNED_ENV]
        if not wine_env:
            return [WINE, self.exe] + args
        for k in wine_env:
            v = env.pop(k)
            env[("NIBLO_WINENV_" if v is not None else "NIBLO_WINENV_UNSET_") + k] = v or ""
        return [WINE, WINTOOL, "run", windows_path(self.exe)] + args

    def run(self, case, attempt=0):
        if case.skip is not None:
            reason = case.skip()
            if reason:
                return "skip", reason
        if self.json_mode and json_rerun_skip(case):
            return "skip", json_rerun_skip(case)
        self.count += 1
        root = os.path.join(self.workroot, f"case{self.count}")
        os.mkdir(root)
        ctx = Context(root, self.bindir, self.exe)
        for rel in case.dirs:
            os.makedirs(ctx.path(rel), exist_ok=True)
        for rel, data in case.files.items():
            p = ctx.local(rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        for rel, mode in case.modes.items():
            os.chmod(ctx.path(rel), mode)
        if case.setup:
            case.setup(ctx)

        env = dict(os.environ)
        env.pop("NO_COLOR", None)
        case_env = {k: (None if v is None else ctx.fill(v)) for k, v in case.env.items()}
        for k, v in case_env.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        args = [ctx.fill(a) for a in case.args]
        if self.json_mode:
            # Anywhere on the command line: before the first argument, or after the last.
            args = ["--json"] + args if self.count % 2 else args + ["--json"]
        command = self.command(args, case_env, [ctx.fill(a) for a in case.wrapper or ()])
        if case.as_user is not None:
            # The user reaches the program and the case's directory through the work root;
            # what it may do there the case's setup decides.
            os.chmod(self.workroot, 0o711)
            command = ["setpriv", f"--reuid={case.as_user}", f"--regid={case.as_user}",
                       "--clear-groups"] + command
        for k, v in case_env.items():
            if k.startswith("NIBLO_WINENV_"):
                env[k] = v
        sink = open(case.stdout_to, "wb") if case.stdout_to else None
        try:
            if case.during is not None:
                proc = run_during(command, case, ctx, env)
            elif case.keys is not None:
                proc = on_terminal(command, case.keys, cwd=ctx.path(case.cwd), env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=case.timeout)
            else:
                proc = subprocess.run(command,
                                      cwd=ctx.path(case.cwd), env=env, stdin=subprocess.DEVNULL,
                                      stdout=sink or subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=case.timeout, start_new_session=True,
                                      preexec_fn=process_setup(case))
        except subprocess.TimeoutExpired:
            if case.cleanup:
                case.cleanup(ctx)
            return "fail", f"  timed out after {case.timeout} s"
        finally:
            if sink:
                sink.close()
        result = Result(proc.returncode, proc.stdout or b"", proc.stderr)
        if WINE and attempt == 0 and wine_lost_the_run(result, case):
            # Wine now and then ends a program before it could say anything when other
            # wine programs start and end beside it: the case is set up afresh and run
            # again, once, and the log says so. A fault of the program shows again.
            if case.cleanup:
                case.cleanup(ctx)
            # What a program ended midway left beside itself is not the second run's.
            for j in junk_in(self.bindir):
                os.remove(j)
            print(f"note    {case.name}: wine ended the run (status {result.status}, "
                  "no output); run again")
            return self.run(case, attempt + 1)
        try:
            return self.judge(case, ctx, root, result, args)
        finally:
            if case.cleanup:
                case.cleanup(ctx)

    def judge(self, case, ctx, root, result, args):

        problems = []
        if case.status is not None and result.status != case.status:
            problems.append(f"  status {result.status}, expected {case.status}")
        if self.json_mode:
            import json_report
            if not json_report.asks_for_text(args):
                problems += ["  json: " + p for p in
                             json_report.problems(result.stdout, result.stderr, result.status)]
        else:
            for label, want, got in (("stdout", case.stdout, result.stdout),
                                     ("stderr", case.stderr, result.stderr)):
                problem = compare_output(ctx, want, got)
                if problem:
                    problems.append(f"  {label}: {problem}")
        for rel, want in case.after.items():
            p = ctx.local(rel)
            if want is None:
                if os.path.lexists(p):
                    problems.append(f"  {rel} exists, expected it gone")
            elif not os.path.exists(p):
                problems.append(f"  {rel} is missing")
            else:
                with open(p, "rb") as f:
                    data = f.read()
                if data != want:
                    problems.append(f"  {rel} holds {short(data)}, expected {short(want)}")
        if not case.junk_ok:
            junk = junk_in(root) + junk_in(self.bindir)
            if junk:
                problems.append(f"  left behind: {junk}")
                for j in junk:
                    os.remove(j)
        if case.check and not problems:
            try:
                case.check(ctx, result)
            except AssertionError as e:
                problems.append(f"  check: {e}")
        if problems:
            return "fail", "\n".join(problems)
        return "ok", ""


def process_setup(case):
    """What the program's process does before it starts: the case's umask and file-size
    limit, and no core file from a signal a case sends (SIGQUIT), which would land in the
    case's directory."""
    def setup():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if case.umask is not None:
            os.umask(case.umask)
        if case.file_size_limit is not None:
            limit = case.file_size_limit
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


def run_during(command, case, ctx, env):
    """Runs the program and, while it runs, the case's `during` hook, which may read part
    of its standard output (what it read is returned and counted as output), close it,
    signal the program or change its files. A program the hook ended with a signal has a
    negative status, as subprocess gives it."""
    proc = subprocess.Popen(command, cwd=ctx.path(case.cwd), env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, preexec_fn=process_setup(case))
    try:
        early = case.during(ctx, proc) or b""
        out, err = proc.communicate(timeout=case.timeout)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return subprocess.CompletedProcess(command, proc.returncode, early + (out or b""), err)


def in_the_walk(proc, settle=0.3):
    """Waits until the program is in the middle of its walk and holds there: it has
    written part of a listing larger than the pipe and its own buffers, and now waits for
    the pipe to be read. Returns what was read."""
    first = proc.stdout.read1(1 << 16)
    time.sleep(settle)
    return first


def on_terminal(command, keys=b"", timeout=None, **popen_args):
    """Runs command on a pseudo-terminal of 80 columns and 25 rows, its controlling
    terminal and standard input; `keys` are typed on it before the command starts, and
    what the command shows there is read and dropped. Its standard output and error are as
    popen_args say. Returns a CompletedProcess; raises TimeoutExpired (the command then
    killed) like subprocess.run. A Windows program run by wine this way gets a console."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
    if keys:
        os.write(master, keys)

    def drain():
        try:
            while os.read(master, 65536):
                pass
        except OSError:
            pass  # the terminal's last user closed it

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        with subprocess.Popen(command, stdin=slave, start_new_session=True,
                              preexec_fn=take_terminal, **popen_args) as proc:
            os.close(slave)
            slave = None
            try:
                out, err = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise
            return subprocess.CompletedProcess(command, proc.returncode, out, err)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
        reader.join(timeout=5)


def short(data, limit=200):
    r = repr(data)
    return r if len(r) <= limit else r[:limit] + "..."


def compare_output(ctx, want, got):
    if want is None:
        return None
    if callable(want) and not isinstance(want, (bytes, re.Pattern)):
        return None if want(got) else f"rejected {short(got)}"
    if isinstance(want, re.Pattern):
        pattern = want
        if isinstance(pattern.pattern, bytes):
            pattern = re.compile(ctx.fill_bytes(pattern.pattern, re.escape), pattern.flags)
        return None if pattern.fullmatch(got) else f"{short(got)} does not match {short(pattern.pattern)}"
    if isinstance(want, str):
        want = want.encode("latin-1")
    want = ctx.fill_bytes(want)
    if got != want:
        return f"got {short(got)}\n          expected {short(want)}"
    return None


def read_only(ctx, rel):
    """Makes a file read-only: its permission mode on POSIX, its attribute word on Windows."""
    if IS_WINDOWS:
        set_attribute_word(ctx.path(rel), attribute_word(ctx.path(rel)) | 0x1)
    else:
        os.chmod(ctx.path(rel), stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
