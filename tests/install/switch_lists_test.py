#!/usr/bin/env python3
"""One list of switches and commands in three places: `niblo --help`, the manual page and
the bash completion name every switch and command the command line knows.

    switch_lists_test.py NIBLO src/cli/cmdline.cpp man/niblo.1.in completion/niblo

The list is kept here, with the form each place gives an entry. It is held against the
grammar from both sides, each by the means that sees it best:
- nothing in it is unknown: each entry's arguments are run through the program alone (or
  beside the command that uses them, where a run without it passes them over), and the
  program must not name them as ignored (the note it gives every argument that has no
  effect);
- nothing known is left out of it: the switch letters are found by running the program
  with every printable character as a switch letter, bare and with text behind it (a
  letter is known when some form of it is not named as ignored); the long switches and
  the command words cannot be found that way, since any word may begin a keyword, so they
  are read from the grammar's source: each `"--..."` literal and each keyword its words
  are compared with.
The completion's offers and the names in the help's Additions must all stand in the
list too, so that neither offers what the program no longer knows.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import completion_test  # noqa: E402  (the way bash hands words to the completion)


class Entry:
    def __init__(self, name, probes, help, man, completion, beside=()):
        self.name = name
        self.probes = probes          # arguments that use it, each run alone
        self.beside = list(beside)    # ... or beside these, a command that uses it
        self.help = help              # forms that --help shows
        self.man = man                # forms the manual page shows
        self.completion = completion  # words the completion offers


# The words of the command line. A help form is how the usage text writes it (its
# switches without the dash); the Additions write the dash.
GRAMMAR = [
    Entry("find", ["find:x", "find"], ["find:<val>"], ["find:", "find"], ["find:", "find"]),
    Entry("change", ["change:x", "change"], ["change:<val>"], ["change:"], ["change:"]),
    Entry("to", ["to:x"], ["to:<val>"], ["to:"], ["to:"]),
    Entry("offset", ["offset:1a"], ["offset:<hex>"], ["offset:"], ["offset:"]),
    Entry("counter", ["counter:1"], ["counter:<num>"], ["counter:"], ["counter:"]),
    Entry("expect", ["expect:1"], ["expect:<n>"], ["expect:"], ["expect:"]),
    Entry("backup", ["backup", "backup:yes", "backup:no"], ["backup:[yes,no]"],
          ["backup", "backup:yes", "backup:no"], ["backup", "backup:yes", "backup:no"]),
    Entry("chksum", ["chksum", "chksum:normal", "chksum:total"],
          ["chksum:[normal,total]", "chksum"], ["chksum", "chksum:normal", "chksum:total"],
          ["chksum", "chksum:normal", "chksum:total"]),
    Entry("compare", ["compare", "compare:3"], ["compare:[1-5]"], ["compare", "compare:"],
          ["compare"] + [f"compare:{n}" for n in range(1, 6)]),
    Entry("apply", ["apply:x"], ["apply:<patch>"], ["apply:"], ["apply:"]),
    Entry("patch", ["patch:x", "patch:-"], ["patch:<file>", "patch:-"], ["patch:", "patch:-"],
          ["patch:", "patch:-"]),
    Entry("-s", ["-sx", "-Sx"], ["s<file>", "-s<file>"], ["-s"], ["-s"]),
    Entry("-d", ["-dx", "-Dx"], ["d<dir>"], ["-d"], ["-d"]),
    Entry("-m", ["-m:hex", "-M:text"], ["m:[hex,text]"], ["-m:hex", "-m:text"],
          ["-m:hex", "-m:text"]),
    Entry("-p", ["-p", "-P"], ["-p"], ["-p"], ["-p"]),
    Entry("-n", ["-n", "-N"], ["-n"], ["-n", "-N"], ["-n"]),
    Entry("-?", ["-?", "/?"], ["-?"], ["-?"], ["-?"]),
    Entry("-h", ["-h", "-H", "-help"], ["-h"], ["-h"], ["-h"]),
    Entry("--help", ["--help"], ["--help"], ["--help"], ["--help"]),
    Entry("--version", ["--version"], ["--version"], ["--version"], ["--version"]),
    Entry("--exact", ["--exact"], ["--exact"], ["--exact"], ["--exact"]),
    Entry("--wide", ["--wide"], ["--wide"], ["--wide"], ["--wide"]),
    Entry("--dry-run", ["--dry-run"], ["--dry-run"], ["--dry-run"], ["--dry-run"]),
    Entry("--revert", ["--revert"], ["--revert"], ["--revert"], ["--revert"], beside=["apply:x"]),
    Entry("--rva", ["--rva"], ["--rva"], ["--rva"], ["--rva"], beside=["apply:x"]),
    Entry("--resume", ["--resume"], ["--resume"], ["--resume"], ["--resume"],
          beside=["apply:x"]),
    Entry("--json", ["--json"], ["--json"], ["--json"], ["--json"]),
    # Not an argument but ways of writing a hex value; nothing to complete.
    Entry("??", [], ["??", "7?", "?4"], ["??", "7?", "?4"], []),
]

IGNORED = re.compile(r" \* Note: argument '(.*)' was ignored\.\n")


def run(niblo, args, cwd):
    # No terminal and nothing to read: the help screen is then printed, not drawn.
    return subprocess.run([niblo] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60, start_new_session=True)


def ignored(niblo, arg, cwd, beside=()):
    return arg in IGNORED.findall(run(niblo, [arg, *beside], cwd).stderr.decode("latin-1"))


def known_letters(niblo, cwd):
    """The switch letters the program knows, in lower case, found by trying every one."""
    known = set()
    for code in range(0x21, 0x7f):
        c = chr(code)
        if any(not ignored(niblo, "-" + c + rest, cwd) for rest in ["", "zz", ":zz"]):
            known.add(c.lower())
    return known


def source_words(cmdline_cpp):
    """The long switches and the command keywords the grammar's source compares with."""
    text = open(cmdline_cpp, encoding="utf-8").read()
    longs = set(re.findall(r'"(--[a-z][a-z-]*)"', text))
    words = {w.lower() for w in re.findall(r'starts_with_nocase\(arg, "([A-Za-z]+)"\)', text)}
    return longs, words


