#!/usr/bin/env python3
"""The module's reading of NIBLO's reports, run as Ansible runs it, against the reports the
program under test writes.

    module_test.py --niblo PATH [-k SUBSTRING]

Each case makes small files in a directory of its own and runs
contrib/ansible/plugins/modules/niblo_patch.py with its arguments, as Ansible does on a
host (the arguments in a file, check and diff mode among them). The module runs NIBLO
through a wrapper that logs each command line and then runs the program given, so every
report the module reads is one the program wrote. A few cases give the module a program
that misbehaves, made from the real one: one that does not know --json (its text
output), one cut short (its report without the last line), one that ignores -n, one
whose step after the placement failed (an error from a real run put before its end).
A case checks the command lines the module ran, the task's result (a subset of its keys),
that it failed or not, the files afterwards, and that every key of the result is one the
module's RETURN documents.
"""
import argparse
import concurrent.futures
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402  pylint: disable=wrong-import-position

sys.path.insert(0, os.path.join(common.SOURCE, "tests", "pe"))
from pe_sum import reference_chsum  # noqa: E402  pylint: disable=wrong-import-position

# Keys of a result that Ansible itself sets or documents for every module.
COMMON_KEYS = {"changed", "failed", "msg", "diff", "invocation", "warnings", "deprecations"}

WRAPPER = r'''#!{python}
import json, os, subprocess, sys
real, mode = os.environ["REAL_NIBLO"], os.environ["NIBLO_MODE"]
argv = sys.argv[1:]
with open(os.environ["NIBLO_LOG"], "a") as f:
    f.write(json.dumps(argv) + "\n")
if mode in ("plain", "no_json", "ignores_n"):
    drop = {"no_json": "--json", "ignores_n": "-n"}.get(mode)
    os.execv(real, [real] + [a for a in argv if a != drop])
run = subprocess.run([real] + argv, capture_output=True)
lines = run.stdout.decode().splitlines(True)
if mode == "cut":
    sys.stdout.write("".join(lines[:-1]))
    sys.exit(137)
# fails_after: the error of a real run on a file that is not there, before the end.
gone = subprocess.run([real, "--json", "-s" + argv[1][2:] + ".gone", "find:x", "-m:text"],
                      capture_output=True).stdout.decode().splitlines()
error = [line for line in gone if json.loads(line)["type"] == "error"][0]
end = json.loads(lines[-1])
end.update(status=1, outcome="error")
sys.stdout.write("".join(lines[:-1]) + error + "\n" + json.dumps(end) + "\n")
sys.exit(1)
'''

# The file patched: a jump (74 03) at 0x20 that a change turns into eb 03, and two bytes
# at 3 and 8 that the patch app.1337 edits.
DATA = bytearray(64)
DATA[3], DATA[8], DATA[0x20:0x22] = 0x74, 0x90, b"\x74\x03"
DATA = bytes(DATA)


def with_bytes(data, changes):
    out = bytearray(data)
    for at, value in changes.items():
        out[at:at + len(value)] = value
    return bytes(out)


PATCHED = with_bytes(DATA, {3: b"\xeb", 8: b"\xcc"})
CHANGED = with_bytes(DATA, {0x20: b"\xeb\x03"})
PATCH = b">app.exe\n00000003:74->EB\n00000008:90->CC\n"
EDITS = [{"offset": 3, "old": "74", "new": "eb"}, {"offset": 8, "old": "90", "new": "cc"}]


def pe_image():
    """A PE32 image of 0x700 bytes: headers to 0x200, one section at RVA 0x1000 from
    offset 0x200 (0x400 bytes raw), a stale checksum, and a certificate table (data
    directory 4) at 0x600, so that a change of a byte elsewhere breaks its signature."""
    data = bytearray(bytes((i * 7 + 3) & 0xFF for i in range(0x700)))
    data[0:2], data[0x80:0x84] = b"MZ", b"PE\0\0"
    optional = 0x80 + 24
    for fmt, at, *values in [("<i", 0x3C, 0x80), ("<H", 0x80 + 6, 1), ("<H", 0x80 + 20, 0xE0),
                             ("<H", optional, 0x10B), ("<I", optional + 36, 0x200),
                             ("<I", optional + 60, 0x200), ("<I", optional + 64, 0xDEADBEEF),
                             ("<I", optional + 92, 16),
                             ("<II", optional + 96 + 4 * 8, 0x600, 0x100)]:
        struct.pack_into(fmt, data, at, *values)
    struct.pack_into("<8sIIII", data, optional + 0xE0, b".text", 0x400, 0x1000, 0x400, 0x200)
    return bytes(data)


