#!/usr/bin/env python3
"""Runs the same random command lines through two NIBLO binaries, an old build and a new
one, and reports every run in which they behave differently: the exit status, the bytes on
standard output and standard error, and what the run left in its directories (paths,
sizes, contents, mode bits, stray work and probe files).

    same_as.py OLD_BINARY NEW_BINARY [--runs N] [--seed S] [--keep] [--old-writes-past-notes]
               [--old-without-json]

Exit status: 0 when every run was identical, 1 when some differed (the first few are
shown, --show N of them), 2 on a usage error. --keep leaves the scratch directories under TMPDIR.

--old-writes-past-notes: the old binary is from before a run that writes stopped at an
argument it does not understand (and before -d and counter: were named in a checksum-only
run). A difference that this explains is counted apart, not as one: the new run added notes
naming arguments of the command line, then either stopped with that error having written
nothing, or did all the old run did.

--old-without-json: the old binary is from before --json; the one difference that explains
(--help's Additions name it in one line more) is counted apart too.
"""
import argparse
import collections
import hashlib
import os
import random
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

BLOCK = 64 * 1024  # the read block: needles are put across its edges now and then
WORDS = ["Hello", "hello", "HELLO", "NIBLO", "patch", "Tab", "tAB", "abc", "ABC", "a?c",
         "x", "Zz", "caf\xe9", "0123", "end.", "\t", "[]", "@`"]
NEEDLES = [b"\x74\x03", b"\xeb\x03", b"\xca\xfe", b"MZ", b"\x00\x00", b"Aa", b"Hello"]
NOISE = ["bakup", "-x", "chksum:tota", "", "counter:", "compare:x", "to", "backup:no",
         "backup:maybe", "-p", "--exactly", "-mhex", "offset", "COMPARE:0", "-d", "-s", "--dryrun"]
KINDS = ["find", "change", "count", "compare", "checksum", "apply", "patch", "error"]
STRAY = re.compile(r"(^|/)(TMP\d+\.\$\$\$|\$test\$\d*\.\$x\$)$")
# The help screen's first row carries the moment the binary was built (__DATE__ and
# __TIME__): two builds always differ there, so that stamp alone is blotted out.
BUILD_STAMP = re.compile(rb"\[ \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d \]")
WRITING_RUN_STOPS = (b" * Error: a run that writes stops at an argument it does not understand.\n"
                     b" * PROGRAMM TERMINATE.\n")
ARGUMENT_NOTE = re.compile(
    rb" \* Note: argument '.*' (?:was ignored|holds no digit; read as 0)\.\n")
IGNORED = re.compile(rb" \* Note: argument '(.*)' was ignored\.\n")
JSON_ADDITION = b" --json                report the run as JSON Lines, one object a line.\n"


def make_files(rng):
    """The files of one run by relative path, with their mode bits, and the directories."""
    text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 150))).encode("latin-1")
    rand = bytearray(rng.randbytes(rng.randint(1, 3000)))
    for needle, at in zip(rng.sample(NEEDLES, 3), rng.choices(range(len(rand)), k=3)):
        rand[at:at + len(needle)] = needle
    twin = bytearray(text)  # the text with a few bytes changed, for comparisons
    for _ in range(rng.randint(0, 6)):
        at = rng.randrange(len(twin))
        twin[at] = twin[at] ^ 0x20 if rng.random() < 0.5 else rng.randrange(256)
    files = {"text.txt": text, "rand.bin": bytes(rand), "empty": b"",
             "twin.txt": bytes(twin[:len(twin) - rng.randint(0, 3)]) + b"!" * rng.randint(0, 2),
             "sub/data.bin": bytes(rng.choice(b"aAbB.\x00") for _ in range(rng.randint(1, 400)))}
    if rng.random() < 0.35:  # a needle across the edge of a read block, at each cut
        big = bytearray(rng.randbytes(2 * BLOCK + rng.randint(0, 300)))
        needle = rng.choice(NEEDLES)
        for at in (BLOCK - rng.randint(0, len(needle)), 2 * BLOCK - rng.randint(0, len(needle))):
            big[at:at + len(needle)] = needle
        files["big.bin"] = bytes(big)
    if rng.random() < 0.7:  # a small PE32 image with a stale checksum for chksum to repair
        image = bytearray(rng.randbytes(rng.randint(600, 5000)))
        image[0:2], image[0x80:0x84] = b"MZ", b"PE\0\0"  # e_lfanew 0x80, magic 0x10B below
        for fmt, at, v in [("<i", 0x3C, 0x80), ("<H", 0x80 + 20, 0xE0), ("<H", 0x80 + 24, 0x10B),
                           ("<I", 0x80 + 88, 0xDEADBEEF)]:
            struct.pack_into(fmt, image, at, v)
        files["app.exe"] = bytes(image)
    modes = {name: rng.choice([0o644, 0o644, 0o600, 0o444, 0o755]) for name in files}
    return files, modes, ["sub"] + (["out"] if rng.random() < 0.6 else [])


