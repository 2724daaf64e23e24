#!/usr/bin/env python3
"""The collection's documentation and Ansible's own checks of it.

    docs_test.py docs     ansible-doc shows the module; its documented options are its
                          argument table (names, types, defaults, choices, aliases); every
                          option and return value has its description; the examples use
                          only documented options, and so do the READMEs' playbooks;
                          galaxy.yml has the program's version
    docs_test.py sanity   ansible-test sanity on a copy of the collection, the tests that
                          need nothing from outside (the others install their tools from
                          the Python Package Index, which this machine may not reach; the
                          docs check above stands in for validate-modules)

Skipped (status 77, with the reason) without ansible-core.
"""
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402  pylint: disable=wrong-import-position

# The sanity tests that run from ansible-core alone, without a virtual environment of
# tools fetched from the Python Package Index.
SELF_CONTAINED = [
    "action-plugin-docs", "compile", "empty-init", "future-import-boilerplate",
    "line-endings", "metaclass-boilerplate", "no-assert", "no-basestring",
    "no-dict-iteritems", "no-dict-iterkeys", "no-dict-itervalues", "no-get-exception",
    "no-illegal-filenames", "no-main-display", "no-smart-quotes", "no-unicode-literals",
    "replace-urlopen", "shebang", "symlinks", "use-argspec-type-path", "use-compat-six",
]


