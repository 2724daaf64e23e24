#!/usr/bin/env python3
"""Real playbooks against real files: the module patching a fleet of hosts.

    playbook_test.py --niblo PATH_TO_NIBLO [--hosts N] [--cmake CMAKE --build BUILD_DIR]

An inventory of N hosts (4 by default), each a local connection with a directory of its
own that holds its copy of a file, patched by ansible-playbook with the collection in this
tree and the NIBLO given. In order: check mode changes nothing and says, without diff
mode, what would change; the first run patches every host (with a backup, and the diff
shown); the second is ok everywhere; the patch is taken back from a copy on each host
(remote_src) and the files are as they were; a host whose file differs fails with its
mismatch, keeping its file, while the others are patched; a host without the file and one
whose file the patch does not fit fail with NIBLO's reasons; a patch applied in part fails
until resume finishes it; a BPS patch (made by NIBLO) is a change in check mode, then made,
then ok; a guarded change without a patch file is made once, then ok. Then the user nobody
runs a play on files of their own: patched with a backup, then ok; a file of theirs in a
directory they cannot write is patched in place, and a backup there fails before anything
is written. Last, with --cmake and --build, NIBLO installed (cmake --install) into a
prefix is found on the PATH without the module's niblo option.

Skipped (status 77, with the reason) without ansible-core; the steps as nobody are skipped
(and say so) where the machine cannot run them.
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
NOBODY = 65534

PATCH_PLAY = """\
- hosts: fleet
  gather_facts: false
  tasks:
    - name: patch
      niblo.core.niblo_patch:
        src: "{{ (work ~ '/' ~ patch) if (remote | default(false) | bool) else patch }}"
        remote_src: "{{ remote | default(false) }}"
        dest: "{{ work }}/app.exe"
        state: "{{ state | default('present') }}"
        backup: "{{ backup | default(false) }}"
        resume: "{{ resume | default(omit) }}"
        niblo: "{{ niblo | default(omit) }}"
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


def grown(data):
    """What the BPS patch makes: bytes changed, bytes put in, and a longer file."""
    return data[:0x100] + b"new bytes" + data[0x100:0x2000] + bytes(range(256)) * 4 + data[0x2000:]


def patch_text(data):
    lines = [">app.exe"] + ["%08X:%02X->%02X" % (o, data[o], data[o] ^ 0xFF) for o in EDITS]
    return "".join(line + "\n" for line in lines)


def another_user(scratch):
    """None where this machine can run ansible-playbook as the user nobody in `scratch`,
    else why not."""
    if os.geteuid() != 0:
        return "running a play as another user needs root"
    if shutil.which("setpriv") is None:
        return "setpriv (util-linux) is not installed"
    # ansible-playbook's workers share semaphores, which live in /dev/shm.
    if not os.path.isdir("/dev/shm") or not os.stat("/dev/shm").st_mode & 0o002:
        return "/dev/shm lets no other user make semaphores there, which ansible-playbook needs"
    path = os.path.dirname(os.path.abspath(scratch))
    while os.path.dirname(path) != path:
        if not os.stat(path).st_mode & 0o001:
            return f"{path} lets no other user pass"
        path = os.path.dirname(path)
    return None