def typed(rng, value, hexmode, wild=0.0):
    """The bytes as a command line value: hex digits in either case, an optional 0x and,
    now and then, ?? wildcards; or the text itself (NUL cannot travel in argv)."""
    if not hexmode:
        return os.fsdecode(value.replace(b"\0", b""))
    return ("0x" if rng.random() < 0.15 else "") + "".join(
        "??" if rng.random() < wild else rng.choice(["%02x", "%02X"]) % b for b in value)


def value(rng, hexmode, data, to=False):
    """A find, change or to value and the position it was taken from: mostly a piece of
    the source (so that there are matches) with the case of some letters flipped, now and
    then a needle, garbage or an edge (empty, too long, broken hex)."""
    r = rng.random()
    if r < 0.12:
        return rng.choice(["", "", "4g", "123", "0x", "0x4 1", "zz", "41" * 80, "??" * 80, "????"]
                          if hexmode else ["", "", "x" * 80, "y" * 79, "?"]), None
    if r < 0.25 or not data:
        return typed(rng, rng.choice(NEEDLES), hexmode, 0.1), None
    at = None if to else rng.randrange(len(data))
    piece = rng.choice(NEEDLES + [b"X", b"0123456789"]) if to else data[at:at + rng.randint(1, 6)]
    piece = bytes(b ^ 0x20 if chr(b).isalpha() and rng.random() < 0.3 else b for b in piece)
    return typed(rng, piece, hexmode, 0.15 if hexmode else 0.0), at


def patch_for(rng, data, name):
    """A .1337 patch for `data` (the file `name`), and the edits it holds: mostly right,
    now and then with a byte the file does not hold, an address past its end, a line that
    is no edit, an address given twice, comments, blank lines and CR LF."""
    edits, lines = [], []
    if rng.random() < 0.8:
        lines.append(">" + rng.choice([name, name.upper(), "other.bin"]))
    if rng.random() < 0.03:
        lines.append("garbage")
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data)) if data and rng.random() < 0.98 else len(data) + 5
        old = data[at] if at < len(data) and rng.random() < 0.95 else rng.randrange(256)
        new = rng.randrange(256)
        edits.append((at, old, new))
        lines.append(rng.choice(["%08X:%02X->%02X", "%x: %02x -> %02x", "%X:%02X->%02X"])
                     % (at, old, new))
        if rng.random() < 0.1:
            lines.append(rng.choice(["; a comment", "", "# note", "", "%X:%02X->%02X"
                                     % (at, old, new)]))
    end = "\r\n" if rng.random() < 0.2 else "\n"
    return (end.join(lines) + (end if rng.random() < 0.8 else "")).encode(), edits


def ips_for(rng, data):
    """An IPS patch of a few records for `data` (a run-length one now and then, one past
    the end now and then, a cut size now and then), and its edits as single bytes."""
    out, edits = bytearray(b"PATCH"), []
    for _ in range(rng.randint(1, 3)):
        at = rng.randrange(len(data) + 8) if data else 0
        if rng.random() < 0.2:
            n, value = rng.randint(1, 20), rng.randrange(256)
            out += at.to_bytes(3, "big") + b"\0\0" + n.to_bytes(2, "big") + bytes([value])
            edits += [(at + k, 0, value) for k in range(n)]
        else:
            body = rng.randbytes(rng.randint(1, 6))
            out += at.to_bytes(3, "big") + len(body).to_bytes(2, "big") + body
            edits += [(at + k, 0, b) for k, b in enumerate(body)]
    out += b"EOF"
    if rng.random() < 0.15:
        out += rng.randrange(len(data) + 4).to_bytes(3, "big")
    return bytes(out), edits


def dif_for(rng, data, name):
    """The DIF form of a .1337 patch for `data`."""
    _text, edits = patch_for(rng, data, name)
    lines = ["This difference file was created by IDA", "", name]
    lines += ["%08X: %02X %02X" % e for e in edits]
    return ("\r\n" if rng.random() < 0.2 else "\n").join(lines).encode() + b"\n", edits


def patched(data, edits, share=1.0, rng=None):
    """`data` with the edits made (each with the chance `share`)."""
    out = bytearray(data)
    for at, _old, new in edits:
        if at < len(out) and (rng is None or rng.random() < share):
            out[at] = new
    return bytes(out)


