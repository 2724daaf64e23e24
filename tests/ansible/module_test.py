#!/usr/bin/env python3
"""The module's reading of NIBLO's reports, run as Ansible runs it, against reports of
JSON lines recorded in the form --json writes them.

    module_test.py [-k SUBSTRING]

Each case runs contrib/ansible/plugins/modules/niblo_patch.py with its arguments, as
Ansible does on a host (the arguments in a file, check and diff mode among them), with a
stand-in for niblo that logs each command line and prints the case's report. A case checks
the command lines the module ran, the task's result (a subset of its keys), that it failed
or not, and that every key of the result is one the module's RETURN documents.
"""
import argparse
import concurrent.futures
import glob
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402  pylint: disable=wrong-import-position

# Keys of a result that Ansible itself sets or documents for every module.
COMMON_KEYS = {"changed", "failed", "msg", "diff", "invocation", "warnings", "deprecations"}

FAKE_NIBLO = r'''#!{python}
import json, os, sys
log = os.environ["FAKE_NIBLO_LOG"]
done = 0
if os.path.exists(log):
    with open(log) as f:
        done = len(f.readlines())
with open(log, "a") as f:
    f.write(json.dumps(dict(argv=sys.argv[1:], cwd=os.getcwd())) + "\n")
with open(os.environ["FAKE_NIBLO_PLAN"]) as f:
    plan = json.load(f)
if done >= len(plan):
    sys.stderr.write("a run the case did not plan\n")
    sys.exit(99)
step = plan[done]
for name, text in step["make"].items():
    with open(os.path.join(os.getcwd(), name), "w") as f:
        f.write(text)
sys.stdout.write(step["stdout"].replace("{cwd}", os.getcwd()))
sys.exit(step["status"])
'''

SRC = ["--json", "-s{d}/app.exe", "apply:{d}/app.1337"]


def begin(run, dry_run=False):
    obj = {"type": "begin", "run": run, "sources": ["{d}/app.exe"], "version": "1.99"}
    if dry_run:
        obj["dry_run"] = True
    return obj


def end(status, outcome, **counts):
    return dict(type="end", status=status, outcome=outcome, **counts)


def edit(offset, old, new, **more):
    return dict(type="edit", offset=offset, old=old, new=new, **more)


def mismatch(offset, found, expected, holds_new=False):
    obj = dict(type="mismatch", offset=offset, found=found, expected=expected)
    if holds_new:
        obj["holds_new"] = True
    return obj


RESULT = {"type": "result", "path": "{d}/app.exe"}
EDITS = [{"offset": 3, "old": "74", "new": "eb"}, {"offset": 8, "old": "90", "new": "cc"}]


def run(argv, objects, status, make=None):
    """One run of the stand-in: the command line it must get (after the program) and what
    it prints (objects as JSON lines, a str as it is) and ends with."""
    return dict(argv=argv, objects=objects, status=status, make=make or {})


PATCH = {"dest": "{d}/app.exe", "src": "{d}/app.1337"}
CHANGE = {"dest": "{d}/app.exe", "find": "7403", "replace": "eb03", "hex": True,
          "exact": True, "expect": 1}
CHANGE_ARGV = ["--json", "-s{d}/app.exe", "-m:hex", "change:7403", "to:eb03", "--exact",
               "expect:1"]
PROBE_ARGV = ["--json", "-s{d}/app.exe", "-m:hex", "find:eb03", "expect:1", "--exact"]

