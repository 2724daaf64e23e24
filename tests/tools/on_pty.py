#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal of 80 columns and 25 rows: the terminal is its
controlling terminal and its standard input; its standard output and error stay those of
this script, and its exit status is this script's. Nothing is ever typed on the terminal,
and what the command shows there is read and dropped.

    on_pty.py COMMAND ARG...

A Windows program run by wine this way gets a console of its own, which the tests of
the console services need."""
import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios
import threading


def main():
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))

    def drain():
        try:
            while os.read(master, 65536):
                pass
        except OSError:
            pass  # the terminal's last user closed it

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    proc = subprocess.Popen(sys.argv[1:], stdin=slave, start_new_session=True,
                            preexec_fn=take_terminal)
    os.close(slave)
    status = proc.wait()
    os.close(master)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
