#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of its own (the end-to-end harness's on_terminal):
its controlling terminal and standard input, with nothing typed on it; its standard
output and error stay those of this script, and its exit status is this script's.

    on_pty.py COMMAND ARG...

A Windows program run by wine this way gets a console, which the tests of the console
services need."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

if __name__ == "__main__":
    status = harness.on_terminal(sys.argv[1:]).returncode
    sys.exit(status if status >= 0 else 128 - status)