def load_module():
    import importlib.util  # pylint: disable=import-outside-toplevel
    found = importlib.util.spec_from_file_location("niblo_patch", common.MODULE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def project_version():
    with open(os.path.join(common.SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(niblo VERSION ([0-9.]+)", f.read()).group(1)


def readme_playbooks():
    """(where, text) of each indented YAML block that names the module in the README's
    and the collection's README."""
    blocks = []
    for readme in (os.path.join(common.SOURCE, "README.md"),
                   os.path.join(common.COLLECTION, "README.md")):
        with open(readme, encoding="utf-8") as f:
            lines = f.read().split("\n")
        block, start = [], 0
        for number, line in enumerate(lines + ["(end)"], 1):
            if line.startswith("    ") or (line == "" and block):
                start = start or number
                block.append(line[4:])
                continue
            if block and block[0].startswith("- hosts:"):
                blocks.append((f"{os.path.relpath(readme, common.SOURCE)} line {start}",
                               "\n".join(block)))
            block, start = [], 0
    if not blocks:
        sys.exit("no playbook found in the READMEs")
    return blocks


def check_docs(problems):
    import yaml  # pylint: disable=import-outside-toplevel
    scratch = common.scratch_dir()
    try:
        env = common.ansible_env(scratch)
        run = subprocess.run([common.ansible_tool("ansible-doc"), "-j", common.FQCN],
                             capture_output=True, text=True, env=env, timeout=300, check=False)
        if run.returncode != 0:
            problems.append(f"ansible-doc -j failed: {run.stderr}")
            return
        doc = json.loads(run.stdout)[common.FQCN]
        shown = subprocess.run([common.ansible_tool("ansible-doc"), common.FQCN],
                               capture_output=True, text=True, env=env, timeout=300, check=False)
        if shown.returncode != 0 or "RETURN VALUES" not in shown.stdout:
            problems.append(f"ansible-doc does not show the module: {shown.stderr}")
        text = shown.stdout
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    accepted = load_module().ARGUMENT_SPEC
    options = doc["doc"]["options"]
    if set(options) != set(accepted):
        problems.append(f"options documented {sorted(options)}, taken {sorted(accepted)}")
    for name in sorted(set(options) & set(accepted)):
        documented, taken = options[name], accepted[name]
        if not documented.get("description"):
            problems.append(f"option {name} has no description")
        for field, fallback in (("type", "str"), ("required", False), ("default", None),
                                ("choices", None), ("aliases", None)):
            if documented.get(field, fallback) != taken.get(field, fallback):
                problems.append(f"option {name}: {field} documented "
                                f"{documented.get(field, fallback)!r}, taken "
                                f"{taken.get(field, fallback)!r}")

    def check_returns(entries, where):
        for name, entry in entries.items():
            for field in ("description", "type", "returned"):
                if not entry.get(field):
                    problems.append(f"return value {where}{name} has no {field}")
            check_returns(entry.get("contains", {}), f"{where}{name}.")
    returns = doc["return"]
    check_returns(returns, "")

    # What a user reads: ansible-doc's text names each option and each return value (those
    # inside another too) on a line of its own, "- NAME" ("= NAME" for a required option).
    def names_of(entries):
        found = set(entries)
        for entry in entries.values():
            found |= names_of(entry.get("contains", {}))
        return found
    listed = set(re.findall(r"^\s*- (\w+)$", text.split("RETURN VALUES")[-1], re.M))
    if names_of(returns) - listed:
        problems.append(f"ansible-doc does not show the return values "
                        f"{names_of(returns) - listed}")
    listed = set(re.findall(r"^[-=] (\w+)$", text.split("RETURN VALUES")[0], re.M))
    if set(accepted) - listed:
        problems.append(f"ansible-doc does not show the options {set(accepted) - listed}")
    for wanted in ("edits", "mismatches", "backup_file", "checksum", "size", "outcome"):
        if wanted not in returns:
            problems.append(f"return value {wanted} is not documented")

    names = set(accepted) | {a for o in accepted.values() for a in o.get("aliases", [])}
    for task in yaml.safe_load(doc["examples"]):
        args = task.get(common.FQCN)
        if args is None:
            problems.append(f"an example that does not use {common.FQCN}: {task}")
        elif set(args) - names:
            problems.append(f"an example uses options not documented: {set(args) - names}")
        elif ("src" in args) == ("find" in args):
            problems.append(f"an example with neither or both of src and find: {task}")

    for where, play in readme_playbooks():
        tasks = [t for p in yaml.safe_load(play) for t in p.get("tasks", [])]
        for task in tasks:
            args = task.get(common.FQCN, {})
            if set(args) - names:
                problems.append(f"{where} uses options not documented: {set(args) - names}")
        if not any(common.FQCN in t for t in tasks):
            problems.append(f"{where} does not use {common.FQCN}")

    with open(os.path.join(common.COLLECTION, "galaxy.yml"), encoding="utf-8") as f:
        galaxy = yaml.safe_load(f)
    wanted = project_version() + ".0"
    if galaxy["version"] != wanted:
        problems.append(f"galaxy.yml has version {galaxy['version']}, the program {wanted}")
    if doc["doc"].get("version_added") != wanted:
        problems.append(f"version_added is {doc['doc'].get('version_added')}, wanted {wanted}")


def check_sanity(problems):
    ansible_test = common.ansible_tool("ansible-test")
    scratch = common.scratch_dir()
    try:
        # ansible-test works on a collection where it lies as installed, and keeps its
        # own files under HOME.
        tree = os.path.join(scratch, "ansible_collections", "niblo", "core")
        shutil.copytree(common.COLLECTION, tree,
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "tests"))
        env = dict(common.ansible_env(scratch), HOME=scratch)
        python = "%d.%d" % sys.version_info[:2]
        cmd = [ansible_test, "sanity", "--python", python, "--color", "no"]
        for test in SELF_CONTAINED:
            cmd += ["--test", test]
        run = subprocess.run(cmd, capture_output=True, text=True, cwd=tree, env=env,
                             timeout=600, check=False)
        print(run.stdout + run.stderr)
        if run.returncode != 0:
            problems.append(f"ansible-test sanity ended with status {run.returncode}")
        print("Left out (they install their tools from the Python Package Index): "
              "ansible-doc, import, pep8, pylint, runtime-metadata, validate-modules, "
              "yamllint; the docs test checks what validate-modules and ansible-doc would.")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("docs", "sanity"):
        sys.exit("usage: docs_test.py docs|sanity")
    common.under_ansible_python()
    problems = []
    (check_docs if sys.argv[1] == "docs" else check_sanity)(problems)
    for problem in problems:
        print("FAIL " + problem)
    print(f"{len(problems)} problems" if problems else "all checks passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