def man_text(path):
    """The page's words with the roff escapes that stand inside them taken out."""
    text = open(path, encoding="utf-8").read()
    for esc, plain in [(r"\-", "-"), (r"\(dq", '"'), (r"\(aq", "'"), (r"\&", ""),
                       (r"\c", ""), (r"\fB", ""), (r"\fI", ""), (r"\fR", ""), (r"\fP", "")]:
        text = text.replace(esc, plain)
    return text


def stands_in(token, text):
    return re.search(r"(?<![\w-])" + re.escape(token) + r"(?![\w-])", text) is not None


def completion_offers(completion, cwd):
    """Every word the completion offers for a switch and for a command."""
    offers = set()
    for line in ["niblo -", "niblo "]:
        words = completion_test.bash_words(line)
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", completion_test.SCRIPT,
                            "bash", completion, line, str(len(line)),
                            " ".join(shlex.quote(w) for w in words), str(len(words) - 1)],
                           cwd=cwd, capture_output=True, text=True, timeout=60)
        offers |= {l[1:-1].rstrip() for l in r.stdout.splitlines()
                   if l.startswith("<") and l.endswith(">")}
    return offers


def additions_names(help_text):
    """The names in the first column of the help's Additions section."""
    names = []
    section = help_text.split("\nAdditions:\n", 1)[1]
    for line in section.splitlines():
        first = re.split(r"\s{2,}", line.strip(), maxsplit=1)[0]
        names += [n for n in re.split(r"[ ,]+", first) if n]
    return names


def main():
    niblo, cmdline_cpp, man_page, completion = (os.path.abspath(a) for a in sys.argv[1:5])
    if shutil.which("bash") is None:
        print("SKIP: bash is not installed")
        return 77
    faults = []
    with tempfile.TemporaryDirectory() as work:
        # Nothing in the list is unknown to the program.
        for e in GRAMMAR:
            for arg in e.probes:
                if ignored(niblo, arg, work, e.beside):
                    faults.append(f"{e.name}: the program ignores {arg!r}")

        # Nothing the grammar knows is missing from the list.
        listed = {e.name for e in GRAMMAR}
        letters = known_letters(niblo, work)
        for c in sorted(letters):
            if "-" + c not in listed:
                faults.append(f"the switch -{c} is known to the program but not listed here")
        for name in sorted(n for n in listed if re.fullmatch(r"-.", n)):
            if name[1] not in letters:
                faults.append(f"{name} is listed but its letter is not known")
        longs, words = source_words(cmdline_cpp)
        if not longs or not words:
            faults.append(f"no switch or keyword found in {cmdline_cpp}: read it again")
        for name in sorted((longs | words) - listed):
            faults.append(f"{name} is in the grammar but not listed here")

        # Each place names every entry.
        r = run(niblo, ["--help"], work)
        help_text = r.stdout.decode("latin-1")
        if r.returncode != 0 or "\nAdditions:\n" not in help_text:
            faults.append(f"--help ended with status {r.returncode} and no Additions section")
            help_text += "\nAdditions:\n"
        man = man_text(man_page)
        offers = completion_offers(completion, work)
        for e in GRAMMAR:
            for where, forms, found in [("--help", e.help, lambda f: stands_in(f, help_text)),
                                        ("the manual page", e.man, lambda f: stands_in(f, man)),
                                        ("the completion", e.completion, lambda f: f in offers)]:
                for form in forms:
                    if not found(form):
                        faults.append(f"{e.name}: {form!r} is missing from {where}")

        # And names nothing that is not in the list.
        help_forms = {f for e in GRAMMAR for f in e.help}
        for name in additions_names(help_text):
            if name not in help_forms:
                faults.append(f"--help's Additions name {name!r}, which is not listed here")
        completion_forms = {f for e in GRAMMAR for f in e.completion}
        for offer in sorted(offers - completion_forms):
            faults.append(f"the completion offers {offer!r}, which is not listed here")

    for f in faults:
        print("FAIL " + f)
    print(f"{len(GRAMMAR)} switches and commands, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