def apply_args(rng, files, src, data):
    """An apply (or revert) of a patch made for the source, to a source as it is, with the
    patch made already, or made in part."""
    r = rng.random()
    if r < 0.2:
        text, edits = ips_for(rng, data)
    elif r < 0.35:
        text, edits = dif_for(rng, data, os.path.basename(src))
    else:
        text, edits = patch_for(rng, data, os.path.basename(src))
    files["p.1337"] = text
    r = rng.random()
    if data and r < 0.35:
        files["done.bin"] = patched(data, edits, 1.0 if r < 0.2 else 0.5, rng)
        src = "done.bin"
    args = ["-s" + src, "apply:" + rng.choice(["p.1337"] * 8 + ["missing.1337", "sub"])]
    for flag, chance in [("--revert", 0.3), ("--resume", 0.2), ("--rva", 0.05)]:
        if rng.random() < chance:
            args.append(flag)
    return args


def patch_args(rng, files, names):
    """A patch made of two files, mostly of one size, to a file, to standard output, or to
    a place it may not be written."""
    a = rng.choice(names)
    data = files[a]
    if data and rng.random() < 0.7:
        files["edited.bin"] = patched(data, [(rng.randrange(len(data)), 0, rng.randrange(256))
                                             for _ in range(rng.randint(0, 5))])
        b = "edited.bin"
    else:
        b = rng.choice(names)
    out = rng.choice(["out.1337", "out.1337", "-", "-", "sub/p.txt", a, "missing/p.1337",
                      "out.dif", "out.IPS", "out.bps", "out.bps"])
    args = ["-s" + a, "-s" + b, "patch:" + out]
    if rng.random() < 0.05:
        args.append("--rva")
    return args


def make_args(rng, files):
    """A random command line and its kind. Each kind is mostly valid, with now and then a
    broken or unknown piece; the error kind breaks one thing for sure. An apply or a patch
    adds the files it needs to `files`."""
    kind = rng.choices(KINDS, [22, 24, 12, 14, 10, 12, 10, 18])[0]
    names = sorted(n for n in files if n != "empty")
    src = rng.choice(names if rng.random() < 0.85 else
                     ["missing.bin", "empty", "sub", "./text.txt", "sub/../rand.bin"])
    data = files.get(os.path.normpath(src), b"")
    hexmode = rng.random() < 0.5
    args, mode, near = ["-s" + src], ["-m:hex" if hexmode else "-m:text"], None
    if kind == "compare":
        args += ["-s" + rng.choice(["twin.txt", "text.txt"] + names),
                 rng.choice(["compare"] + [f"compare:{n}" for n in range(7)])]
    elif kind == "checksum":  # without a mode, mostly: the repair alone needs none
        args = ["-sapp.exe"] if "app.exe" in files and rng.random() < 0.7 else args
        args.append(rng.choice(["chksum", "chksum", "chksum:total", "chksum:normal"]))
        mode = [] if rng.random() < 0.7 else mode
    elif kind == "apply":  # with no mode, mostly: patch files need none
        args = apply_args(rng, files, src, data)
        mode = [] if rng.random() < 0.7 else mode
    elif kind == "patch":
        args = patch_args(rng, files, names)
        mode = [] if rng.random() < 0.8 else mode
    elif kind == "count":  # single bytes from an offset (no value), or a counted find
        args += rng.choice([["find"], ["find"], ["find:" + value(rng, hexmode, data)[0]],
                            ["change", "to:" + value(rng, hexmode, data, True)[0]]])
        near = rng.randrange(len(data) + 3)
    elif kind == "change" or (kind == "error" and rng.random() < 0.5):
        found, near = value(rng, hexmode, data)
        args += ["change:" + found, "to:" + value(rng, hexmode, data, True)[0]]
    else:
        found, near = value(rng, hexmode, data)
        args.append("find:" + found)
    if kind == "error":
        args, mode = broken(rng, args, mode, hexmode)

    # A patch-file run passes offset: and counter: over, and one that writes stops there.
    busy = 0.8 if kind == "count" else 0.03 if kind in ("apply", "patch") else 0.3
    if near is not None and rng.random() < busy:
        args.append("offset:" + rng.choice(["", "", "0x", "00"]) + format(near, rng.choice("xX")))
    elif rng.random() < 0.05:
        args.append(rng.choice(["offset:0g", "offset:", "offset:ffffffff"]))
    if rng.random() < busy:
        args.append("counter:" + rng.choice(["0", "1", "2", "3", "01", "1x", "x", "2147483647"]))
    for flag, chance in [("--exact", 0.2), (rng.choice(["-n", "--dry-run"]), 0.15),
                         (rng.choice(["backup", "backup:yes"]), 0.2),
                         (rng.choice(["-dout", "-dout/", "-dsub", "-dmissing"]), 0.2),
                         (rng.choice(["chksum", "chksum:total"]), 0.08)]:
        # patch: passes backup, -d and chksum over, and stops at them when it writes.
        if kind == "patch" and flag[:2] in ("ba", "-d", "ch"):
            chance /= 5
        if rng.random() < chance:
            args.append(flag)
    if rng.random() < 0.12:
        args.insert(rng.randint(0, len(args)), rng.choice(NOISE))
    args += mode
    if rng.random() < 0.25:  # the order mostly does not matter, but notes come in order
        rng.shuffle(args)
    return kind, args


