# A callback for the playbook tests: each task's result on each host as a JSON line in
# the file NIBLO_RECORD names, beside the usual output on the terminal.
from ansible.plugins.callback import CallbackBase
import json
import os


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "niblo_record"
    CALLBACK_NEEDS_ENABLED = True

    def _record(self, result, status):
        line = dict(host=result._host.get_name(), task=result._task.get_name(),
                    status=status, result=result._result)
        with open(os.environ["NIBLO_RECORD"], "a", encoding="utf-8") as f:
            f.write(json.dumps(line, default=str) + "\n")

    def v2_runner_on_ok(self, result):
        self._record(result, "changed" if result._result.get("changed") else "ok")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, "failed")

    def v2_runner_on_unreachable(self, result):
        self._record(result, "unreachable")

    def v2_runner_on_skipped(self, result):
        self._record(result, "skipped")
