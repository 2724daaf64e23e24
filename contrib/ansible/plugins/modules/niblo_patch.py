#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: niblo_patch
short_description: Patch bytes of a file with NIBLO, checked first, reported edit by edit
version_added: "1.99.0"
description:
  - Runs the C(niblo) program on the managed host to apply a patch file (I(src)) to a file
    (I(dest)), to take it back (I(state=absent)), or to make one guarded change of
    a value without a patch file (I(find) and I(replace)).
  - NIBLO checks every byte before it writes one. A file that already holds what the patch
    writes is C(ok) and left alone, so a play can run again. A file that holds neither
    the bytes the patch expects nor those it writes is left as it is and the task fails
    with each mismatch; the other hosts go on.
  - NIBLO writes the patched copy first and puts it in the place of the file, keeping its
    time stamp and attributes; a run that fails leaves the file as it was.
  - The module reads NIBLO's report in JSON lines (C(niblo --json)); a NIBLO without that
    switch is refused with what it printed.
  - Check mode runs NIBLO with C(-n) (nothing is written, each edit is still reported);
    diff mode shows each edit as a line of its offset and bytes, before and after.
author:
  - NIBLO developers (@niblo)
notes:
  - The patch file is any that C(niblo apply:) reads, known by its contents (see
    C(man niblo)) - C(.1337) (C(>name), then C(address:old->new) lines; of several C(>name)
    sections, the one named as the file I(dest) names is used), DIF (as disassemblers
    write one), IPS and BPS. IPS and BPS patches keep no old bytes, so they cannot be
    taken back (I(state=absent) fails), and their runs report the size of the file made
    (I(size)); an IPS patch's I(edits) are its records, a BPS patch gives none.
  - I(find) and I(replace) make one C(niblo change:FIND to:REPLACE) run. Without I(expect),
    a file where I(find) matches nothing is C(ok). With I(expect), a file where I(find)
    matches nothing is C(ok) only where I(replace) matches I(expect) times (the change is in
    place already); any other count fails and nothing is written.
  - The module is for POSIX hosts.
requirements:
  - C(niblo) with C(--json) on the managed host (see I(niblo)).
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
  platform:
    platforms: posix
options:
  dest:
    description:
      - The file to patch, on the managed host.
    type: path
    required: true
    aliases: [ originalfile ]
  src:
    description:
      - The patch file (C(.1337), DIF, IPS or BPS). On the controller (looked up as the
        C(copy) module looks up a file, in the role's or play's C(files) directory, or as a
        path) and copied to the host for the run, or, with I(remote_src=true), a path on
        the managed host.
      - One of I(src) and I(find) is required.
    type: path
  remote_src:
    description:
      - Whether I(src) is a path on the managed host rather than on the controller.
    type: bool
    default: false
  state:
    description:
      - C(present) makes the patch's edits (or the change of I(find) to I(replace)).
      - C(absent) takes them back (C(niblo --revert); with I(find), the change of
        I(replace) to I(find)). Not for IPS and BPS patches, which keep no old bytes.
    type: str
    choices: [ present, absent ]
    default: present
  backup:
    description:
      - Keep a copy of the file as it was before the patch, beside I(dest), named as
        Ansible names backups (C(DEST.PID.TIME~)); its path is returned as I(backup_file).
        No copy is made where nothing is written.
    type: bool
    default: false
  resume:
    description:
      - Finish a patch applied in part (C(niblo --resume)), where some bytes hold the value
        the patch writes and every other byte the value it expects. Without it such a file
        fails with its mismatches, each marked I(holds_new).
      - Only with I(src).
    type: bool
  chksum:
    description:
      - Repair the PE checksum of the patched file (C(niblo chksum:normal) or
        C(chksum:total)). C(normal) repairs the image that begins the file, C(total) the
        first image found anywhere in it. The checksum written is returned as
        I(checksum).
    type: str
    choices: [ normal, total ]
  rva:
    description:
      - The patch's addresses are relative virtual addresses of the PE image the file
        begins with (as a debugger exports them), not file offsets (C(niblo --rva)).
      - Only with I(src), and only for C(.1337) patches.
    type: bool
  niblo:
    description:
      - The path of the C(niblo) program on the managed host. By default C(niblo) is looked
        up on the C(PATH) and in the usual binary directories.
    type: path
  find:
    description:
      - The value to change, without a patch file (C(niblo change:)). Text, or hex digits
        with I(hex=true) (C(??) for any byte, C(?) for either half of one).
      - Letters match without regard to case unless I(exact=true).
    type: str
  replace:
    description:
      - What each match of I(find) becomes (C(niblo to:)), written as I(find) is. It may be
        longer, shorter or empty. Required with I(find).
    type: str
  hex:
    description:
      - I(find) and I(replace) are hex digits (C(niblo -m:hex)); without it they are text
        (C(-m:text)).
      - Only with I(find).
    type: bool
  exact:
    description:
      - Letters match only themselves (C(niblo --exact)). Without it C(a) matches C(A) as
        well, in text and in hex alike.
      - Only with I(find).
    type: bool
  expect:
    description:
      - The number of matches I(find) must have (C(niblo expect:N)). With any other number
        nothing is written and the task fails, unless there is no match and I(replace)
        matches this number of times (the change was made already, the task is C(ok)).
      - Only with I(find).
    type: int