def broken(rng, args, mode, hexmode):
    """Breaks one thing of a find or change line."""
    return rng.choice([
        (args, []),                                                     # no mode
        (args, ["-m:hex", "-m:text"]),                                  # both modes
        (args + ["-stext.txt", "-srand.bin"], mode),                    # a third -s
        (["-s" + rng.choice(["missing.bin", "empty", "sub", "out"])] + args[1:], mode),
        (args[1:], mode),                                               # no -s at all
        (args + [rng.choice(["counter:", "compare:"])                   # out of range
                 + rng.choice(["2147483648", "99999999999999999999", "-1"])], mode),
        ([a for a in args if not a.startswith("to:")] + ["to"], mode),  # change without to
        (args[:1] + ["find:" + ("4g" if hexmode else "x" * 80)], mode),
        (args + ["to:" + ("0x4" if hexmode else "z" * 81)], mode),
        (args + ["-dmissing"], mode),
        (args + [rng.choice(["-?", "--help", "--version", "/h"])], mode),
        (args[:1] + ["find"], mode),                                    # find without value
    ])


def snapshot(root):
    """Every path under ROOT (work and tmp) with its mode bits and, for a file, size and
    sha256: results, backups and any work or probe file left behind."""
    seen = {}
    for top, subdirs, names in os.walk(root):
        for name in subdirs + names:
            path = os.path.join(top, name)
            st = os.lstat(path)
            entry = (stat.filemode(st.st_mode),)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry += (st.st_size, hashlib.sha256(f.read()).hexdigest()[:16])
            seen[os.path.relpath(path, root)] = entry
    return seen


def run_side(binary, root, args, locale, files, modes, dirs):
    """Lays out one side, ROOT/work (the current directory) and ROOT/tmp (its TMPDIR), runs
    the binary there and returns what can be compared, with ROOT written as <ROOT>. A new
    session keeps the binary off any terminal."""
    for d in ["work", "tmp"] + ["work/" + d for d in dirs]:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(root, "work", name), "wb") as f:
            f.write(data)
        os.chmod(os.path.join(root, "work", name), modes[name])
    env = dict(os.environ, TMPDIR=os.path.join(root, "tmp"), LC_ALL=locale)
    before = snapshot(root)
    try:
        p = subprocess.run([binary] + args, cwd=os.path.join(root, "work"), env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=20,
                           start_new_session=True)
        status, out, err = p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        status, out, err = "timeout", e.stdout or b"", e.stderr or b""

    def clean(b):
        return BUILD_STAMP.sub(b"[ <build time> ]", b.replace(os.fsencode(root), b"<ROOT>"))
    return {"status": status, "stdout": clean(out), "stderr": clean(err), "tree": snapshot(root),
            "before": before}


def stop_rule_explains(old, new, args):
    """True when the rule that a run that writes stops at an argument it does not understand
    explains the difference: the new run's standard error is the old one's with notes added
    that name arguments of the command line as ignored, and the new run either stopped with
    the rule's error after its notes alone, its files as they were, or did what the old one
    did."""
    typed = {os.fsencode(a) for a in args}
    old_lines = old["stderr"].splitlines(keepends=True)
    kept, added = [], []
    for line in new["stderr"].splitlines(keepends=True):
        if len(kept) < len(old_lines) and line == old_lines[len(kept)]:
            kept.append(line)
            continue
        m = IGNORED.fullmatch(line)
        if not m or m.group(1) not in typed:
            return False
        added.append(line)
    if new["stdout"] == WRITING_RUN_STOPS:
        # The stop comes after the notes on the arguments and before anything else.
        return (new["status"] == 1 and new["tree"] == new["before"]
                and kept == ARGUMENT_NOTE.findall(old["stderr"]))
    return bool(added) and kept == old_lines and all(
        old[k] == new[k] for k in ("status", "stdout", "tree"))


