#!/usr/bin/env python3
"""Real playbooks against real files: the module patching a fleet of hosts.

    playbook_test.py --niblo PATH_TO_NIBLO [--hosts N]

An inventory of N hosts (4 by default), each a local connection with a directory of its
own that holds its copy of a file, patched by ansible-playbook with the collection in this
tree and the NIBLO given. In order: check mode changes nothing and says what would change;
the first run patches every host (with a backup, and the diff shown); the second is ok
everywhere; the patch is taken back from a copy on each host (remote_src) and the files
are as they were; a host whose file differs fails with its mismatch, keeping its file,
while the others are patched; a patch applied in part fails until resume finishes it (where
NIBLO knows --resume); a guarded change without a patch file is made once, then ok.

Skipped (status 77, with the reason) without ansible-core or with a NIBLO that has no
--json.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402  pylint: disable=wrong-import-position

SIZE = 64 * 1024
EDITS = (0x10, 0x1234, 0xFFF0)
MARK_AT = 0x800
MARK = b"release 1.0"
MARK_NEW = b"release 2.0"

PATCH_PLAY = """\
- hosts: fleet
  gather_facts: false
  tasks:
    - name: patch
      niblo.core.niblo_patch:
        src: "{{ (work ~ '/app.1337') if (remote | default(false) | bool) else 'app.1337' }}"
        remote_src: "{{ remote | default(false) }}"
        dest: "{{ work }}/app.exe"
        state: "{{ state | default('present') }}"
        backup: "{{ backup | default(false) }}"
        resume: "{{ resume | default(omit) }}"
        niblo: "{{ niblo }}"
"""

CHANGE_PLAY = """\
- hosts: fleet
  gather_facts: false
  tasks:
    - name: change
      niblo.core.niblo_patch:
        dest: "{{ work }}/app.exe"
        find: "release 1.0"
        replace: "release 2.0"
        exact: true
        expect: 1
        state: "{{ state | default('present') }}"
        niblo: "{{ niblo }}"
