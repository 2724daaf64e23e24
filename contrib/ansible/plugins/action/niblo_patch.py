# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

from ansible.errors import AnsibleAction, AnsibleActionFail, AnsibleError
from ansible.module_utils.common.text.converters import to_native
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    """Copies a patch file from the controller to the host, then runs the module there.

    With remote_src (or a change without a patch file) the module runs as it is given.
    """

    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        if task_vars is None:
            task_vars = dict()
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp  # the connection's own temporary directory is used

        args = self._task.args.copy()
        src = args.get('src')
        try:
            remote_src = boolean(args.get('remote_src', False), strict=False)
            if src is not None and not remote_src:
                try:
                    local = self._find_needle('files', src)
                except AnsibleError as e:
                    raise AnsibleActionFail(to_native(e))
                tmpdir = self._connection._shell.tmpdir
                remote = self._connection._shell.join_path(tmpdir, os.path.basename(local))
                self._transfer_file(local, remote)
                self._fixup_perms2((tmpdir, remote))
                args['src'] = remote
                args['remote_src'] = True
            result.update(self._execute_module(module_args=args, task_vars=task_vars))
        except AnsibleAction as e:
            result.update(e.result)
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
