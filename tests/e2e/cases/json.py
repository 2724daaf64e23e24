"""Reports for programs (--json): for each kind of run, the objects it writes on standard
output and nothing on standard error; where --json stands does not matter; a request for
help gets the plain help. Every table also runs once more with --json (run_cases.py
--json), which holds each report to the schema; here the objects themselves are checked."""
import json
import os
import struct
import sys
import zlib

import harness
from harness import Case
from patch_models import ips_record, ips_run, model_bps, model_ips_apply

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pe"))
from pe_sum import reference_chsum  # noqa: E402

TEXT = b"Hello world, hello NIBLO."
TWIN = b"Hello World, hello NIBLO!"
IMAGE = harness.stale_checksum_image()


def report(*want, exit_status=None):
    """A check that standard output is exactly these objects, one a line; a `begin`'s
    version and an object's "{d}" placeholders are filled from the run."""
    def check(ctx, result):
        lines = result.stdout.split(b"\n")
        assert lines[-1] == b"", f"no line end at the end: {result.stdout[-80:]!r}"
        got = [json.loads(line) for line in lines[:-1]]
        filled = []
        for obj in want:
            # Each string is filled on its own: a path filled in may hold backslashes
            # (a Windows path), which the JSON text of the object would read as escapes.
            obj = fill_strings(ctx, obj)
            if obj.get("type") == "begin":
                obj.setdefault("version", got[0].get("version") if got else None)
            filled.append(obj)
        assert got == filled, f"\n  got  {got}\n  want {filled}"
    return check


def fill_strings(ctx, value):
    if isinstance(value, str):
        return ctx.fill(value)
    if isinstance(value, list):
        return [fill_strings(ctx, v) for v in value]
    if isinstance(value, dict):
        return {k: fill_strings(ctx, v) for k, v in value.items()}
    return value


def begin(run, *sources, dry_run=False):
    b = {"type": "begin", "run": run, "sources": list(sources)}
    if dry_run:
        b["dry_run"] = True
    return b


def end(status, outcome, **counts):
    return {"type": "end", "status": status, "outcome": outcome, **counts}


def edit(offset, old, new):
    return {"type": "edit", "offset": offset, "old": old, "new": new}


def diff(offset, a, b):
    return {"type": "difference", "offset": offset, "a": a, "b": b}


def error(text, path=None, reason=None):
    e = {"type": "error", "text": text}
    if path is not None:
        e["path"] = path
    if reason is not None:
        e["reason"] = reason
    return e


def applied(name, patch, after, objects, args=(), status=0):
    """An apply of `patch` to TEXT: the file afterwards and the objects between `begin` and
    `end` (the result's object included when the run places one)."""
    dry = "-n" in args
    return Case(name, ["--json", "-sa.bin", "apply:p"] + list(args),
                files={"a.bin": TEXT, "p": patch}, stdout=None, status=status,
                after={"a.bin": TEXT if dry else after},
                check=report(begin("apply", "a.bin", dry_run=dry), *objects[:-1],
                             *([] if dry or status else [{"type": "result", "path": "a.bin"}]),
                             objects[-1]))


# Records in the patch's order, one over another, a run-length one that runs past the end of
# the source and one wholly past it, cut by the size at the end.
RECORDS = (b"PATCH" + ips_record(13, b"JE") + ips_run(23, 5, 0x21) + ips_record(12, b" HI")
           + ips_record(30, b"Z") + b"EOF" + (27).to_bytes(3, "big"))
RECORDS_DONE = model_ips_apply(TEXT, RECORDS)
RECORD_EDITS = [edit(13, "6865", "4a45"), edit(23, "4f2e", "2121212121"),
                edit(12, "206865", "204849"), edit(30, "", "5a"), end(0, "done", size=27)]
BPS = model_bps(TEXT, TWIN)
BPS_END = end(0, "done", size=len(TWIN), crc32=zlib.crc32(TWIN))

REPAIRED = IMAGE[:0x80 + 88] + struct.pack("<I", reference_chsum(IMAGE, 0x80 + 88)) \
    + IMAGE[0x80 + 92:]