class Fleet:
    """Hosts under `base`, each a local connection; as `user` (a user id), the playbooks
    run as that user, who owns the hosts' directories and files."""

    def __init__(self, base, niblo, count, user=None):
        self.base = base
        self.niblo = niblo
        self.user = user
        self.hosts = ["host%02d" % n for n in range(1, count + 1)]
        # Another user may not read the tree (a checkout in root's home): the collection,
        # the callback that records each host's result and NIBLO are theirs to read in
        # copies under `base`.
        callbacks = os.path.join(common.HERE, "callback_plugins")
        if user is not None:
            callbacks = shutil.copytree(callbacks, os.path.join(base, "callback_plugins"),
                                        ignore=shutil.ignore_patterns("__pycache__"))
            if niblo is not None:
                self.niblo = shutil.copy2(niblo, os.path.join(base, "niblo"))
        self.env = common.ansible_env(base, copy=user is not None)
        self.env.update(ANSIBLE_CALLBACK_PLUGINS=callbacks,
                        ANSIBLE_CALLBACKS_ENABLED="niblo_record",
                        NIBLO_RECORD=os.path.join(base, "record.jsonl"))
        if user is not None:
            self.env["HOME"] = base
        self.playbooks = os.path.join(base, "playbooks")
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
        self.inventory = os.path.join(base, "inventory")
        with open(self.inventory, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        for host in self.hosts:
            os.makedirs(self.work(host))
            self.put(host, original())
            shutil.copy(os.path.join(self.playbooks, "files", "app.1337"), self.work(host))
        if user is not None:
            for root, dirs, files in os.walk(base):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.lchown(name, user, user)

    def work(self, host):
        return os.path.join(self.base, "hosts", host)

    def file(self, host):
        return os.path.join(self.work(host), "app.exe")

    def put(self, host, data, path=None):
        path = path or self.file(host)
        with open(path, "wb") as f:
            f.write(data)
        if self.user is not None:
            os.chown(path, self.user, self.user)

    def read(self, host):
        with open(self.file(host), "rb") as f:
            return f.read()

    def play(self, playbook, *options, env=None, **extra):
        """ansible-playbook's status, what it printed, and each host's result. The NIBLO
        given is the module's niblo option unless niblo=None is given."""
        record = self.env["NIBLO_RECORD"]
        if os.path.exists(record):
            os.remove(record)
        extra = dict(dict(niblo=self.niblo, patch="app.1337"), **extra)
        if extra["niblo"] is None:
            del extra["niblo"]
        cmd = [common.ansible_tool("ansible-playbook"), "-i", self.inventory,
               "-e", json.dumps(extra), *options, os.path.join(self.playbooks, playbook)]
        if self.user is not None:
            cmd = ["setpriv", f"--reuid={self.user}", f"--regid={self.user}",
                   "--clear-groups"] + cmd
        run = subprocess.run(cmd, capture_output=True, text=True, env=dict(self.env, **(env or {})),
                             cwd=self.base, timeout=600, check=False)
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


def result_of(results, host):
    return results.get(host, {}).get("result", {})


def patching(checks, fleet, niblo):
    """The patch file on every host: check mode, changed, ok, taken back, and the hosts
    where it cannot be made."""
    old, new = original(), patched(original())
    wanted = [dict(offset=o, old="%02x" % old[o], new="%02x" % new[o]) for o in EDITS]

    checks.begin("check mode: changed, nothing written, the edits said without diff mode")
    rc, output, results = fleet.play("patch.yml", "--check")
    checks.that(rc == 0, f"status {rc}:\n{output}")
    expect_hosts(checks, fleet, results, "changed", output)
    checks.that("%08X:" % EDITS[0] not in output, f"a diff is shown without --diff:\n{output}")
    for host in fleet.hosts:
        checks.that(fleet.read(host) == old, f"{host}'s file was written")
        checks.that(sorted(os.listdir(fleet.work(host))) == ["app.1337", "app.exe"],
                    f"{host}'s directory: {os.listdir(fleet.work(host))}")
        result = result_of(results, host)
        checks.that(result.get("edits") == wanted and result.get("msg") == "3 edits would be made"
                    and "diff" not in result, f"{host}'s result: {result}")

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
        result = result_of(results, host)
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
    checks.that("changed=1" not in output, f"the recap:\n{output}")
    for host in fleet.hosts:
        checks.that(os.stat(fleet.file(host)).st_mtime_ns == stamps[host],
                    f"{host}'s file was written again")
        checks.that("backup_file" not in result_of(results, host),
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
    others = [h for h in fleet.hosts if h != odd]
    differing = bytearray(old)
    differing[EDITS[1]] ^= 0x01
    fleet.put(odd, bytes(differing))
    rc, output, results = fleet.play("patch.yml")
    checks.that(rc == 2, f"status {rc}, wanted 2 (a host failed):\n{output}")
    expect_hosts(checks, fleet, results, "changed", output, others)
    expect_hosts(checks, fleet, results, "failed", output, [odd])
    mismatches = result_of(results, odd).get("mismatches")
    checks.that(mismatches == [dict(offset=EDITS[1], found="%02x" % differing[EDITS[1]],
                                    expected="%02x" % old[EDITS[1]], holds_new=False)],
                f"{odd}'s mismatches: {mismatches}")
    checks.that(fleet.read(odd) == bytes(differing), f"{odd}'s file was written")
    said = ("the file does not match the patch (%X: found %02x, expected %02x); nothing was "
            "written" % (EDITS[1], differing[EDITS[1]], old[EDITS[1]]))
    checks.that(f"fatal: [{odd}]: FAILED!" in output and said in output,
                f"the output does not say {said!r} for {odd}:\n{output}")
    for host in others:
        checks.that(fleet.read(host) == new, f"{host}'s file is not patched")

    checks.begin("a host without the file and one whose file the patch does not fit fail "
                 "with NIBLO's reasons; the others go on")
    gone, short = fleet.hosts[0], fleet.hosts[-1]
    for host in fleet.hosts:
        fleet.put(host, old)
    os.remove(fleet.file(gone))
    fleet.put(short, old[:EDITS[-1]])
    rc, output, results = fleet.play("patch.yml")
    checks.that(rc == 2, f"status {rc}, wanted 2 (a host failed):\n{output}")
    expect_hosts(checks, fleet, results, "failed", output, [gone, short])
    expect_hosts(checks, fleet, results, "changed", output, fleet.hosts[1:-1])
    for host, said in ((gone, "Input file specified, was not correct: %s: No such file or "
                              "directory" % fleet.file(gone)),
                       (short, "Error: address %X lies beyond the end of the file." % EDITS[-1])):
        msg = result_of(results, host).get("msg", "")
        checks.that(msg == said and said in output, f"{host} says {msg!r}, wanted {said!r}")
    checks.that(not os.path.exists(fleet.file(gone)), f"{gone} has a file")
    checks.that(fleet.read(short) == old[:EDITS[-1]], f"{short}'s file was written")
    checks.that(sorted(os.listdir(fleet.work(short))) == ["app.1337", "app.exe"],
                f"{short}'s directory: {os.listdir(fleet.work(short))}")

    checks.begin("a patch applied in part fails, each byte that holds its new value marked; "
                 "resume finishes it")
    for host in fleet.hosts:
        fleet.put(host, old)
    part = bytearray(old)
    part[EDITS[0]] = new[EDITS[0]]
    fleet.put(odd, bytes(part))
    rc, output, results = fleet.play("patch.yml")
    checks.that(rc == 2, f"status {rc}, wanted 2 (a host failed):\n{output}")
    expect_hosts(checks, fleet, results, "changed", output, others)
    expect_hosts(checks, fleet, results, "failed", output, [odd])
    mismatches = result_of(results, odd).get("mismatches")
    checks.that(mismatches == [dict(offset=EDITS[0], found="%02x" % new[EDITS[0]],
                                    expected="%02x" % old[EDITS[0]], holds_new=True)],
                f"{odd}'s mismatches: {mismatches}")
    checks.that("--resume finishes it" in result_of(results, odd).get("msg", ""),
                f"{odd}'s message: {result_of(results, odd).get('msg')}")
    checks.that(fleet.read(odd) == bytes(part), f"{odd}'s file was written")
    rc, output, results = fleet.play("patch.yml", resume=True)
    checks.that(rc == 0, f"status {rc}:\n{output}")
    expect_hosts(checks, fleet, results, "ok", output, others)
    expect_hosts(checks, fleet, results, "changed", output, [odd])
    edits = result_of(results, odd).get("edits")
    checks.that(edits == wanted[1:], f"{odd}'s edits: {edits}")
    checks.that(all(fleet.read(h) == new for h in fleet.hosts), "a file is not patched")

    checks.begin("a BPS patch made by NIBLO: a change in check mode, made, then ok")
    target = grown(old)
    for host in fleet.hosts:
        fleet.put(host, old)
    made = os.path.join(fleet.base, "target")
    with open(made, "wb") as f:
        f.write(target)
    run = subprocess.run([niblo, "-s" + fleet.file(fleet.hosts[0]), "-s" + made,
                          "patch:" + os.path.join(fleet.playbooks, "files", "app.bps")],
                         capture_output=True, timeout=60, check=False)
    checks.that(run.returncode == 0, f"patch:app.bps: {run.stdout!r}")
    for options, status in ((["--check"], "changed"), ([], "changed"), ([], "ok")):
        rc, output, results = fleet.play("patch.yml", *options, patch="app.bps")
        checks.that(rc == 0, f"status {rc}:\n{output}")
        expect_hosts(checks, fleet, results, status, output)
        checks.that(all(result_of(results, h).get("size") == len(target) for h in fleet.hosts),
                    f"a host does not give the size {len(target)}: {results}")
        checks.that(all(fleet.read(h) == (old if options else target) for h in fleet.hosts),
                    f"after {options}: a file is not as it should be")


def changing(checks, fleet):
    checks.begin("a guarded change without a patch file: check mode, changed, then ok")
    old = original()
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


def as_nobody(checks, scratch, niblo):
    """The user nobody patches files they own, as a user without root runs a play."""
    checks.begin("as nobody: their files patched with a backup of their own, then ok")
    why = another_user(scratch)
    if why:
        print("skipped: " + why)
        return
    os.chmod(scratch, 0o711)
    base = os.path.join(scratch, "nobody")
    os.mkdir(base)
    fleet = Fleet(base, niblo, 2, user=NOBODY)
    old, new = original(), patched(original())
    for host in fleet.hosts:
        os.chmod(fleet.file(host), 0o640)
    rc, output, results = fleet.play("patch.yml", backup=True)
    checks.that(rc == 0, f"status {rc}:\n{output}")
    expect_hosts(checks, fleet, results, "changed", output)
    for host in fleet.hosts:
        info = os.stat(fleet.file(host))
        checks.that(fleet.read(host) == new and info.st_uid == NOBODY
                    and info.st_mode & 0o7777 == 0o640,
                    f"{host}'s file: uid {info.st_uid}, mode {oct(info.st_mode)}")
        backup = result_of(results, host).get("backup_file", "")
        if checks.that(os.path.isfile(backup), f"{host}'s backup: {backup!r}"):
            with open(backup, "rb") as f:
                checks.that(f.read() == old and os.stat(backup).st_uid == NOBODY,
                            f"{host}'s backup is not the old file, theirs")
    rc, output, results = fleet.play("patch.yml", backup=True)
    checks.that(rc == 0, f"status {rc}:\n{output}")
    expect_hosts(checks, fleet, results, "ok", output)

    checks.begin("as nobody: their file in a directory they cannot write is patched in "
                 "place; a backup there fails before anything is written")
    locked = os.path.join(base, "locked")
    os.mkdir(locked, 0o755)  # root's
    host = fleet.hosts[0]
    path = os.path.join(locked, "app.exe")
    fleet.put(host, old, path)
    rc, output, results = fleet.play("patch.yml", "--limit", host, backup=True, work=locked)
    expect_hosts(checks, fleet, results, "failed", output, [host])
    msg = result_of(results, host).get("msg", "")
    checks.that(msg.startswith("cannot make a directory for the backup beside " + path),
                f"{host}'s message: {msg!r}")
    with open(path, "rb") as f:
        checks.that(f.read() == old, "the file was written")
    rc, output, results = fleet.play("patch.yml", "--limit", host, work=locked)
    expect_hosts(checks, fleet, results, "changed", output, [host])
    notes = result_of(results, host).get("notes", [])
    checks.that(len(notes) == 1 and notes[0].startswith(f"writing over {path} in place"),
                f"{host}'s notes: {notes}")
    with open(path, "rb") as f:
        checks.that(f.read() == new and os.stat(path).st_uid == NOBODY, "the file is not patched")
    checks.that(os.listdir(locked) == ["app.exe"], f"left in the directory: {os.listdir(locked)}")


def installed(checks, fleet, options):
    checks.begin("NIBLO installed into a prefix, found on the PATH without the niblo option")
    if not options.cmake:
        print("skipped: no --cmake and --build given")
        return
    prefix = os.path.join(fleet.base, "prefix")
    run = subprocess.run([options.cmake, "--install", options.build, "--prefix", prefix],
                         capture_output=True, text=True, timeout=300, check=False)
    if not checks.that(run.returncode == 0, f"cmake --install: {run.stdout}{run.stderr}"):
        return
    program = os.path.join(prefix, "bin", "niblo")
    for host in fleet.hosts:
        fleet.put(host, original())
    path = dict(PATH=os.path.dirname(program) + os.pathsep + fleet.env.get("PATH", os.defpath))
    for status in ("changed", "ok"):
        rc, output, results = fleet.play("patch.yml", env=path, niblo=None)
        checks.that(rc == 0, f"status {rc}:\n{output}")
        expect_hosts(checks, fleet, results, status, output)
        checks.that(all(result_of(results, h).get("cmd", [""])[0] == program
                        for h in fleet.hosts), f"the module ran another program: {results}")
    checks.that(all(fleet.read(h) == patched(original()) for h in fleet.hosts),
                "a file is not patched")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--niblo", required=True)
    parser.add_argument("--hosts", type=int, default=4)
    parser.add_argument("--cmake", help="CMake, to install the build given with --build")
    parser.add_argument("--build", help="the build tree to install")
    options = parser.parse_args()
    common.ansible_tool("ansible-playbook")
    niblo = os.path.abspath(options.niblo)
    scratch = common.scratch_dir()
    try:
        why = common.json_niblo(niblo, scratch)
        if why:
            print("FAIL " + why)
            return 1
        fleet = Fleet(scratch, niblo, options.hosts)
        checks = Checks()
        patching(checks, fleet, niblo)
        changing(checks, fleet)
        as_nobody(checks, scratch, niblo)
        installed(checks, fleet, options)
        print(f"{checks.failures} checks failed" if checks.failures else "all checks passed")
        return 1 if checks.failures else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