'''

EXAMPLES = r'''
- name: Apply a patch kept beside the playbook (files/app.1337) to every host's copy
  niblo.core.niblo_patch:
    src: app.1337
    dest: /opt/app/app.exe
    backup: true

- name: Take the patch back
  niblo.core.niblo_patch:
    src: app.1337
    dest: /opt/app/app.exe
    state: absent

- name: Apply a patch that is on the host already, repairing the PE checksum
  niblo.core.niblo_patch:
    src: /srv/patches/app.1337
    remote_src: true
    dest: /opt/app/app.exe
    chksum: normal

- name: Finish a patch that an earlier run left in part
  niblo.core.niblo_patch:
    src: app.1337
    dest: /opt/app/app.exe
    resume: true

- name: Change one jump, only where it occurs exactly once
  niblo.core.niblo_patch:
    dest: /opt/app/app.exe
    find: "7403"
    replace: "eb03"
    hex: true
    exact: true
    expect: 1

- name: Change a text value in a binary
  niblo.core.niblo_patch:
    dest: /opt/app/app.exe
    find: "https://old.example.com"
    replace: "https://new.example.com"
    niblo: /usr/local/bin/niblo
'''

RETURN = r'''
edits:
  description:
    - Each edit made, in ascending order of offset (an IPS patch's in the patch's order); in
      check mode, each edit that would be made. Empty where nothing was written (a run that
      failed lists none), and for BPS patches (see I(size)).
    - For a .1337 or DIF patch, one byte each; for an IPS patch, one record each (the bytes
      it writes, and those the file held there, fewer where the record runs past the file's
      end); for I(find), each match acted on, with the bytes found and the bytes written.
  returned: where NIBLO ran
  type: list
  elements: dict
  contains:
    offset:
      description: The edit's file offset, counted from 0.
      type: int
      returned: always
      sample: 3
    address:
      description: The address the patch gave for the edit (an RVA; with I(rva) only).
      type: int
      returned: with I(rva)
      sample: 4099
    old:
      description: The bytes found, as lowercase hex digit pairs.
      type: str
      returned: always
      sample: "74"
    new:
      description: The bytes written, as lowercase hex digit pairs.
      type: str
      returned: always
      sample: "eb"
  sample: [ { "offset": 3, "old": "74", "new": "eb" }, { "offset": 8, "old": "90", "new": "cc" } ]
mismatches:
  description:
    - Each byte of the file that holds neither what the patch expects nor (where said)
      what it writes, in ascending order of offset. Nothing was written.
  returned: when the file does not match the patch
  type: list
  elements: dict
  contains:
    offset:
      description: The file offset of the byte.
      type: int
      returned: always
      sample: 4
    found:
      description: The byte the file holds.
      type: str
      returned: always
      sample: "03"
    expected:
      description: The byte the patch expects there.
      type: str
      returned: always
      sample: "04"
    holds_new:
      description: Whether the byte holds the value the patch writes already (a patch
        applied in part; I(resume) finishes it).
      type: bool
      returned: always
      sample: false
  sample: [ { "offset": 4, "found": "03", "expected": "04", "holds_new": false } ]
backup_file:
  description: The copy of the file as it was before the patch.
  returned: when I(backup) and the file was written
  type: str
  sample: /opt/app/app.exe.4711.2024-05-01@12:00:00~
