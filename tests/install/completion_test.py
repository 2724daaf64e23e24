#!/usr/bin/env python3
"""The bash completion: sources completion/niblo in a plain bash, sets the words of a
command line as bash would (COMP_LINE, COMP_POINT, COMP_WORDS, COMP_CWORD, with ':' a
word break) and checks the replies of the completion function.

    completion_test.py completion/niblo
"""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

# (typed line, expected replies; "|" marks the cursor when it is not at the end). A reply carries its trailing blank, or none
# when more is to be typed (a value after the colon, a path in a directory).
CASES = [
    ("niblo ch", ["change:", "chksum ", "chksum:normal ", "chksum:total "]),
    ("niblo chksum:", ["normal ", "total "]),
    ("niblo chksum:t", ["total "]),
    ("niblo backup:", ["yes ", "no "]),
    ("niblo compare:", ["1 ", "2 ", "3 ", "4 ", "5 "]),
    ("niblo fi", ["find:", "find "]),
    ("niblo o", ["offset:"]),
    ("niblo e", ["expect:"]),
    ("niblo a", ["apply:"]),
    ("niblo pa", ["patch:", "patch:- "]),
    ("niblo apply:a", ["app.exe "]),
    ("niblo patch:my", ["my\\ file.bin "]),
    ("niblo -sapp.exe c", ["change:", "counter:", "chksum ", "chksum:normal ", "chksum:total ",
                          "compare ", "compare:1 ", "compare:2 ", "compare:3 ",
                          "compare:4 ", "compare:5 "]),
    ("niblo -m", ["-m:hex ", "-m:text "]),
    ("niblo -m:t", ["text "]),
    ("niblo --", ["--help ", "--version ", "--exact ", "--wide ", "--dry-run ", "--revert ",
                  "--rva ", "--resume ",
                  "--json "]),
    ("niblo --w", ["--wide "]),
    ("niblo --r", ["--revert ", "--rva ", "--resume "]),
    ("niblo --d", ["--dry-run "]),
    ("niblo -", ["-s", "-d", "-m:hex ", "-m:text ", "-p ", "-n ", "-? ", "-h ", "--help ",
                 "--version ", "--exact ", "--wide ", "--dry-run ", "--revert ", "--rva ",
                 "--resume ", "--json "]),
    # The path follows -s and -d in the same word; -d offers directories only.
    ("niblo -s", ["-sapp.exe ", "-smy\\ file.bin ", "-sout/"]),
    ("niblo -sa", ["-sapp.exe "]),
    ("niblo -smy", ["-smy\\ file.bin "]),
    ("niblo \"-smy f", ["-smy\\ file.bin "]),
    ("niblo -sout/", ["-sout/inner.bin "]),
    ("niblo -d", ["-dout/"]),
    ("niblo -m:hex -so", ["-sout/"]),
    ("niblo -sapp.exe -m:hex find:74 -d", ["-dout/"]),
    # The cursor in the middle of the line: only what stands before it counts.
    ("niblo chk|sum:total", ["chksum ", "chksum:normal ", "chksum:total "]),
    ("niblo xyz", []),
]

SCRIPT = r"""
source "$1"
complete -p niblo
COMP_WORDBREAKS=${COMP_WORDBREAKS:-$' \t\n"\'><=;|&(:'}
COMP_LINE=$2
COMP_POINT=$3
eval "COMP_WORDS=($4)"
COMP_CWORD=$5
_niblo
for reply in "${COMPREPLY[@]}"; do printf '<%s>\n' "$reply"; done
"""


def bash_words(line):
    """The words bash hands a completion function: split at blanks (outside quotes) and
    at ':', which is a word of its own."""
    words, word, quote = [], "", None
    for c in line:
        if quote:
            word += c
            if c == quote:
                quote = None
        elif c in "\"'":
            word += c
            quote = c
        elif c.isspace():
            words.append(word)
            word = ""
        elif c == ":":
            if word:
                words.append(word)
            words.append(":")
            word = ""
        else:
            word += c
    words.append(word)
    # The word being typed may be empty; empty pieces before it (a blank after a ':')
    # are no words.
    return [w for i, w in enumerate(words) if w or i == len(words) - 1]


def main():
    completion = os.path.abspath(sys.argv[1])
    if shutil.which("bash") is None:
        print("SKIP: bash is not installed")
        return 77  # CTest reads it as a skipped test
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for name in ["app.exe", "my file.bin"]:
            open(os.path.join(work, name), "wb").close()
        os.mkdir(os.path.join(work, "out"))
        open(os.path.join(work, "out", "inner.bin"), "wb").close()
        for typed, expected in CASES:
            point = typed.find("|")
            line = typed.replace("|", "")
            if point < 0:
                point = len(line)
            words = bash_words(line[:point])
            args = ["bash", "--norc", "--noprofile", "-c", SCRIPT, "bash", completion, line,
                    str(point), " ".join(shlex.quote(w) for w in words), str(len(words) - 1)]
            r = subprocess.run(args, cwd=work, capture_output=True, text=True, timeout=60)
            lines = r.stdout.splitlines()
            registered = lines[:1] == ["complete -F _niblo niblo"]
            got = [l[1:-1] for l in lines[1:] if l.startswith("<") and l.endswith(">")]
            # bash sorts the replies it shows; their order here is the directory's.
            if (r.returncode != 0 or not registered or sorted(got) != sorted(expected)
                    or r.stderr):
                failures += 1
                print(f"FAIL {typed!r}: expected {expected}, got {got}"
                      f"{'' if registered else ' (not registered for niblo)'}"
                      f"{' stderr: ' + r.stderr if r.stderr else ''}")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