CASES = [
    dict(name="apply: each edit, changed",
         args=PATCH,
         runs=[run(SRC, [begin("apply"), edit(3, "74", "eb"), edit(8, "90", "cc"), RESULT,
                         end(0, "done", edits=2)], 0)],
         result={"changed": True, "edits": EDITS, "outcome": "done", "rc": 0,
                 "cmd": ["{niblo}"] + SRC}),
    dict(name="apply in check and diff mode: -n, changed, the edits as a diff",
         args=PATCH, check=True, diff=True,
         runs=[run(SRC + ["-n"], [begin("apply", True), edit(3, "74", "eb"),
                                  edit(8, "90", "cc"), end(0, "done", edits=2)], 0)],
         result={"changed": True, "edits": EDITS,
                 "diff": {"before_header": "{d}/app.exe", "after_header": "{d}/app.exe",
                          "before": "00000003: 74\n00000008: 90\n",
                          "after": "00000003: eb\n00000008: cc\n"}}),
    dict(name="applied already: ok",
         args=PATCH, diff=True,
         runs=[run(SRC, [begin("apply"), end(0, "applied_already")], 0)],
         result={"changed": False, "edits": [], "outcome": "applied_already"},
         absent=["diff", "backup_file"]),
    dict(name="absent: --revert, taken back already is ok",
         args=dict(PATCH, state="absent"),
         runs=[run(SRC + ["--revert"], [begin("revert"), end(0, "taken_back_already")], 0)],
         result={"changed": False, "outcome": "taken_back_already"}),
    dict(name="mismatch: failed with each mismatch, nothing changed",
         args=PATCH,
         runs=[run(SRC, [begin("apply"), mismatch(4, "03", "04"), mismatch(9, "00", "90"),
                         end(1, "mismatch")], 1)],
         failed=True,
         result={"changed": False, "outcome": "mismatch", "rc": 1,
                 "mismatches": [
                     {"offset": 4, "found": "03", "expected": "04", "holds_new": False},
                     {"offset": 9, "found": "00", "expected": "90", "holds_new": False}]},
         msg=["4: found 03, expected 04", "9: found 00, expected 90"]),
    dict(name="applied in part: failed, the bytes that hold their new value marked",
         args=PATCH,
         runs=[run(SRC, [begin("apply"), mismatch(8, "cc", "90", holds_new=True),
                         {"type": "error", "text": "The patch is applied in part (1 of 2 "
                                                   "bytes); --resume finishes it."},
                         end(1, "error")], 1)],
         failed=True,
         result={"changed": False, "mismatches": [
             {"offset": 8, "found": "cc", "expected": "90", "holds_new": True}]},
         msg=["--resume finishes it"]),
    dict(name="resume: --resume, the edits made",
         args=dict(PATCH, resume=True),
         runs=[run(SRC + ["--resume"], [begin("apply"), edit(3, "74", "eb"), RESULT,
                                        end(0, "done", edits=1)], 0)],
         result={"changed": True, "edits": [{"offset": 3, "old": "74", "new": "eb"}]}),
    dict(name="rva: --rva, each edit's address beside its offset",
         args=dict(PATCH, rva=True),
         runs=[run(SRC + ["--rva"], [begin("apply"), edit(0x403, "74", "eb", address=0x1003),
                                     RESULT, end(0, "done", edits=1)], 0)],
         result={"edits": [{"offset": 0x403, "address": 0x1003, "old": "74", "new": "eb"}]}),
    dict(name="backup: made in a directory of its own, renamed beside the file, that "
              "directory removed",
         args=dict(PATCH, backup=True),
         runs=[run(SRC + ["backup"], [begin("apply"), edit(3, "74", "eb"),
                                      {"type": "backup", "path": "{cwd}/app.BAK"}, RESULT,
                                      end(0, "done", edits=1)], 0,
                   make={"app.BAK": "the old bytes"})],
         result={"changed": True},
         after=lambda d, result: (
             result["backup_file"].startswith(d + "/app.exe.")
             and result["backup_file"].endswith("~")
             and open(result["backup_file"], encoding="utf-8").read() == "the old bytes"
             and not glob.glob(d + "/.niblo-backup-*"))),
    dict(name="backup where nothing is written: no file, no directory left",
         args=dict(PATCH, backup=True),
         runs=[run(SRC + ["backup"], [begin("apply"), end(0, "applied_already")], 0)],
         result={"changed": False}, absent=["backup_file"],
         after=lambda d, result: sorted(os.listdir(d)) == ["app.1337", "app.exe"]),
    dict(name="backup in check mode: -n, NIBLO asked for none",
         args=dict(PATCH, backup=True), check=True,
         runs=[run(SRC + ["backup", "-n"], [begin("apply", True), edit(3, "74", "eb"),
                                            end(0, "done", edits=1)], 0)],
         result={"changed": True}, absent=["backup_file"]),
    dict(name="chksum: the checksum written, and a note",
         args=dict(PATCH, chksum="total"),
         runs=[run(SRC + ["chksum:total"],
                   [begin("apply"), edit(3, "74", "eb"), RESULT,
                    {"type": "checksum", "path": "{d}/app.exe", "old": 0, "new": 94021},
                    {"type": "note", "text": "{d}/app.exe carried a signature that this "
                                             "change breaks."},
                    end(0, "done", edits=1)], 0)],
         result={"changed": True, "checksum": {"old": 0, "new": 94021},
                 "notes": ["{d}/app.exe carried a signature that this change breaks."]}),
    dict(name="a system error: failed with its path and reason",
         args=PATCH,
         runs=[run(SRC, [begin("apply"),
                         {"type": "error", "text": "Input file specified, was not correct",
                          "path": "{d}/app.exe", "reason": "No such file or directory"},
                         end(1, "error")], 1)],
         failed=True, result={"changed": False, "outcome": "error", "rc": 1},
         msg=["Input file specified, was not correct: {d}/app.exe: No such file or "
              "directory"]),
    dict(name="placed, then a step failed: changed and failed",
         args=PATCH,
         runs=[run(SRC, [begin("apply"), edit(3, "74", "eb"), RESULT,
                         {"type": "error", "text": "Result file specified, was not correct",
                          "path": "{d}/app.exe", "reason": "Operation not permitted"},
                         end(1, "error", edits=1)], 1)],
         failed=True, result={"changed": True}),
    dict(name="found: a NIBLO without --json is refused with what it printed",
         args=PATCH,
         runs=[run(SRC, [" * Note: argument '--json' was ignored.",
                         "         hex address [0X0003] 74 => eb"], 0)],
         failed=True, result={"rc": 0}, msg=["gave no report in JSON lines"],
         keys_not_checked=True),
    dict(name="found: a report cut short (no end) is no success",
         args=PATCH,
         runs=[run(SRC, [begin("apply"), edit(3, "74", "eb")], 137)],
         failed=True, msg=["no end object"], keys_not_checked=True),
    dict(name="found: a file placed in check mode is a failure, not a change to come",
         args=CHANGE, check=True,
         runs=[run(CHANGE_ARGV + ["-n"], [begin("change"), edit(0x20, "7403", "eb03"), RESULT,
                                          end(0, "done", matches=1, edits=1)], 0)],
         failed=True, result={"changed": True}, msg=["check mode", "{d}/app.exe"]),
    dict(name="change: -m:hex, change: and to:, --exact and expect:",
         args=CHANGE,
         runs=[run(CHANGE_ARGV, [begin("change"), edit(0x20, "7403", "eb03"), RESULT,
                                 end(0, "done", matches=1, edits=1)], 0)],
         result={"changed": True, "edits": [{"offset": 32, "old": "7403", "new": "eb03"}]}),
    dict(name="change of text without a match and without expect: ok",
         args={"dest": "{d}/app.exe", "find": "old name", "replace": "new"},
         runs=[run(["--json", "-s{d}/app.exe", "-m:text", "change:old name", "to:new"],
                   [begin("change"), end(2, "no_match", matches=0)], 2)],
         result={"changed": False, "outcome": "no_match", "rc": 2}),
    dict(name="change with expect, made already: the replace value found expect times, ok",
         args=CHANGE,
         runs=[run(CHANGE_ARGV, [begin("change"),
                                 {"type": "error", "text": "Error: 0 matches where 1 were expected."},
                                 end(1, "error", matches=0)], 1),
               run(PROBE_ARGV, [begin("find"), {"type": "match", "offset": 32,
                                                "bytes": "eb03"},
                                end(0, "done", matches=1)], 0)],
         result={"changed": False, "outcome": "changed_already", "edits": []}),
    dict(name="change with expect, neither value there: failed with NIBLO's error",
         args=CHANGE,
         runs=[run(CHANGE_ARGV, [begin("change"),
                                 {"type": "error", "text": "Error: 0 matches where 1 were expected."},
                                 end(1, "error", matches=0)], 1),
               run(PROBE_ARGV, [begin("find"),
                                {"type": "error", "text": "Error: 0 matches where 1 were expected."},
                                end(1, "error", matches=0)], 1)],
         failed=True, result={"changed": False, "rc": 1},
         msg=["0 matches where 1 were expected."]),
    dict(name="change with expect, too many matches: failed, no second run",
         args=CHANGE,
         runs=[run(CHANGE_ARGV, [begin("change"),
                                 {"type": "error", "text": "Error: 2 matches where 1 were expected."},
                                 end(1, "error", matches=2)], 1)],
         failed=True, msg=["2 matches where 1 were expected."]),
    dict(name="change absent: the replace value changed back to the find value",
         args=dict(CHANGE, state="absent"),
         runs=[run(["--json", "-s{d}/app.exe", "-m:hex", "change:eb03", "to:7403", "--exact",
                    "expect:1"], [begin("change"), edit(0x20, "eb03", "7403"), RESULT,
                                  end(0, "done", matches=1, edits=1)], 0)],
         result={"changed": True}),
    dict(name="src and find together: refused before NIBLO runs",
         args=dict(PATCH, find="a", replace="b"), runs=[], failed=True,
         msg=["mutually exclusive"], keys_not_checked=True),
    dict(name="hex with a patch file: refused before NIBLO runs",
         args=dict(PATCH, hex=True), runs=[], failed=True, msg=["find"],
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


def run_case(case, python, scratch, returns):
    d = os.path.join(scratch, "case%d" % CASES.index(case))
    os.makedirs(d)
    fake = os.path.join(scratch, "niblo")
    names = {"d": d, "niblo": fake}
    for name in ("app.exe", "app.1337"):
        with open(os.path.join(d, name), "w", encoding="utf-8") as f:
            f.write(name)
    plan = []
    for step in case["runs"]:
        lines = [o if isinstance(o, str) else json.dumps(fill(o, names))
                 for o in step["objects"]]
        plan.append(dict(stdout="".join(line + "\n" for line in lines),
                         status=step["status"], make=step["make"]))
    plan_path = os.path.join(scratch, "plan%d.json" % CASES.index(case))
    with open(plan_path, "w", encoding="utf-8") as f:
        json.dump(plan, f)
    args = dict(fill(case["args"], names), niblo=fake, _ansible_check_mode=case.get("check", False),
                _ansible_diff=case.get("diff", False))
    args_path = os.path.join(scratch, "args%d.json" % CASES.index(case))
    with open(args_path, "w", encoding="utf-8") as f:
        json.dump({"ANSIBLE_MODULE_ARGS": args}, f)
    log = os.path.join(scratch, "log%d" % CASES.index(case))
    env = dict(os.environ, FAKE_NIBLO_PLAN=plan_path, FAKE_NIBLO_LOG=log)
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
            calls = [json.loads(line)["argv"] for line in f]
    wanted = [fill(step["argv"], names) for step in case["runs"]]
    if calls != wanted:
        problems.append(f"command lines {calls}, wanted {wanted}")
    if bool(result.get("failed")) != case.get("failed", False):
        problems.append(f"failed is {result.get('failed')}")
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
    parser.add_argument("-k", default="", help="run the cases whose name holds this")
    options = parser.parse_args()
    common.under_ansible_python()
    python = sys.executable
    returns = documented_returns()
    scratch = common.scratch_dir()
    try:
        with open(os.path.join(scratch, "niblo"), "w", encoding="utf-8") as f:
            f.write(FAKE_NIBLO.replace("{python}", python, 1))
        os.chmod(os.path.join(scratch, "niblo"), 0o755)
        failures = 0
        cases = [c for c in CASES if options.k in c["name"]]
        # The cases share nothing but the stand-in; each module run mostly waits on Python
        # starting, so a few run at once.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            outcomes = list(pool.map(lambda c: run_case(c, python, scratch, returns), cases))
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