checksum:
  description: The PE checksum the repair wrote. Check mode repairs nothing and returns
    none.
  returned: when I(chksum) and a checksum was written
  type: dict
  contains:
    old:
      description: The checksum the file held.
      type: int
      returned: always
      sample: 0
    new:
      description: The checksum written.
      type: int
      returned: always
      sample: 94021
  sample: { "old": 0, "new": 94021 }
size:
  description: The size in bytes of the file an IPS or BPS patch made (in check mode,
    would make).
  returned: when an IPS or BPS patch was applied or found applied already
  type: int
  sample: 1048576
crc32:
  description: The CRC-32 of the file a BPS patch made, which the patch holds.
  returned: when a BPS patch was applied or found applied already
  type: int
  sample: 1666136325
outcome:
  description:
    - How NIBLO's run ended. C(done) (edits made, or in check mode to be made),
      C(applied_already), C(taken_back_already), C(no_match) (I(find) matched nothing),
      C(mismatch), C(error); and C(changed_already), the module's own, where I(find)
      matched nothing and I(replace) matched I(expect) times.
  returned: where NIBLO ran
  type: str
  sample: done
rc:
  description: NIBLO's exit status (of the change run, with I(find); of the find that
    shows it in place already, with I(outcome) C(changed_already)).
  returned: where NIBLO ran
  type: int
  sample: 0
notes:
  description: The notes NIBLO gave (a signature the patch breaks; a file written over in
    place, where its directory takes no new file), each without its C(* Note:).
  returned: when NIBLO gave notes
  type: list
  elements: str
  sample: [ "app.exe carried a signature that this change breaks." ]