"""


def original():
    data = bytearray(random.Random(1337).randbytes(SIZE))
    data[MARK_AT:MARK_AT + len(MARK)] = MARK
    return bytes(data)


def patched(data):
    data = bytearray(data)
    for offset in EDITS:
        data[offset] ^= 0xFF
    return bytes(data)


def patch_text(data):
    lines = [">app.exe"] + ["%08X:%02X->%02X" % (o, data[o], data[o] ^ 0xFF) for o in EDITS]
    return "".join(line + "\n" for line in lines)


def knows_resume(niblo, scratch):
    """Whether NIBLO finishes a patch applied in part (--resume), tried on a small file in
    a dry run."""
    source = os.path.join(scratch, "resume.bin")
    with open(source, "wb") as f:
        f.write(b"\x10\x01")
    with open(source + ".1337", "w", encoding="ascii") as f:
        f.write("0:00->10\n1:01->11\n")
    run = subprocess.run([niblo, "--json", "-s" + source, "apply:" + source + ".1337",
                          "--resume", "-n"], capture_output=True, timeout=60, check=False)
    lines = run.stdout.decode(errors="replace").splitlines()
    try:
        return json.loads(lines[-1]).get("outcome") == "done"
    except (ValueError, IndexError):
        return False


class Fleet:
    def __init__(self, scratch, niblo, count):
        self.scratch = scratch
        self.niblo = niblo
        self.hosts = ["host%02d" % n for n in range(1, count + 1)]
        self.env = common.ansible_env(scratch)
        self.env.update(ANSIBLE_CALLBACK_PLUGINS=os.path.join(common.HERE, "callback_plugins"),
                        ANSIBLE_CALLBACKS_ENABLED="niblo_record",
                        NIBLO_RECORD=os.path.join(scratch, "record.jsonl"))
        self.playbooks = os.path.join(scratch, "playbooks")
        os.makedirs(os.path.join(self.playbooks, "files"))
        for name, text in (("patch.yml", PATCH_PLAY), ("change.yml", CHANGE_PLAY)):
            with open(os.path.join(self.playbooks, name), "w", encoding="utf-8") as f:
                f.write(text)
        with open(os.path.join(self.playbooks, "files", "app.1337"), "w", encoding="utf-8") as f:
            f.write(patch_text(original()))
        lines = ["[fleet]"]
        lines += [f"{h} work={self.work(h)}" for h in self.hosts]
        lines += ["[fleet:vars]", "ansible_connection=local",
                  f"ansible_python_interpreter={common.ansible_python()}"]
        self.inventory = os.path.join(scratch, "inventory")
        with open(self.inventory, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        for host in self.hosts:
            os.makedirs(self.work(host))
            self.put(host, original())
            shutil.copy(os.path.join(self.playbooks, "files", "app.1337"), self.work(host))

    def work(self, host):
        return os.path.join(self.scratch, "hosts", host)

    def file(self, host):
        return os.path.join(self.work(host), "app.exe")

    def put(self, host, data):
        with open(self.file(host), "wb") as f:
            f.write(data)

    def read(self, host):
        with open(self.file(host), "rb") as f:
            return f.read()

    def play(self, playbook, *options, **extra):
        """ansible-playbook's status, what it printed, and each host's result."""
        record = self.env["NIBLO_RECORD"]
        if os.path.exists(record):
            os.remove(record)
        extra = dict(extra, niblo=self.niblo)
        cmd = [common.ansible_tool("ansible-playbook"), "-i", self.inventory,
               "-e", json.dumps(extra), *options, os.path.join(self.playbooks, playbook)]
        run = subprocess.run(cmd, capture_output=True, text=True, env=self.env,
                             cwd=self.scratch, timeout=600, check=False)
        results = {}
        if os.path.exists(record):
            with open(record, encoding="utf-8") as f:
                for line in f:
                    entry = json.loads(line)
                    results[entry["host"]] = entry
        return run.returncode, run.stdout + run.stderr, results


class Checks:
    def __init__(self):
        self.failures = 0
        self.step = ""

    def begin(self, step):
        self.step = step
        print("--- " + step)

    def that(self, condition, what):
        if not condition:
            self.failures += 1
            # Enough of a playbook's output to show the failure, not pages of it.
            print(f"FAIL {self.step}: {what[:6000]}")
        return condition


def expect_hosts(checks, fleet, results, status, output, hosts=None):
    for host in hosts or fleet.hosts:
        entry = results.get(host)
        if not checks.that(entry is not None, f"{host} has no result:\n{output}"):
            continue
        checks.that(entry["status"] == status,
                    f"{host} is {entry['status']}, wanted {status}: {entry['result']}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--niblo", required=True)
    parser.add_argument("--hosts", type=int, default=4)
    options = parser.parse_args()
    common.ansible_tool("ansible-playbook")
    niblo = os.path.abspath(options.niblo)
    scratch = common.scratch_dir()
    try:
        why = common.json_niblo(niblo, scratch)
        if why:
            common.skip(why)
        fleet = Fleet(scratch, niblo, options.hosts)
        checks = Checks()
        old, new = original(), patched(original())

        checks.begin("check mode: changed, nothing written")
        rc, output, results = fleet.play("patch.yml", "--check")
        checks.that(rc == 0, f"status {rc}:\n{output}")
        expect_hosts(checks, fleet, results, "changed", output)
        for host in fleet.hosts:
            checks.that(fleet.read(host) == old, f"{host}'s file was written")
            checks.that(sorted(os.listdir(fleet.work(host))) == ["app.1337", "app.exe"],
                        f"{host}'s directory: {os.listdir(fleet.work(host))}")

        checks.begin("first run: changed on every host, each edit shown, a backup each")
        rc, output, results = fleet.play("patch.yml", "--diff", backup=True)
        checks.that(rc == 0, f"status {rc}:\n{output}")
        expect_hosts(checks, fleet, results, "changed", output)
        for offset in EDITS:
            shown = ("-%08X: %02x" % (offset, old[offset]), "+%08X: %02x" % (offset, new[offset]))
            checks.that(all(output.count(s) == len(fleet.hosts) for s in shown),
                        f"the diff does not show {shown} for each host:\n{output}")
        for host in fleet.hosts:
            checks.that(fleet.read(host) == new, f"{host}'s file is not patched")
            result = results.get(host, {}).get("result", {})
            wanted = [dict(offset=o, old="%02x" % old[o], new="%02x" % new[o]) for o in EDITS]
            checks.that(result.get("edits") == wanted, f"{host}'s edits: {result.get('edits')}")
            backup = result.get("backup_file", "")
            checks.that(os.path.dirname(backup) == fleet.work(host) and os.path.isfile(backup),
                        f"{host}'s backup: {backup!r}")
            if os.path.isfile(backup):
                with open(backup, "rb") as f:
                    checks.that(f.read() == old, f"{host}'s backup is not the old file")
                os.remove(backup)
            left = sorted(os.listdir(fleet.work(host)))
            checks.that(left == ["app.1337", "app.exe"], f"{host}'s directory: {left}")

        checks.begin("second run: ok on every host, nothing written")
        stamps = {h: os.stat(fleet.file(h)).st_mtime_ns for h in fleet.hosts}
        rc, output, results = fleet.play("patch.yml", backup=True)
        checks.that(rc == 0, f"status {rc}:\n{output}")
        expect_hosts(checks, fleet, results, "ok", output)
        for host in fleet.hosts:
            checks.that(os.stat(fleet.file(host)).st_mtime_ns == stamps[host],
                        f"{host}'s file was written again")
            checks.that("backup_file" not in results.get(host, {}).get("result", {}),
                        f"{host} names a backup where nothing was written")

        checks.begin("revert from a patch file on each host: every file as it was")
        rc, output, results = fleet.play("patch.yml", state="absent", remote=True)
        checks.that(rc == 0, f"status {rc}:\n{output}")
        expect_hosts(checks, fleet, results, "changed", output)
        for host in fleet.hosts:
            checks.that(fleet.read(host) == old, f"{host}'s file is not as it was")
        rc, output, results = fleet.play("patch.yml", state="absent")
        checks.that(rc == 0, f"status {rc}:\n{output}")
        expect_hosts(checks, fleet, results, "ok", output)

        checks.begin("a host whose file differs fails with its mismatch; the others go on")
        odd = fleet.hosts[len(fleet.hosts) // 2]
        differing = bytearray(old)
        differing[EDITS[1]] ^= 0x01
        fleet.put(odd, bytes(differing))
        rc, output, results = fleet.play("patch.yml")
        checks.that(rc == 2, f"status {rc}, wanted 2 (a host failed):\n{output}")
        others = [h for h in fleet.hosts if h != odd]
        expect_hosts(checks, fleet, results, "changed", output, others)
        expect_hosts(checks, fleet, results, "failed", output, [odd])
        mismatches = results.get(odd, {}).get("result", {}).get("mismatches")
        checks.that(mismatches == [dict(offset=EDITS[1], found="%02x" % differing[EDITS[1]],
                                        expected="%02x" % old[EDITS[1]], holds_new=False)],
                    f"{odd}'s mismatches: {mismatches}")
        checks.that(fleet.read(odd) == bytes(differing), f"{odd}'s file was written")
        checks.that("%X: found" % EDITS[1] in output, f"the output does not name the mismatch")
        for host in others:
            checks.that(fleet.read(host) == new, f"{host}'s file is not patched")

        checks.begin("a patch applied in part fails, each byte that holds its new value "
                     "marked; resume finishes it")
        if not knows_resume(niblo, scratch):
            print("skipped: this NIBLO does not know --resume")
        else:
            for host in fleet.hosts:
                fleet.put(host, old)
            part = bytearray(old)
            part[EDITS[0]] = new[EDITS[0]]
            fleet.put(odd, bytes(part))
            rc, output, results = fleet.play("patch.yml")
            checks.that(rc == 2, f"status {rc}, wanted 2 (a host failed):\n{output}")
            expect_hosts(checks, fleet, results, "changed", output, others)
            expect_hosts(checks, fleet, results, "failed", output, [odd])
            mismatches = results.get(odd, {}).get("result", {}).get("mismatches")
            checks.that(mismatches == [dict(offset=EDITS[0], found="%02x" % new[EDITS[0]],
                                            expected="%02x" % old[EDITS[0]], holds_new=True)],
                        f"{odd}'s mismatches: {mismatches}")
            checks.that(fleet.read(odd) == bytes(part), f"{odd}'s file was written")
            rc, output, results = fleet.play("patch.yml", resume=True)
            checks.that(rc == 0, f"status {rc}:\n{output}")
            expect_hosts(checks, fleet, results, "ok", output, others)
            expect_hosts(checks, fleet, results, "changed", output, [odd])
            edits = results.get(odd, {}).get("result", {}).get("edits")
            checks.that(edits == [dict(offset=o, old="%02x" % old[o], new="%02x" % new[o])
                                  for o in EDITS[1:]], f"{odd}'s edits: {edits}")
            checks.that(all(fleet.read(h) == new for h in fleet.hosts), "a file is not patched")

        checks.begin("a guarded change without a patch file: check mode, changed, then ok")
        for host in fleet.hosts:
            fleet.put(host, old)
        rc, output, results = fleet.play("change.yml", "--check")
        checks.that(rc == 0, f"status {rc}:\n{output}")
        expect_hosts(checks, fleet, results, "changed", output)
        checks.that(all(fleet.read(h) == old for h in fleet.hosts), "check mode wrote a file")
        rc, output, results = fleet.play("change.yml")
        checks.that(rc == 0, f"status {rc}:\n{output}")
        expect_hosts(checks, fleet, results, "changed", output)
        changed = old[:MARK_AT] + MARK_NEW + old[MARK_AT + len(MARK):]
        checks.that(all(fleet.read(h) == changed for h in fleet.hosts), "a file is not changed")
        rc, output, results = fleet.play("change.yml")
        checks.that(rc == 0, f"status {rc}:\n{output}")
        expect_hosts(checks, fleet, results, "ok", output)
        rc, output, results = fleet.play("change.yml", state="absent")
        checks.that(rc == 0, f"status {rc}:\n{output}")
        expect_hosts(checks, fleet, results, "changed", output)
        checks.that(all(fleet.read(h) == old for h in fleet.hosts), "a change is not taken back")

        print(f"{checks.failures} checks failed" if checks.failures else "all checks passed")
        return 1 if checks.failures else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