CASES = [
    Case("find: a match object per match acted on, the counts in the end",
         ["--json", "-sa.bin", "-m:text", "find:hello"], files={"a.bin": TEXT},
         stdout=None, check=report(
             begin("find", "a.bin"),
             {"type": "match", "offset": 0, "bytes": "48656c6c6f"},
             {"type": "match", "offset": 13, "bytes": "68656c6c6f"},
             end(0, "done", matches=2))),
    Case("--json stands anywhere, a note is an object and standard error stays empty",
         ["-sa.bin", "-m:hex", "bakup", "--json", "find:2c", "offset:0b"],
         files={"a.bin": TEXT}, stdout=None, check=report(
             begin("find", "a.bin"),
             {"type": "note", "text": "argument 'bakup' was ignored."},
             {"type": "match", "offset": 11, "bytes": "2c"},
             end(0, "done", matches=1))),
    Case("count: no match is no_match with status 2, and no text line",
         ["-sa.bin", "-m:hex", "find", "offset:ff", "--json"], files={"a.bin": TEXT},
         stdout=None, status=2, check=report(
             begin("find", "a.bin"), end(2, "no_match", matches=0))),
    Case("count: the walk that only counts",
         ["-sa.bin", "-m:hex", "offset:3", "counter:2", "--json"], files={"a.bin": TEXT},
         stdout=None, check=report(begin("count", "a.bin"), end(0, "done", matches=2))),
    Case("change: an edit per match, the backup and the result",
         ["--json", "-s{d}{sep}a.bin", "-m:text", "change:hello", "to:HOWDY", "backup"],
         files={"a.bin": TEXT}, stdout=None,
         after={"a.bin": b"HOWDY world, HOWDY NIBLO.", "a.BAK": TEXT}, check=report(
             begin("change", "{d}{sep}a.bin"),
             edit(0, "48656c6c6f", "484f574459"), edit(13, "68656c6c6f", "484f574459"),
             {"type": "backup", "path": "{d}{sep}a.BAK"},
             {"type": "result", "path": "{d}{sep}a.bin"},
             end(0, "done", matches=2, edits=2))),
    Case("change: a dry run says dry_run and writes nothing",
         ["--json", "-sa.bin", "-m:hex", "change:2c", "to:3b", "-n"], files={"a.bin": TEXT},
         stdout=None, after={"a.bin": TEXT}, check=report(
             begin("change", "a.bin", dry_run=True), edit(11, "2c", "3b"),
             end(0, "done", matches=1, edits=1))),
    Case("expect: that misses is an error object after the edits",
         ["--json", "-sa.bin", "-m:text", "change:hello", "to:HOWDY", "expect:3"],
         files={"a.bin": TEXT}, stdout=None, status=1, after={"a.bin": TEXT}, check=report(
             begin("change", "a.bin"),
             edit(0, "48656c6c6f", "484f574459"), edit(13, "68656c6c6f", "484f574459"),
             error("Error: 2 matches where 3 were expected."),
             end(1, "error", matches=2, edits=2))),
    Case("compare: the differences in the window, whatever the style; sizes differ is 3",
         ["--json", "-sa.bin", "-sb.bin", "compare:1", "-m:hex"],
         files={"a.bin": TEXT, "b.bin": TWIN + b"?"}, stdout=None, status=3, check=report(
             begin("compare", "a.bin", "b.bin"), diff(24, "2e", "21"),
             end(3, "sizes_differ", differences=1))),
    Case("compare: letters that differ in case differ only where the comparison is exact",
         ["--json", "-sa.bin", "-sb.bin", "compare:3", "-m:hex", "--exact"],
         files={"a.bin": TEXT, "b.bin": TWIN}, stdout=None, check=report(
             begin("compare", "a.bin", "b.bin"), diff(6, "77", "57"), diff(24, "2e", "21"),
             end(0, "done", differences=2))),
    Case("checksum: the repair alone gives the checksum it wrote and the one it replaced",
         ["--json", "-sapp.exe", "chksum"], files={"app.exe": IMAGE}, stdout=None,
         after={"app.exe": REPAIRED}, check=report(
             begin("checksum", "app.exe"),
             {"type": "checksum", "path": "app.exe", "old": 0xDEADBEEF,
              "new": reference_chsum(IMAGE, 0x80 + 88)},
             end(0, "done"))),
    Case("checksum: a file with no image gives the repair's error, not a checksum",
         ["--json", "-sa.bin", "chksum"], files={"a.bin": TEXT}, stdout=None, status=1,
         check=report(begin("checksum", "a.bin"), error("ERROR: Incorrect DOS File."),
                      end(1, "error"))),
    Case("apply: an edit per byte written, the result",
         ["--json", "-sa.bin", "apply:p"],
         files={"a.bin": TEXT, "p": b">a.bin\n00000004:6F->4F\n0000000D:68->48\n"},
         stdout=None, after={"a.bin": b"HellO world, Hello NIBLO."}, check=report(
             begin("apply", "a.bin"), edit(4, "6f", "4f"), edit(13, "68", "48"),
             {"type": "result", "path": "a.bin"}, end(0, "done", edits=2))),
    Case("apply: mismatches are no errors; the run ends with outcome mismatch",
         ["--json", "-sa.bin", "apply:p"],
         files={"a.bin": TEXT, "p": b"4:6F->4F\n5:00->01\n"}, stdout=None, status=1,
         after={"a.bin": TEXT}, check=report(
             begin("apply", "a.bin"),
             {"type": "mismatch", "offset": 5, "found": "20", "expected": "00"},
             end(1, "mismatch"))),
    Case("apply: applied in part is a mismatch that holds the new byte, and an error",
         ["--json", "-sa.bin", "apply:p"],
         files={"a.bin": TEXT, "p": b"4:6F->4F\n5:00->20\n"}, stdout=None, status=1,
         after={"a.bin": TEXT}, check=report(
             begin("apply", "a.bin"),
             {"type": "mismatch", "offset": 5, "found": "20", "expected": "00",
              "holds_new": True},
             error("The patch is applied in part (1 of 2 bytes); --resume finishes it."),
             end(1, "mismatch"))),
    Case("revert: a patch taken back already says so in the end",
         ["--json", "-sa.bin", "apply:p", "--revert"],
         files={"a.bin": TEXT, "p": b"4:6F->4F\n"}, stdout=None, check=report(
             begin("revert", "a.bin"), end(0, "taken_back_already", edits=0))),
    Case("patch: patch:- writes differences in place of the patch's text",
         ["--json", "-sa.bin", "-sb.bin", "patch:-"], files={"a.bin": TEXT, "b.bin": TWIN},
         stdout=None, check=report(
             begin("patch", "a.bin", "b.bin"), diff(6, "77", "57"), diff(24, "2e", "21"),
             end(0, "done", differences=2))),
    Case("patch: OUT is a result; two alike files are no_difference",
         ["--json", "-sa.bin", "-sb.bin", "patch:p.1337"], files={"a.bin": TEXT, "b.bin": TEXT},
         stdout=None, status=2, after={"p.1337": None}, check=report(
             begin("patch", "a.bin", "b.bin"), end(2, "no_difference", differences=0))),
    Case("patch: the patch file written is the result",
         ["--json", "-sa.bin", "-sb.bin", "patch:p.1337"], files={"a.bin": TEXT, "b.bin": TWIN},
         stdout=None, after={"p.1337": b">a.bin\n00000006:77->57\n00000018:2E->21\n"},
         check=report(begin("patch", "a.bin", "b.bin"), diff(6, "77", "57"),
                      diff(24, "2e", "21"), {"type": "result", "path": "p.1337"},
                      end(0, "done", differences=2))),
    Case("DIF: patch: gives a difference object per byte, as for .1337",
         ["--json", "-sa.bin", "-sb.bin", "patch:p.dif"], files={"a.bin": TEXT, "b.bin": TWIN},
         stdout=None, check=report(begin("patch", "a.bin", "b.bin"), diff(6, "77", "57"),
                                   diff(24, "2e", "21"), {"type": "result", "path": "p.dif"},
                                   end(0, "done", differences=2))),
    Case("IPS: an edit object per record applied, the result's size in the end",
         ["--json", "-sa.bin", "apply:p.ips"],
         files={"a.bin": TEXT, "p.ips": b"PATCH\x00\x00\x04\x00\x01OEOF\x00\x00\x1c"},
         stdout=None, after={"a.bin": b"HellO world, hello NIBLO.\0\0\0"}, check=report(
             begin("apply", "a.bin"), edit(4, "6f", "4f"), {"type": "result", "path": "a.bin"},
             end(0, "done", size=28))),
    applied("IPS: records in the patch's order, each with the source's bytes under it",
            RECORDS, RECORDS_DONE, RECORD_EDITS),
    applied("IPS: a dry run gives the records too", RECORDS, None, RECORD_EDITS, ["-n"]),
    Case("IPS: a file that holds the patch already has no edit objects",
         ["--json", "-sa.bin", "apply:p"], files={"a.bin": RECORDS_DONE, "p": RECORDS},
         stdout=None, check=report(begin("apply", "a.bin"),
                                   end(0, "applied_already", size=27))),
    applied("BPS: an applied BPS has no edit objects; its end gives the size and the CRC-32",
            BPS, TWIN, [BPS_END]),
    applied("BPS: a dry run too", BPS, None, [BPS_END], ["-n"]),
    applied("DIF: an edit object per byte, as for .1337",
            b"x\n\nn\n00000006: 77 57\n00000018: 2E 21\n", TWIN,
            [edit(6, "77", "57"), edit(24, "2e", "21"), end(0, "done", edits=2)]),
    applied("DIF: a dry run too", b"x\n\nn\n00000006: 77 57\n00000018: 2E 21\n", None,
            [edit(6, "77", "57"), edit(24, "2e", "21"), end(0, "done", edits=2)], ["-n"]),
    Case("BPS: a BPS written by patch: is the result; the end counts no differences",
         ["--json", "-sa.bin", "-sb.bin", "patch:p.bps"], files={"a.bin": TEXT, "b.bin": TWIN},
         stdout=None, check=report(begin("patch", "a.bin", "b.bin"),
                                   {"type": "result", "path": "p.bps"}, end(0, "done"))),
    Case("a system error report is one object: its text, the path and the system's reason",
         ["--json", "-m:text", "find:x", "-snothere.bin"], stdout=None, status=1,
         check=report(begin(None),
                      error("Input file specified, was not correct", "nothere.bin",
                            "{err:ENOENT}"),
                      end(1, "error"))),
    Case("an empty source: the ERROR lead and its report are one object",
         ["--json", "-sempty", "-m:text", "find:x"], files={"empty": b""}, stdout=None,
         status=1, check=report(begin("find", "empty"), error("ERROR", "empty", "{err:EMPTY}"),
                                end(1, "error"))),
    Case("an error about a path that is not UTF-8 gives the path's bytes in hex",
         ["--json", "-m:text", "find:x", os.fsdecode(b"-sno\xffpe")], stdout=None, status=1,
         skip=lambda: "the program's arguments are its code page's" if harness.IS_WINDOWS
         else None,
         check=report(begin(None),
                      {"type": "error", "text": "Input file specified, was not correct",
                       "path": "no\ufffdpe", "path_hex": "6e6fff7065", "reason": "{err:ENOENT}"},
                      end(1, "error"))),
    Case("a run stopped by its validation has a kind and an error",
         ["--json", "-sa.bin", "-m:hex", "find:4g"], files={"a.bin": TEXT}, stdout=None,
         status=1, check=report(begin("find", "a.bin"),
                                error("Error: '4g' is not a hex value."), end(1, "error"))),
    Case("with --json a request for help prints the plain help",
         ["--json", "-?"], stdout=lambda out: out.startswith(b"NIBLO zembrolator.\n")
         and b"\nAdditions:\n" in out and not out.startswith(b"{")),
    Case("--json alone prints the plain help, as a command line of nothing else shows a screen",
         ["--json"], stdout=lambda out: out.startswith(b"NIBLO zembrolator.\n")),
]