cmd:
  description: The command line the module ran (the change run's, with I(find)).
  returned: where NIBLO ran
  type: list
  elements: str
  sample: [ "/usr/bin/niblo", "--json", "-s/opt/app/app.exe", "apply:/tmp/app.1337" ]
stdout:
  description: What NIBLO printed on standard output.
  returned: when NIBLO gave no report the module could read
  type: str
  sample: " * Note: argument '--json' was ignored."
stderr:
  description: What NIBLO printed on standard error.
  returned: when NIBLO gave no report the module could read
  type: str
  sample: ""
'''

import json
import os
import re
import shutil
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule

ARGUMENT_SPEC = dict(
    dest=dict(type='path', required=True, aliases=['originalfile']),
    src=dict(type='path'),
    remote_src=dict(type='bool', default=False),
    state=dict(type='str', choices=['present', 'absent'], default='present'),
    backup=dict(type='bool', default=False),
    resume=dict(type='bool'),
    chksum=dict(type='str', choices=['normal', 'total']),
    rva=dict(type='bool'),
    niblo=dict(type='path'),
    find=dict(type='str'),
    replace=dict(type='str'),
    hex=dict(type='bool'),
    exact=dict(type='bool'),
    expect=dict(type='int'),
)

# Ends of a run that are no failure, with the status each has.
GOOD_ENDS = {'done': 0, 'applied_already': 0, 'taken_back_already': 0, 'no_match': 2}

EXPECT_ERROR = re.compile(r'^(?:Error: )?(\d+) matches where (\d+) were expected\.$')


class NoReport(Exception):
    """NIBLO printed something that is not its report in JSON lines."""


def read_report(text):
    """The objects of a report, from its begin to its end.

    A NIBLO without --json prints text (and a note that --json was ignored); a run killed
    midway ends without its end object. Neither is a report the module may act on.
    """
    objects = []
    for line in text.splitlines():
        if not line.strip():
            continue
        try:
            obj = json.loads(line)
        except ValueError:
            raise NoReport('a line that is not JSON: %s' % line[:200])
        if not isinstance(obj, dict) or 'type' not in obj:
            raise NoReport('a line that is no report object: %s' % line[:200])
        objects.append(obj)
    if not objects or objects[0]['type'] != 'begin':
        raise NoReport('no begin object')
    if objects[-1]['type'] != 'end':
        raise NoReport('no end object (the run was cut short)')
    return objects


def of_type(objects, kind):
    return [o for o in objects if o['type'] == kind]


def edit_of(obj):
    edit = dict(offset=obj['offset'], old=obj['old'], new=obj['new'])
    if 'address' in obj:
        edit['address'] = obj['address']
    return edit


def mismatch_of(obj):
    return dict(offset=obj['offset'], found=obj['found'], expected=obj['expected'],
                holds_new=bool(obj.get('holds_new', False)))


def error_text(obj):
    """An error object as NIBLO's own line says it: a system error names its path and why."""
    text = obj.get('text', '')
    if 'path' in obj:
        text += ': %s' % obj['path']
    if 'reason' in obj:
        text += ': %s' % obj['reason']
    return text


def expect_shortfall(objects):
    """(found, expected) where the run ended on expect:N, else None."""
    for obj in of_type(objects, 'error'):
        found = EXPECT_ERROR.match(obj.get('text', ''))
        if found:
            return int(found.group(1)), int(found.group(2))
    return None


def map_report(objects, dry_run):
    """The task's result for one run's report (without backup_file, which the caller sets).

    changed: a real run placed a file (a result object, even one that failed after), a dry
    run would have (done: a BPS patch gives no edit objects, only the result's size).
    edits: those made, or in a dry run those to be made; a run that stopped before placing
    its result (expect: not met) lists edits it did not make, which are left out. failed:
    any end but a good one with its status, and a dry run that placed a file.
    """
    end = objects[-1]
    outcome = end.get('outcome')
    status = end.get('status')
    placed = [o.get('path', '') for o in of_type(objects, 'result')]
    made = outcome == 'done' if dry_run else bool(placed)
    edits = [edit_of(o) for o in of_type(objects, 'edit')] if made else []
    result = dict(outcome=outcome, rc=status, edits=edits, changed=made)
    for key in ('size', 'crc32'):
        if key in end:
            result[key] = end[key]
    notes = [o.get('text', '') for o in of_type(objects, 'note')]
    if notes:
        result['notes'] = notes
    checksums = of_type(objects, 'checksum')
    if checksums:
        result['checksum'] = dict(old=checksums[-1]['old'], new=checksums[-1]['new'])
    errors = [error_text(o) for o in of_type(objects, 'error')]
    mismatches = [mismatch_of(o) for o in of_type(objects, 'mismatch')]
    if mismatches:
        result['mismatches'] = mismatches
    if dry_run and placed:
        # Check mode must never write; a NIBLO that did so despite -n is said loudly.
        result['changed'] = True
        result['failed'] = True
        result['msg'] = 'check mode: niblo wrote %s although -n was given' % ', '.join(placed)
        return result
    if outcome in GOOD_ENDS and status == GOOD_ENDS[outcome] and not errors:
        result['msg'] = {
            'done': done_text(edits, end, dry_run),
            'applied_already': 'the patch is applied already',
            'taken_back_already': 'the patch is taken back already',
            'no_match': 'no match: nothing to change',
        }[outcome]
        return result
    result['failed'] = True
    if outcome == 'mismatch' or mismatches:
        shown = ', '.join('%X: found %s, expected %s' % (m['offset'], m['found'], m['expected'])
                          for m in mismatches[:8])
        if len(mismatches) > 8:
            shown += ', ... (%d in all)' % len(mismatches)
        result['msg'] = 'the file does not match the patch (%s); nothing was written' % shown
        if errors:
            result['msg'] += '. ' + ' '.join(errors)
    else:
        result['msg'] = ' '.join(errors) or 'niblo ended with status %s (%s)' % (status, outcome)
    return result


def done_text(edits, end, dry_run):
    """What a run that did its work says: its edits, or for a patch that makes a file of
    a size of its own (IPS, BPS), that size."""
    if 'size' not in end:
        return '%d %s %s' % (len(edits), 'edit' if len(edits) == 1 else 'edits',
                             'would be made' if dry_run else 'made')
    return 'the patch %s: the file %s %d bytes' % ('would be applied' if dry_run else 'is applied',
                                                   'would hold' if dry_run else 'holds',
                                                   end['size'])


def patch_command(niblo, p, dry_run):
    cmd = [niblo, '--json', '-s' + p['dest'], 'apply:' + p['src']]
    if p['state'] == 'absent':
        cmd.append('--revert')
    if p['resume']:
        cmd.append('--resume')
    if p['rva']:
        cmd.append('--rva')
    return cmd + common_switches(p, dry_run)


def change_command(niblo, p, dry_run):
    value, to = p['find'], p['replace']
    if p['state'] == 'absent':
        value, to = to, value
    cmd = [niblo, '--json', '-s' + p['dest'], '-m:hex' if p['hex'] else '-m:text',
           'change:' + value, 'to:' + to]
    if p['exact']:
        cmd.append('--exact')
    if p['expect'] is not None:
        cmd.append('expect:%d' % p['expect'])
    return cmd + common_switches(p, dry_run)


def probe_command(niblo, p):
    """A find of what the change writes, expect times: is the change in place already?"""
    value = p['find'] if p['state'] == 'absent' else p['replace']
    cmd = [niblo, '--json', '-s' + p['dest'], '-m:hex' if p['hex'] else '-m:text',
           'find:' + value, 'expect:%d' % p['expect']]
    if p['exact']:
        cmd.append('--exact')
    return cmd


def common_switches(p, dry_run):
    switches = []
    if p['backup']:
        switches.append('backup')
    if p['chksum']:
        switches.append('chksum:' + p['chksum'])
    if dry_run:
        switches.append('-n')
    return switches


def diff_of(dest, edits):
    def lines(key):
        return ''.join('%08X: %s\n' % (e['offset'], e[key]) for e in edits)
    return dict(before_header=dest, after_header=dest, before=lines('old'), after=lines('new'))


def backup_name(dest):
    """Where Ansible's own modules put a backup: beside the file, with the process and time."""
    stamp = time.strftime('%Y-%m-%d@%H:%M:%S', time.localtime())
    name = '%s.%s.%s~' % (dest, os.getpid(), stamp)
    n = 1
    while os.path.lexists(name):
        name = '%s.%s.%s.%d~' % (dest, os.getpid(), stamp, n)
        n += 1
    return name


def run_niblo(module, cmd, cwd=None):
    rc, out, err = module.run_command(cmd, cwd=cwd)
    try:
        return read_report(out)
    except NoReport as why:
        module.fail_json(msg='%s gave no report in JSON lines (it needs --json): %s'
                         % (cmd[0], why), rc=rc, cmd=cmd, stdout=out, stderr=err)


def main():
    module = AnsibleModule(
        argument_spec=ARGUMENT_SPEC,
        mutually_exclusive=[['src', 'find']],
        required_one_of=[['src', 'find']],
        required_together=[['find', 'replace']],
        required_by=dict(resume='src', rva='src', hex='find', exact='find', expect='find'),
        supports_check_mode=True,
    )
    p = dict(module.params)
    p['dest'] = os.path.abspath(p['dest'])
    if p['src'] is not None:
        p['src'] = os.path.abspath(p['src'])
    if p['expect'] is not None and p['expect'] < 0:
        module.fail_json(msg='expect must be a count of 0 or more, not %d' % p['expect'])
    niblo = p['niblo'] or module.get_bin_path('niblo', required=True)
    dry_run = module.check_mode

    # NIBLO keeps its backup as NAME.BAK in the directory it runs in, replacing one that is
    # there. It runs in a directory of its own beside the file, so that two files of one
    # name without their extensions never share a backup, and the backup is then renamed
    # on the same file system to the name Ansible's modules give theirs.
    workdir = None
    if p['backup'] and not dry_run:
        try:
            workdir = tempfile.mkdtemp(prefix='.niblo-backup-', dir=os.path.dirname(p['dest']))
        except OSError as e:
            module.fail_json(msg='cannot make a directory for the backup beside %s: %s'
                             % (p['dest'], e))
    try:
        cmd = (patch_command if p['src'] is not None else change_command)(niblo, p, dry_run)
        objects = run_niblo(module, cmd, cwd=workdir)
        result = map_report(objects, dry_run)
        result['cmd'] = cmd
        shortfall = expect_shortfall(objects)
        if (p['find'] is not None and p['expect'] is not None and shortfall is not None
                and shortfall[0] == 0 and (p['find'] if p['state'] == 'absent' else p['replace'])):
            probe = run_niblo(module, probe_command(niblo, p))
            end = probe[-1]
            if end.get('status') == 0 and end.get('outcome') == 'done':
                # The probe's status, not the change's: a non-zero rc fails the task.
                result = dict(changed=False, outcome='changed_already', rc=end.get('status'),
                              edits=[], cmd=cmd, msg='the change is in place already')
        backups = of_type(objects, 'backup')
        if backups and workdir is not None:
            made = os.path.join(workdir, backups[-1]['path'])
            if os.path.exists(made):
                name = backup_name(p['dest'])
                os.rename(made, name)
                result['backup_file'] = name
    finally:
        if workdir is not None:
            shutil.rmtree(workdir, ignore_errors=True)

    if module._diff and result.get('edits'):
        result['diff'] = diff_of(p['dest'], result['edits'])
    if result.get('failed'):
        result.pop('failed')
        module.fail_json(**result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