PE = pe_image()
# RVA 0x1010 lies in the section, at offset 0x210.
PE_PATCH = b">app.exe\n00001010:%02X->%02X\n" % (PE[0x210], PE[0x210] ^ 0xFF)
PE_PATCHED = with_bytes(PE, {0x210: bytes([PE[0x210] ^ 0xFF])})
# A BPS patch turns DATA into a longer file.
GROWN = with_bytes(DATA, {0x10: b"0123456789"}) + b"and a tail"

# An IPS patch of three records, one that grows the file, given out of order.
IPS_PATCH = (b"PATCH" + struct.pack(">I", 0x20)[1:] + b"\0\2hi"
             + struct.pack(">I", len(DATA) - 1)[1:] + b"\0\0\0\3!" + b"\0\0\3\0\1\xeb" + b"EOF")
IPS_DONE = with_bytes(DATA, {0x20: b"hi", 3: b"\xeb"})[:-1] + b"!!!"
IPS = ["--json", "-s{d}/app.exe", "apply:{d}/app.ips"]
IPS_ARGS = {"dest": "{d}/app.exe", "src": "{d}/app.ips"}
SRC = ["--json", "-s{d}/app.exe", "apply:{d}/app.1337"]
ARGS = {"dest": "{d}/app.exe", "src": "{d}/app.1337"}
BPS = ["--json", "-s{d}/app.exe", "apply:{d}/app.bps"]
BPS_ARGS = {"dest": "{d}/app.exe", "src": "{d}/app.bps"}
CHANGE = {"dest": "{d}/app.exe", "find": "7403", "replace": "eb03", "hex": True,
          "exact": True, "expect": 1}
CHANGE_ARGV = ["--json", "-s{d}/app.exe", "-m:hex", "change:7403", "to:eb03", "--exact",
               "expect:1"]
PROBE_ARGV = ["--json", "-s{d}/app.exe", "-m:hex", "find:eb03", "expect:1", "--exact"]
KEPT = ["app.1337", "app.exe"]


def holds(data, name="app.exe", listing=None):
    """An after= check: the file holds data, and the directory lists these names."""
    def check(d, _result):
        with open(os.path.join(d, name), "rb") as f:
            if f.read() != data:
                return False
        return listing is None or sorted(os.listdir(d)) == sorted(listing)
    return check


def made_bps(niblo, d):
    """The BPS patch from DATA to GROWN, written by the program under test."""
    for name, data in (("from", DATA), ("to", GROWN)):
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    subprocess.run([niblo, "-s" + os.path.join(d, "from"), "-s" + os.path.join(d, "to"),
                    "patch:" + os.path.join(d, "app.bps")], capture_output=True, check=True)
    os.remove(os.path.join(d, "from"))
    os.remove(os.path.join(d, "to"))


