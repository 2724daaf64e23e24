#!/usr/bin/env python3
"""The shape docs/design.md draws, held against the sources:
- layers only look down: each folder of src/ includes only itself and the folders of lower
  layers (LAYERS below, the table of docs/design.md), so no include climbs up and no two
  folders include each other;
- no function is longer than 80 lines (from the line of its opening brace to its closing
  one);
- hex digits are written in one place, values/hex.cpp: no other source holds a table of
  hex digits or a printf conversion to hex.

    code_shape.py SRC_DIR

Exit status 0 when all holds, 1 with each fault named.
"""
import os
import re
import sys

# Each folder's layer; a folder includes only folders of a lower layer. Folders of one
# layer know nothing of each other.
LAYERS = {
    "platform": 0,
    "values": 1,
    "checksum": 2,
    "console": 2,
    "job": 3,
    "report": 4,
    "place": 4,
    "cli": 5,
    "search": 5,
    "compare": 5,
    "patch": 6,
    "driver": 7,
}
LONGEST_FUNCTION = 80
HEX_HOME = os.path.join("values", "hex.cpp")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)
HEX_TABLE = re.compile(r'"0123456789(abcdef|ABCDEF)"')
# A conversion to hex handed to the C library (the colour printer's own directives go
# through values/hex.hpp).
HEX_CONVERSION = re.compile(r'\b(std::)?(s|sn|f|v|vs|vsn)?printf\s*\([^;]*%[-+ #0-9.]*[hljzt]*[xX]')


def sources(src):
    for top, _dirs, names in os.walk(src):
        for name in sorted(names):
            if name.endswith((".cpp", ".hpp")):
                yield os.path.join(top, name)


def code_only(text):
    """The text with comments and the contents of strings and characters blanked, line
    breaks kept."""
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"'(\\.|[^'\\\n])'", "''", text)


def long_functions(text):
    """(first line, length) of each function body longer than the limit: a brace that
    follows a parameter list opens one, and the bodies of lambdas and classes inside it
    count as its own lines."""
    code = code_only(text)
    found, stack, line = [], [], 1
    for i, c in enumerate(code):
        if c == "\n":
            line += 1
        elif c == "{":
            head = code[max(0, i - 400):i].rstrip()
            opens = re.search(r"\)\s*(const|override|noexcept|final|mutable|->\s*[\w:<>&*, ]+)*$",
                              head) is not None
            stack.append((line, opens))
        elif c == "}" and stack:
            first, opens = stack.pop()
            if opens and not any(o for _, o in stack) and line - first + 1 > LONGEST_FUNCTION:
                found.append((first, line - first + 1))
    return found


def main():
    src = os.path.abspath(sys.argv[1])
    faults = []
    for path in sources(src):
        rel = os.path.relpath(path, src)
        folder = rel.split(os.sep)[0]
        with open(path, encoding="utf-8") as f:
            text = f.read()
        layer = LAYERS.get(folder)
        if layer is None:
            faults.append(f"{rel}: the folder {folder}/ has no layer in this list")
            continue
        for included in INCLUDE.findall(text):
            if included != folder and LAYERS.get(included, 99) >= layer:
                faults.append(f"{rel}: includes {included}/, which is not below {folder}/")
        for first, length in long_functions(text):
            faults.append(f"{rel}:{first}: a function of {length} lines")
        if rel != HEX_HOME:
            without_comments = re.sub(r"//[^\n]*", "", text)
            if HEX_TABLE.search(without_comments) or HEX_CONVERSION.search(without_comments):
                faults.append(f"{rel}: writes hex digits itself (values/hex.hpp writes them)")
    for f in faults:
        print("FAIL", f)
    print(f"{len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
