"""The end-to-end harness: a case is arguments, input files, expected output, expected
status and the files expected afterwards.

Texts in args, stdout, stderr and the names of files may hold placeholders, filled in
per case with str.format-style names:
    {d}    the case's own directory (absolute, no trailing separator)
    {sep}  the system's path separator
    {bin}  the directory that holds the program under test
    {err:NAME}  the system's description of an error, by its POSIX name (ERRORS below), so
           that one table serves every system whose texts differ
Expected stdout/stderr are bytes (compared exactly after the placeholders are filled),
a compiled regular expression (bytes, must match the whole output), a callable taking the
output and returning True, or None (not checked).
"""
import os
import re
import shutil
import stat
import subprocess
import tempfile

SEP = os.sep
IS_WINDOWS = False  # the Windows run sets this through NIBLO_E2E_WINDOWS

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
}

JUNK = re.compile(r"^(TMP\d+\.\$\$\$|\$test\$\d*\.\$x\$)$")


class Case:
    def __init__(self, name, args, files=None, dirs=(), modes=None, env=None, cwd="",
                 stdout=b"", stderr=b"", status=0, after=None, check=None, setup=None,
                 junk_ok=False, timeout=120, skip=None, cleanup=None):
        self.name = name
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
        self.cleanup = cleanup        # callable(ctx) -> None, run after the checks, always


class Context:
    """What a case's own setup and check functions get."""

    def __init__(self, root, bindir):
        self.d = root
        self.bin = bindir

    def path(self, rel):
        return os.path.join(self.d, *rel.split("/")) if rel else self.d

    def fill(self, text):
        text = text.replace("{d}", self.d).replace("{sep}", SEP).replace("{bin}", self.bin)
        for name, desc in ERRORS.items():
            text = text.replace("{err:" + name + "}", desc)
        return text

    def fill_bytes(self, data):
        return self.fill(data.decode("latin-1")).encode("latin-1")


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr


def junk_in(directory):
    found = []
    for dirpath, _dirs, names in os.walk(directory):
        for n in names:
            if JUNK.match(n):
                found.append(os.path.join(dirpath, n))
    return found


class Runner:
    def __init__(self, niblo):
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

    def command(self, args):
        return [self.exe] + args

    def run(self, case):
        if case.skip is not None:
            reason = case.skip()
            if reason:
                return "skip", reason
        self.count += 1
        root = os.path.join(self.workroot, f"case{self.count}")
        os.mkdir(root)
        ctx = Context(root, self.bindir)
        for rel in case.dirs:
            os.makedirs(ctx.path(rel), exist_ok=True)
        for rel, data in case.files.items():
            p = ctx.path(ctx.fill(rel))
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        for rel, mode in case.modes.items():
            os.chmod(ctx.path(rel), mode)
        if case.setup:
            case.setup(ctx)

        env = dict(os.environ)
        env.pop("NO_COLOR", None)
        for k, v in case.env.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = ctx.fill(v)
        try:
            proc = subprocess.run(self.command([ctx.fill(a) for a in case.args]),
                                  cwd=ctx.path(case.cwd), env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=case.timeout, start_new_session=True)
        except subprocess.TimeoutExpired:
            if case.cleanup:
                case.cleanup(ctx)
            return "fail", f"  timed out after {case.timeout} s"
        result = Result(proc.returncode, proc.stdout, proc.stderr)
        try:
            return self.judge(case, ctx, root, result)
        finally:
            if case.cleanup:
                case.cleanup(ctx)

    def judge(self, case, ctx, root, result):

        problems = []
        if case.status is not None and result.status != case.status:
            problems.append(f"  status {result.status}, expected {case.status}")
        for label, want, got in (("stdout", case.stdout, result.stdout),
                                 ("stderr", case.stderr, result.stderr)):
            problem = compare_output(ctx, want, got)
            if problem:
                problems.append(f"  {label}: {problem}")
        for rel, want in case.after.items():
            p = ctx.path(ctx.fill(rel))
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
            pattern = re.compile(ctx.fill_bytes(pattern.pattern), pattern.flags)
        return None if pattern.fullmatch(got) else f"{short(got)} does not match {short(pattern.pattern)}"
    if isinstance(want, str):
        want = want.encode("latin-1")
    want = ctx.fill_bytes(want)
    if got != want:
        return f"got {short(got)}\n          expected {short(want)}"
    return None


def read_only(ctx, rel):
    os.chmod(ctx.path(rel), stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)