CASES = [
    dict(name="apply: each edit, changed",
         args=ARGS, runs=[SRC],
         result={"changed": True, "edits": EDITS, "outcome": "done", "rc": 0,
                 "cmd": ["{niblo}"] + SRC, "msg": "2 edits made"},
         after=holds(PATCHED, listing=KEPT)),
    dict(name="apply in check and diff mode: -n, changed, the edits as a diff",
         args=ARGS, check=True, diff=True, runs=[SRC + ["-n"]],
         result={"changed": True, "edits": EDITS, "msg": "2 edits would be made",
                 "diff": {"before_header": "{d}/app.exe", "after_header": "{d}/app.exe",
                          "before": "00000003: 74\n00000008: 90\n",
                          "after": "00000003: eb\n00000008: cc\n"}},
         after=holds(DATA, listing=KEPT)),
    dict(name="applied already: ok",
         args=ARGS, diff=True, files={"app.exe": PATCHED}, runs=[SRC],
         result={"changed": False, "edits": [], "outcome": "applied_already"},
         absent=["diff", "backup_file"]),
    dict(name="absent: --revert, taken back already is ok",
         args=dict(ARGS, state="absent"), runs=[SRC + ["--revert"]],
         result={"changed": False, "outcome": "taken_back_already"}),
    dict(name="absent: --revert takes each edit back",
         args=dict(ARGS, state="absent"), files={"app.exe": PATCHED}, runs=[SRC + ["--revert"]],
         result={"changed": True, "edits": [{"offset": 3, "old": "eb", "new": "74"},
                                            {"offset": 8, "old": "cc", "new": "90"}]},
         after=holds(DATA)),
    dict(name="mismatch: failed with each mismatch, nothing changed",
         args=ARGS, files={"app.exe": with_bytes(DATA, {3: b"\x75", 8: b"\x00"})}, runs=[SRC],
         failed=True,
         result={"changed": False, "outcome": "mismatch", "rc": 1, "edits": [],
                 "mismatches": [
                     {"offset": 3, "found": "75", "expected": "74", "holds_new": False},
                     {"offset": 8, "found": "00", "expected": "90", "holds_new": False}]},
         msg=["3: found 75, expected 74", "8: found 00, expected 90", "nothing was written"],
         after=holds(with_bytes(DATA, {3: b"\x75", 8: b"\x00"}), listing=KEPT)),
    dict(name="applied in part: failed, the bytes that hold their new value marked",
         args=ARGS, files={"app.exe": with_bytes(DATA, {8: b"\xcc"})}, runs=[SRC], failed=True,
         result={"changed": False, "mismatches": [
             {"offset": 8, "found": "cc", "expected": "90", "holds_new": True}]},
         msg=["--resume finishes it"]),
    dict(name="resume: --resume, the edits made",
         args=dict(ARGS, resume=True), files={"app.exe": with_bytes(DATA, {8: b"\xcc"})},
         runs=[SRC + ["--resume"]],
         result={"changed": True, "edits": [{"offset": 3, "old": "74", "new": "eb"}]},
         after=holds(PATCHED)),
    dict(name="rva: --rva, each edit's address beside its offset",
         args=dict(ARGS, rva=True), files={"app.exe": PE, "app.1337": PE_PATCH},
         runs=[SRC + ["--rva"]],
         result={"edits": [{"offset": 0x210, "address": 0x1010, "old": "%02x" % PE[0x210],
                            "new": "%02x" % (PE[0x210] ^ 0xFF)}]},
         after=holds(PE_PATCHED)),
    dict(name="backup: made in a directory of its own, renamed beside the file, that "
              "directory removed",
         args=dict(ARGS, backup=True), runs=[SRC + ["backup"]],
         result={"changed": True},
         after=lambda d, result: (
             result["backup_file"].startswith(d + "/app.exe.")
             and result["backup_file"].endswith("~")
             and holds(DATA, os.path.basename(result["backup_file"]),
                       KEPT + [os.path.basename(result["backup_file"])])(d, result)
             and holds(PATCHED)(d, result) and not glob.glob(d + "/.niblo-backup-*"))),
    dict(name="backup where nothing is written: no file, no directory left",
         args=dict(ARGS, backup=True), files={"app.exe": PATCHED}, runs=[SRC + ["backup"]],
         result={"changed": False}, absent=["backup_file"], after=holds(PATCHED, listing=KEPT)),
    dict(name="backup in check mode: -n, NIBLO asked for none",
         args=dict(ARGS, backup=True), check=True, runs=[SRC + ["backup", "-n"]],
         result={"changed": True}, absent=["backup_file"], after=holds(DATA, listing=KEPT)),
    dict(name="chksum: the checksum written, and the note of a signature broken",
         args=dict(ARGS, chksum="total", rva=True), files={"app.exe": PE, "app.1337": PE_PATCH},
         runs=[SRC + ["--rva", "chksum:total"]],
         result={"changed": True,
                 "checksum": {"old": 0xDEADBEEF, "new": reference_chsum(PE_PATCHED, 0x80 + 88)},
                 "notes": ["{d}/app.exe carried a signature that this change breaks."]}),
    dict(name="chksum in check mode: no checksum said, none written",
         args=dict(ARGS, chksum="normal", rva=True), check=True,
         files={"app.exe": PE, "app.1337": PE_PATCH}, runs=[SRC + ["--rva", "chksum:normal", "-n"]],
         result={"changed": True}, absent=["checksum", "notes"], after=holds(PE)),
    dict(name="a system error: failed with its path and reason",
         args=dict(ARGS, dest="{d}/gone.exe"),
         runs=[["--json", "-s{d}/gone.exe", "apply:{d}/app.1337"]],
         failed=True, result={"changed": False, "outcome": "error", "rc": 1},
         msg=["Input file specified, was not correct: {d}/gone.exe: No such file or "
              "directory"]),
    dict(name="a patch that does not fit the file: failed, nothing written",
         args=ARGS, files={"app.exe": DATA[:6]}, runs=[SRC], failed=True,
         result={"changed": False, "outcome": "error"},
         msg=["address 8 lies beyond the end of the file."], after=holds(DATA[:6], listing=KEPT)),
    dict(name="found: BPS in check mode: changed, the size of the file it would make",
         args=BPS_ARGS, setup=made_bps, check=True, runs=[BPS + ["-n"]],
         result={"changed": True, "edits": [], "size": len(GROWN)},
         msg=["would hold %d bytes" % len(GROWN)], after=holds(DATA)),
    dict(name="BPS: changed, the size and CRC of the file made",
         args=BPS_ARGS, setup=made_bps, runs=[BPS],
         result={"changed": True, "edits": [], "size": len(GROWN),
                 "crc32": zlib.crc32(GROWN)},
         after=holds(GROWN)),
    dict(name="IPS: an edit per record, in the patch's order, and the size of the file made",
         args=IPS_ARGS, files={"app.ips": IPS_PATCH}, runs=[IPS],
         result={"changed": True, "size": len(DATA) + 2,
                 "edits": [{"offset": 0x20, "old": DATA[0x20:0x22].hex(), "new": "6869"},
                           {"offset": len(DATA) - 1, "old": DATA[-1:].hex(), "new": "212121"},
                           {"offset": 3, "old": "74", "new": "eb"}]},
         msg=["holds %d bytes" % (len(DATA) + 2)],
         after=holds(IPS_DONE)),
    dict(name="BPS applied already: ok",
         args=BPS_ARGS, setup=made_bps, files={"app.exe": GROWN}, runs=[BPS],
         result={"changed": False, "outcome": "applied_already"}),
    dict(name="placed, then a step failed: changed and failed",
         args=ARGS, mode="fails_after", runs=[SRC], failed=True,
         result={"changed": True, "edits": EDITS},
         msg=["Input file specified, was not correct: {d}/app.exe.gone"]),
    dict(name="found: a NIBLO without --json is refused with what it printed",
         args=ARGS, mode="no_json", runs=[SRC], failed=True, result={"rc": 0},
         msg=["gave no report in JSON lines"], keys_not_checked=True),
    dict(name="found: a report cut short (no end) is no success",
         args=ARGS, mode="cut", runs=[SRC], failed=True, msg=["no end object"],
         keys_not_checked=True),
    dict(name="found: a file placed in check mode is a failure, not a change to come",
         args=CHANGE, check=True, mode="ignores_n", runs=[CHANGE_ARGV + ["-n"]],
         failed=True, result={"changed": True}, msg=["check mode", "{d}/app.exe"]),
    dict(name="change: -m:hex, change: and to:, --exact and expect:",
         args=CHANGE, runs=[CHANGE_ARGV],
         result={"changed": True, "edits": [{"offset": 32, "old": "7403", "new": "eb03"}]},
         after=holds(CHANGED)),
    dict(name="change of text without a match and without expect: ok",
         args={"dest": "{d}/app.exe", "find": "old name", "replace": "new"},
         runs=[["--json", "-s{d}/app.exe", "-m:text", "change:old name", "to:new"]],
         result={"changed": False, "outcome": "no_match", "rc": 2}),
    dict(name="change with expect, made already: the replace value found expect times, ok",
         args=CHANGE, files={"app.exe": CHANGED}, runs=[CHANGE_ARGV, PROBE_ARGV],
         result={"changed": False, "outcome": "changed_already", "edits": []}),
    dict(name="change with expect, neither value there: failed with NIBLO's error",
         args=CHANGE, files={"app.exe": bytes(64)}, runs=[CHANGE_ARGV, PROBE_ARGV],
         failed=True, result={"changed": False, "rc": 1},
         msg=["0 matches where 1 were expected."]),
    dict(name="found: change with expect, too many matches: failed, no second run, no edit "
              "said made",
         args=CHANGE, files={"app.exe": with_bytes(DATA, {0x30: b"\x74\x03"})},
         runs=[CHANGE_ARGV], failed=True, result={"changed": False, "edits": []},
         msg=["2 matches where 1 were expected."]),
    dict(name="change absent: the replace value changed back to the find value",
         args=dict(CHANGE, state="absent"), files={"app.exe": CHANGED},
         runs=[["--json", "-s{d}/app.exe", "-m:hex", "change:eb03", "to:7403", "--exact",
                "expect:1"]],
         result={"changed": True}, after=holds(DATA)),
    dict(name="src and find together: refused before NIBLO runs",
         args=dict(ARGS, find="a", replace="b"), runs=[], failed=True,
         msg=["mutually exclusive"], keys_not_checked=True),
    dict(name="hex with a patch file: refused before NIBLO runs",
         args=dict(ARGS, hex=True), runs=[], failed=True, msg=["find"],
         keys_not_checked=True),
]


