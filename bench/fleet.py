#!/usr/bin/env python3
"""Where a playbook that patches a fleet spends its time: in Ansible or in NIBLO.

    python3 bench/fleet.py --niblo build/niblo [--hosts 20] [--mib 64] [--edits 16]
                           [--forks 5 20] [--rounds 3] [--dir DIR]

An inventory of --hosts local hosts, each with a directory of its own under DIR (default
TMPDIR or /tmp) holding a file of --mib MiB, patched by the collection's module
(contrib/ansible) with a patch of --edits bytes spread over the file, with each number of
--forks (hosts at a time). NIBLO runs through a small shell wrapper that logs when each run
starts and ends. Each round, for each number of forks, the median of which is printed:
  * ping: ansible.builtin.ping on every host, the least a task costs Ansible;
  * apply: the patch applied on every host (changed), then again (ok), then taken back
    (changed): the playbook's time, the time NIBLO's runs took added up, and the time
    during which at least one NIBLO ran (its busy time);
  * alone: the same NIBLO commands run one after another without Ansible.
What to read: NIBLO's busy time as a share of the playbook's time, and the playbook's time
against ping's; every figure comes from this one run, so the ratios hold on a busy machine
too. Needs ansible-core and a NIBLO with --json.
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
    parser.add_argument("--forks", type=int, nargs="+", default=[5, 20])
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

        def play(name, forks, **extra):
            """The playbook's time, NIBLO's runs' time added up, NIBLO's busy time, and
            the number of NIBLO runs."""
            if os.path.exists(log):
                os.remove(log)
            extra["niblo"] = wrapper
            start = time.perf_counter()
            run = subprocess.run([playbook_tool, "-i", os.path.join(work, "inventory"),
                                  "-e", json.dumps(extra), os.path.join(work, "play", name)],
                                 capture_output=True, text=True, check=False,
                                 env=dict(env, ANSIBLE_FORKS=str(forks)))
            seconds = time.perf_counter() - start
            if run.returncode != 0:
                sys.exit(f"{name} {extra} failed:\n{run.stdout}{run.stderr}")
            spans = []
            if os.path.exists(log):
                with open(log, encoding="ascii") as f:
                    spans = [tuple(int(v) / 1e9 for v in line.split()) for line in f]
            if name == "patch.yml" and len(spans) != len(hosts):
                sys.exit(f"{len(spans)} NIBLO runs for {len(hosts)} hosts")
            return seconds, sum(e - s for s, e in spans), busy(spans), len(spans)

        def alone(revert):
            start = time.perf_counter()
            for host in hosts:
                cmd = [niblo, "--json", "-s" + os.path.join(work, host, "app.bin"),
                       "apply:" + os.path.join(files, "app.1337")] + (["--revert"] if revert
                                                                     else [])
                subprocess.run(cmd, capture_output=True, check=True)
            return time.perf_counter() - start

        figures = {}

        def keep(key, value):
            figures.setdefault(key, []).append(value)

        play("ping.yml", options.forks[0])  # a warm-up: Ansible's caches and the page cache
        for _ in range(options.rounds):
            for forks in options.forks:
                keep((forks, "ping"), play("ping.yml", forks))
                keep((forks, "apply"), play("patch.yml", forks))
                keep((forks, "again"), play("patch.yml", forks))
                keep((forks, "revert"), play("patch.yml", forks, state="absent"))
            keep("alone", alone(False))
            keep("alone_back", alone(True))

        def median(key, index=None):
            return statistics.median(f if index is None else f[index] for f in figures[key])

        print(f"{options.hosts} hosts, {options.mib} MiB each, {options.edits} edits, "
              f"median of {options.rounds} rounds; times in seconds")
        print("%-6s %-22s %10s %10s %10s %7s %7s"
              % ("forks", "play", "playbook", "NIBLO sum", "NIBLO busy", "busy %", "x ping"))
        for forks in options.forks:
            ping = median((forks, "ping"), 0)
            print("%-6d %-22s %10.2f %10s %10s %7s %7.2f" % (forks, "ping (Ansible alone)", ping,
                                                             "", "", "", 1))
            for name, label in (("apply", "apply (changed)"), ("again", "apply again (ok)"),
                                ("revert", "take back (changed)")):
                wall, total, covered = (median((forks, name), i) for i in range(3))
                print("%-6d %-22s %10.2f %10.2f %10.2f %6.1f%% %7.2f"
                      % (forks, label, wall, total, covered, 100 * covered / wall, wall / ping))
        print("%-6s %-22s %10s %10.2f" % ("", "NIBLO alone, apply", "", median("alone")))
        print("%-6s %-22s %10s %10.2f" % ("", "NIBLO alone, take back", "", median("alone_back")))
        print("busy %: the share of the playbook's time during which a NIBLO ran; x ping: the "
              "playbook's time over ping's.")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