def json_line_explains(old, new):
    """True when the runs differ only in the line --help's Additions gained for --json."""
    return (old["stdout"] == new["stdout"].replace(JSON_ADDITION, b"")
            and JSON_ADDITION in new["stdout"]
            and all(old[k] == new[k] for k in ("status", "stderr", "tree")))


def differences(old, new, width=70):
    """What differs, as lines; a stream is shown around its first differing byte."""
    lines = []
    if old["status"] != new["status"]:
        lines.append(f"status: old {old['status']}, new {new['status']}")
    for stream in ("stdout", "stderr"):
        a, b = old[stream], new[stream]
        if a != b:
            i = next((k for k, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            lo = max(0, i - width // 2)
            lines.append(f"{stream}: first difference at byte {i} (lengths {len(a)} and {len(b)})")
            lines += [f"    {side}: " + "..." * (lo > 0) + repr(s[lo:lo + width])
                      + "..." * (len(s) > lo + width) for side, s in (("old", a), ("new", b))]
    for path in sorted(set(old["tree"]) | set(new["tree"])):
        a, b = old["tree"].get(path), new["tree"].get(path)
        if a != b:
            what = "stray file" if STRAY.search(path) else "file"
            lines.append(f"{what} {path}: old {a or 'absent'}, new {b or 'absent'}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("old", metavar="OLD_BINARY")
    parser.add_argument("new", metavar="NEW_BINARY")
    parser.add_argument("--runs", type=int, default=400)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="leave the scratch directories")
    parser.add_argument("--show", type=int, default=5, metavar="N",
                        help="how many differing runs to show (default 5)")
    parser.add_argument("--old-writes-past-notes", action="store_true",
                        help="count the runs the stop at a note explains apart (see above)")
    parser.add_argument("--old-without-json", action="store_true",
                        help="count the runs --help's line for --json explains apart")
    opts = parser.parse_args()  # exits with 2 on a usage error
    binaries = [os.path.abspath(b) for b in (opts.old, opts.new)]
    for b in binaries:
        if not (os.path.isfile(b) and os.access(b, os.X_OK)):
            parser.error(f"not an executable file: {b}")

    rng = random.Random(opts.seed)
    kinds, statuses = collections.Counter(), collections.Counter()
    reports, strays, differing, explained = [], 0, 0, 0
    for run in range(1, opts.runs + 1):
        files, modes, dirs = make_files(rng)
        kind, args = make_args(rng, files)
        for name in files:
            modes.setdefault(name, 0o644)
        locale = rng.choice(["C", "C.UTF-8"])  # the comparison's table lines depend on it
        kinds[kind] += 1
        # Equal-length names on both sides, so that a padded path cannot shift a column;
        # resolved, so that a path the program resolves itself is still recognised.
        roots = [os.path.realpath(tempfile.mkdtemp(prefix=f"same_as-{run:04d}-"))
                 for _ in binaries]
        old, new = [run_side(b, root, args, locale, files, modes, dirs)
                    for b, root in zip(binaries, roots)]
        statuses[old["status"]] += 1
        strays += any(STRAY.search(p) for side in (old, new) for p in side["tree"])
        lines = differences(old, new)
        if lines and opts.old_writes_past_notes and stop_rule_explains(old, new, args):
            explained += 1
        elif lines and opts.old_without_json and json_line_explains(old, new):
            explained += 1
        elif lines:
            differing += 1
            if len(reports) < opts.show:
                shown = " ".join(shlex.quote(os.fsencode(a).decode("ascii", "backslashreplace"))
                                 for a in args)
                reports.append([f"run {run} (LC_ALL={locale}): niblo {shown}"]
                               + ["  " + line for line in lines]
                               + [f"  kept: {roots[0]} {roots[1]}"] * opts.keep)
        if not opts.keep:
            for root in roots:
                shutil.rmtree(root, ignore_errors=True)

    for report in reports:
        print("\n".join(report) + "\n")
    per_kind = ", ".join(f"{k} {kinds[k]}" for k in KINDS)
    per_status = ", ".join(f"{s}: {n}" for s, n in sorted(statuses.items(), key=str))
    same = opts.runs - differing - explained
    print(f"{opts.runs} runs: {same} identical, {differing} different"
          + f", {explained} explained by the stop at a note or the line for --json"
          * (opts.old_writes_past_notes or opts.old_without_json)
          + f"; {per_kind}; exit status (old) {per_status}; runs leaving stray files {strays}")
    if opts.keep:
        print(f"scratch directories kept in {tempfile.gettempdir()}/same_as-*")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
