#!/usr/bin/env python3
"""Where a playbook that patches a fleet spends its time: in Ansible or in NIBLO.

    python3 bench/fleet.py --niblo build/niblo [--hosts 20] [--mib 64] [--edits 16]
                           [--forks 5] [--rounds 3] [--dir DIR]

An inventory of --hosts local hosts, each with a directory of its own under DIR (default
TMPDIR or /tmp) holding a file of --mib MiB, patched by the collection's module
(contrib/ansible) with a patch of --edits bytes spread over the file, --forks hosts at a
time. NIBLO runs through a small shell wrapper that logs when each run starts and ends.
Each round, the median of which is printed:
  * ping: ansible.builtin.ping on every host, the least a task costs Ansible;
  * apply: the patch applied on every host (changed), then again (ok), then taken back
    (changed): the playbook's time, the time NIBLO's runs took added up, and the time
    during which at least one NIBLO ran;
  * alone: the same NIBLO commands run one after another without Ansible.
What to read: NIBLO's busy time against the playbook's. Needs ansible-core and a NIBLO
with --json.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "ansible"))
import common  # noqa: E402  pylint: disable=wrong-import-position

MIB = 1 << 20

WRAPPER = """#!/bin/sh
start=$(date +%s%N)
"{niblo}" "$@"
status=$?
echo "$start $(date +%s%N)" >> "{log}"
exit $status
"""

PLAY = """\
- hosts: fleet
  gather_facts: false
  tasks:
    - name: patch
      niblo.core.niblo_patch:
        src: app.1337
        dest: "{{ work }}/app.bin"
        state: "{{ state | default('present') }}"
        niblo: "{{ niblo }}"
"""

PING = """\
- hosts: fleet
  gather_facts: false
  tasks:
    - name: ping
      ansible.builtin.ping:
"""


def busy(spans):
    """The time during which at least one of the (start, end) spans ran."""
    total, reach = 0, None
    for start, end in sorted(spans):
        if reach is None or start > reach:
            total += end - start
            reach = end
        elif end > reach:
            total += end - reach
            reach = end
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--niblo", required=True)
    parser.add_argument("--hosts", type=int, default=20)
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--edits", type=int, default=16)
    parser.add_argument("--forks", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", default=os.environ.get("TMPDIR", "/tmp"))
    options = parser.parse_args()
    playbook_tool = common.ansible_tool("ansible-playbook")
    niblo = os.path.abspath(options.niblo)
    work = tempfile.mkdtemp(prefix="niblo-fleet-", dir=options.dir)
    try:
        why = common.json_niblo(niblo, work)
        if why:
            sys.exit(why)
        size = options.mib * MIB
        data = bytearray(random.Random(7).randbytes(size))
        step = size // options.edits
        offsets = [i * step + step // 2 for i in range(options.edits)]
        files = os.path.join(work, "play", "files")
        os.makedirs(files)
        with open(os.path.join(files, "app.1337"), "w", encoding="ascii") as f:
            f.write(">app.bin\n")
            for o in offsets:
                f.write("%08X:%02X->%02X\n" % (o, data[o], data[o] ^ 0xFF))
        hosts = ["host%02d" % n for n in range(1, options.hosts + 1)]
        inventory = ["[fleet]"]
        for host in hosts:
            os.makedirs(os.path.join(work, host))
            with open(os.path.join(work, host, "app.bin"), "wb") as f:
                f.write(data)
            inventory.append(f"{host} work={os.path.join(work, host)}")
        inventory += ["[fleet:vars]", "ansible_connection=local",
                      f"ansible_python_interpreter={common.ansible_python()}"]
        with open(os.path.join(work, "inventory"), "w", encoding="utf-8") as f:
            f.write("\n".join(inventory) + "\n")
        for name, text in (("patch.yml", PLAY), ("ping.yml", PING)):
            with open(os.path.join(work, "play", name), "w", encoding="utf-8") as f:
                f.write(text)
        log = os.path.join(work, "spans")
        wrapper = os.path.join(work, "niblo")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(WRAPPER.format(niblo=niblo, log=log))
        os.chmod(wrapper, 0o755)
        env = common.ansible_env(work)
        env["ANSIBLE_FORKS"] = str(options.forks)

        def play(name, **extra):
            if os.path.exists(log):
                os.remove(log)
            extra["niblo"] = wrapper
            start = time.perf_counter()
            run = subprocess.run([playbook_tool, "-i", os.path.join(work, "inventory"),
                                  "-e", json.dumps(extra), os.path.join(work, "play", name)],
                                 capture_output=True, text=True, env=env, check=False)
            seconds = time.perf_counter() - start
            if run.returncode != 0:
                sys.exit(f"{name} {extra} failed:\n{run.stdout}{run.stderr}")
            spans = []
            if os.path.exists(log):
                with open(log, encoding="ascii") as f:
                    spans = [tuple(int(v) / 1e9 for v in line.split()) for line in f]
            return seconds, sum(e - s for s, e in spans), busy(spans), len(spans)

        def alone(revert):
            start = time.perf_counter()
            for host in hosts:
                cmd = [niblo, "--json", "-s" + os.path.join(work, host, "app.bin"),
                       "apply:" + os.path.join(files, "app.1337")] + (["--revert"] if revert
                                                                     else [])
                subprocess.run(cmd, capture_output=True, check=True)
            return time.perf_counter() - start

        figures = {k: [] for k in ("ping", "apply", "again", "revert", "alone", "alone_back")}
        play("ping.yml")  # a warm-up: Ansible's caches and the page cache
        for _ in range(options.rounds):
            figures["ping"].append(play("ping.yml"))
            figures["apply"].append(play("patch.yml"))
            figures["again"].append(play("patch.yml"))
            figures["revert"].append(play("patch.yml", state="absent"))
            figures["alone"].append(alone(False))
            figures["alone_back"].append(alone(True))

        def median(name, index):
            return statistics.median(f[index] for f in figures[name])

        print(f"{options.hosts} hosts, {options.mib} MiB each, {options.edits} edits, "
              f"{options.forks} forks, median of {options.rounds} rounds")
        print("%-28s %10s %12s %12s %6s" % ("run", "playbook s", "NIBLO sum s", "NIBLO busy s",
                                            "busy %"))
        print("%-28s %10.2f" % ("ping (Ansible alone)", median("ping", 0)))
        for name, label in (("apply", "apply (changed)"), ("again", "apply again (ok)"),
                            ("revert", "take back (changed)")):
            wall, total, covered = median(name, 0), median(name, 1), median(name, 2)
            print("%-28s %10.2f %12.2f %12.2f %5.1f%%"
                  % (label, wall, total, covered, 100 * covered / wall))
        print("%-28s %10s %12.2f" % ("NIBLO alone, apply", "", statistics.median(figures["alone"])))
        print("%-28s %10s %12.2f" % ("NIBLO alone, take back", "",
                                     statistics.median(figures["alone_back"])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
