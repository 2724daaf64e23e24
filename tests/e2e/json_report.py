"""What a run with --json must write: JSON Lines on standard output, each object valid
against the schema beside the JSON printer (src/report/report.schema.json), a `begin`
first and an `end` last whose status is the run's exit status, and nothing on standard
error. Used by run_cases.py --json, which runs every case of a table again with --json.

    json_report.py < output.jsonl        checks a report read from standard input
"""
import json
import os
import sys

import jsonschema

SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                           "report", "report.schema.json")
with open(SCHEMA_PATH, encoding="utf-8") as f:
    SCHEMA = json.load(f)
jsonschema.Draft202012Validator.check_schema(SCHEMA)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)

# The status each outcome ends with.
STATUS_OF = {"done": 0, "no_match": 2, "applied_already": 0, "taken_back_already": 0,
             "mismatch": 1, "no_difference": 2, "sizes_differ": 3, "error": 1}

# The command-line words that ask for plain text instead of a report.
HELP_WORDS = ("--help", "--version")


def asks_for_text(args):
    """True when the command line asks for help or the version, which print plain text:
    a switch whose letter is ?, h or H, a word that begins with one, --help, --version, or
    --json alone."""
    rest = [a for a in args if a != "--json"]
    if not rest:
        return True
    for a in rest:
        if a in HELP_WORDS:
            return True
        if a[:1] in ("-", "/") and len(a) > 1 and a[1] in "?hH":
            return True
        if a[:1] in ("?", "h", "H"):
            return True
    return False


def problems(stdout, stderr, status):
    """What is wrong with a report; an empty list when nothing is."""
    found = []
    if stderr:
        found.append(f"standard error holds {stderr[:200]!r}")
    if not stdout.endswith(b"\n"):
        found.append("the report does not end with a line end")
    objects = []
    for number, line in enumerate(stdout.split(b"\n")[:-1], 1):
        try:
            obj = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            found.append(f"line {number} is no JSON: {e}: {line[:200]!r}")
            continue
        for error in VALIDATOR.iter_errors(obj):
            found.append(f"line {number} ({obj.get('type')}): {error.message}")
            break
        objects.append(obj)
    if not objects:
        return found + ["no object at all"]
    types = [o.get("type") for o in objects]
    if types[0] != "begin" or types.count("begin") != 1:
        found.append(f"`begin` is not the first and only one: {types[:5]}")
    if types[-1] != "end" or types.count("end") != 1:
        found.append(f"`end` is not the last and only one: {types[-5:]}")
    end = objects[-1]
    if end.get("type") == "end":
        if end.get("status") != status:
            found.append(f"end.status {end.get('status')}, exit status {status}")
        outcome = end.get("outcome")
        if STATUS_OF.get(outcome) != end.get("status") and outcome != "error":
            found.append(f"outcome {outcome} with status {end.get('status')}")
    return found


def main():
    data = sys.stdin.buffer.read()
    status = int(sys.argv[1]) if len(sys.argv) > 1 else None
    found = problems(data, b"", status)
    if status is None:
        found = [p for p in found if not p.startswith("end.status")]
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