def documented_returns():
    import yaml  # pylint: disable=import-outside-toplevel
    namespace = {}
    with open(common.MODULE, encoding="utf-8") as f:
        source = f.read()
    start = source.index("RETURN = r'''")
    exec(source[start:source.index("'''\n", start + 13) + 4], namespace)  # pylint: disable=exec-used
    return set(yaml.safe_load(namespace["RETURN"]))


def fill(value, names):
    if isinstance(value, str):
        for key, text in names.items():
            value = value.replace("{" + key + "}", text)
        return value
    if isinstance(value, list):
        return [fill(v, names) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, names) for k, v in value.items()}
    return value


def run_case(case, python, scratch, niblo, returns):
    number = CASES.index(case)
    d = os.path.join(scratch, "case%d" % number)
    os.makedirs(d)
    wrapper = os.path.join(scratch, "niblo")
    names = {"d": d, "niblo": wrapper}
    files = {"app.exe": DATA, "app.1337": PATCH}
    if "setup" in case:
        case["setup"](niblo, d)
    files.update(case.get("files", {}))
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    args = dict(fill(case["args"], names), niblo=wrapper,
                _ansible_check_mode=case.get("check", False), _ansible_diff=case.get("diff", False))
    args_path = os.path.join(scratch, "args%d.json" % number)
    with open(args_path, "w", encoding="utf-8") as f:
        json.dump({"ANSIBLE_MODULE_ARGS": args}, f)
    log = os.path.join(scratch, "log%d" % number)
    env = dict(os.environ, REAL_NIBLO=niblo, NIBLO_LOG=log, NIBLO_MODE=case.get("mode", "plain"))
    done = subprocess.run([python, common.MODULE, args_path],
                          capture_output=True, env=env, cwd=scratch, timeout=120, check=False)
    problems = []
    try:
        result = json.loads(done.stdout)
    except ValueError:
        return [f"the module printed no result: {done.stdout!r} {done.stderr!r}"]
    calls = []
    if os.path.exists(log):
        with open(log, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f]
    wanted = fill(case["runs"], names)
    if calls != wanted:
        problems.append(f"command lines {calls}, wanted {wanted}")
    if bool(result.get("failed")) != case.get("failed", False):
        problems.append(f"failed is {result.get('failed')}: {result.get('msg')}")
    for key, value in fill(case.get("result", {}), names).items():
        if result.get(key) != value:
            problems.append(f"{key} is {result.get(key)!r}, wanted {value!r}")
    for key in case.get("absent", []):
        if key in result:
            problems.append(f"{key} given: {result[key]!r}")
    for text in fill(case.get("msg", []), names):
        if text not in result.get("msg", ""):
            problems.append(f"msg {result.get('msg')!r} lacks {text!r}")
    if not case.get("keys_not_checked"):
        undocumented = set(result) - returns - COMMON_KEYS
        if undocumented:
            problems.append(f"keys that RETURN does not document: {sorted(undocumented)}")
    if "after" in case and not case["after"](d, result):
        problems.append(f"the files afterwards: {sorted(os.listdir(d))}, result {result}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--niblo", required=True)
    parser.add_argument("-k", default="", help="run the cases whose name holds this")
    options = parser.parse_args()
    common.under_ansible_python()
    python = sys.executable
    niblo = os.path.abspath(options.niblo)
    returns = documented_returns()
    scratch = common.scratch_dir()
    try:
        why = common.json_niblo(niblo, scratch)
        if why:
            print("FAIL " + why)
            return 1
        with open(os.path.join(scratch, "niblo"), "w", encoding="utf-8") as f:
            f.write(WRAPPER.replace("{python}", python, 1))
        os.chmod(os.path.join(scratch, "niblo"), 0o755)
        failures = 0
        cases = [c for c in CASES if options.k in c["name"]]
        # The cases share nothing but the wrapper; each module run mostly waits on Python
        # starting, so a few run at once.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            outcomes = list(pool.map(lambda c: run_case(c, python, scratch, niblo, returns),
                                     cases))
        for case, problems in zip(cases, outcomes):
            print(("FAIL " if problems else "ok   ") + case["name"])
            for problem in problems:
                print("     " + problem)
            failures += bool(problems)
        print(f"{len(cases) - failures} of {len(cases)} cases passed")
        return 1 if failures else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
