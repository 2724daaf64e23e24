"""The file comparison: the five table styles byte for byte, the window that offset and
counter choose, the caseless rule, long positions, block boundaries and the box-drawing
characters under a UTF-8 locale.

Exact expected bytes are written once below (ROWS, HEADER); the window cases render
their rows from the same formats, and random and block-sized pairs are checked against
MODEL, a byte-at-a-time transcription of the comparison steps.
"""
import os
import random
import re
import stat

import harness
from harness import Case, in_the_walk

C = {"LC_ALL": "C"}
UTF8 = {"LC_ALL": "C.UTF-8"}
TERM = b" * PROGRAMM TERMINATE.\n"

# f-1 has 9 bytes, f-2 has 11: the two extra bytes are never mentioned and the status is 3.
# Positions 0, 1, 4, 5 and 8 differ only in the case of a letter (equal); 2 (0x40/0x60)
# and 3 (0x5B/0x7B) differ by the case bit but are not letters; 6 (0xE9/0xC9) is above 0x7F.
F1 = b"ab@[zZ\xe9\x00q"
F2 = b"AB`{Zz\xc9\x00Q!!"
PAIR = {"f1": F1, "f2": F2}

HEADER = {
    "oem": b" offset   \xb3  f-1  \xb3  f-2 \n" + b"\xc4" * 10 + b"\xc5" + b"\xc4" * 7 + b"\xc5"
           + b"\xc4" * 6 + b"\n",
    "utf8": " offset   │  f-1  │  f-2 \n──────────┼───────┼──────\n".encode(),
}
ROWS = {
    1: (b"000000  61  41\n000001  62  42\n000002  40  60   *\n000003  5b  7b   *\n"
        b"000004  7a  5a\n000005  5a  7a\n000006  e9  c9   *\n000007  00  00\n000008  71  51\n"),
    2: (b"000000   \xb3  61   \xb3  41\n000001   \xb3  62   \xb3  42\n"
        b"000002   \xb3  40   \xb3  60   *\n000003   \xb3  5b   \xb3  7b   *\n"
        b"000004   \xb3  7a   \xb3  5a\n000005   \xb3  5a   \xb3  7a\n"
        b"000006   \xb3  e9   \xb3  c9   *\n000007   \xb3  00   \xb3  00\n"
        b"000008   \xb3  71   \xb3  51\n"),
    3: b"000002  40  60\n000003  5b  7b\n000006  e9  c9\n",
    4: (b"000002   \xb3  40   \xb3  60\n000003   \xb3  5b   \xb3  7b\n"
        b"000006   \xb3  e9   \xb3  c9\n"),
    5: b"000002\n000003\n000006\n",
}
GLYPHS = {"oem": (b"\xb3", b"\xc4", b"\xc5"), "utf8": tuple(c.encode() for c in "│─┼")}


def fold(c):
    return c - 0x20 if 0x61 <= c <= 0x7A else c


def row(style, pos, a, b, glyphs="oem"):
    """One row, by the formats ROWS shows."""
    bar = GLYPHS[glyphs][0]
    head = b"%06X" % pos
    if style == 5:
        return head + b"\n"
    if style in (2, 4):
        body = b"   " + bar + b"  %02x   " % a + bar + b"  %02x" % b
    else:
        body = b"  %02x  %02x" % (a, b)
    mark = b"   *" if style in (1, 2) and fold(a) != fold(b) else b""
    return head + body + mark + b"\n"


def rows(style, a, b, positions):
    return b"".join(row(style, p, a[p], b[p]) for p in positions)


def keep_digits(text):
    return "".join(ch for ch in text if ch.isdigit() and ch.isascii())


def normalize_offset(text):
    digits = text[2:] if text[:1] == "0" and text[1:2] in ("x", "X") else text
    stripped = digits.lstrip("0")
    if stripped:
        return stripped
    return "0" if digits else ""


def model(a, b, style, offset=None, counter=None, glyphs="oem"):
    """The comparison one position at a time, with the window's three phases."""
    out = bytearray()
    if style in (2, 4):
        out += HEADER[glyphs]
    if style not in (1, 2, 3, 4, 5):
        return bytes(out)
    wanted = normalize_offset(offset).lower() if offset is not None else None
    limit = int(keep_digits(counter) or "0") if counter is not None else None
    phase = "waiting" if offset is not None else "open"
    count = 0
    for pos in range(min(len(a), len(b))):
        if phase == "waiting" and format(pos, "x") == wanted:
            phase = "open"
        if phase != "open":
            continue
        count += 1
        if (offset is not None and counter is None) or (limit is not None and count == limit):
            phase = "closed"
        if style in (1, 2) or fold(a[pos]) != fold(b[pos]):
            out += row(style, pos, a[pos], b[pos], glyphs)
    return bytes(out)


def args(style, *extra, mode="-m:text"):
    return ["-s{d}{sep}f1", "-s{d}{sep}f2", f"compare:{style}" if style else "compare",
            mode] + list(extra)


def not_on_windows():
    return "the Windows console always gets the single bytes" if harness.IS_WINDOWS else None


def check_modes(wanted):
    def check(ctx, _result):
        for rel, mode in wanted.items():
            got = stat.S_IMODE(os.stat(ctx.path(rel)).st_mode)
            assert got == mode, f"{rel} has mode {oct(got)}, expected {oct(mode)}"
    return check


def not_compared(_ctx, result):
    # A comparison of PAIR would end with status 3, whatever else the run does.
    assert result.status != 3, "status 3: the files were compared"


# ---- the styles, byte for byte ---------------------------------------------------------

STYLE_CASES = [
    Case(f"style {style} ({'compare' if style == 1 else f'compare:{style}'})",
         args(style if style != 1 else None), files=PAIR, env=C,
         stdout=(HEADER["oem"] if style in (2, 4) else b"") + ROWS[style], status=3)
    for style in (1, 2, 3, 4, 5)
] + [
    Case(f"identical files in style {style}", args(style), files={"f1": F1, "f2": F1}, env=C,
         stdout=model(F1, F1, style), status=0)
    for style in (1, 2, 3, 4, 5)
] + [
    Case("f-1 longer than f-2: only the common length, status 3", args(5),
         files={"f1": F2 + b"xyz", "f2": F1}, env=C, stdout=ROWS[5], status=3),
    Case("equal lengths, different content: status 0", args(3),
         files={"f1": F1, "f2": F2[:len(F1)]}, env=C, stdout=ROWS[3], status=0),
    Case("COMPARE:4 in capitals", ["-s{d}{sep}f1", "-s{d}{sep}f2", "COMPARE:4", "-m:hex"],
         files=PAIR, env=C, stdout=HEADER["oem"] + ROWS[4], status=3),
] + [
    Case(f"compare:{style} lists nothing ({why})", args(style), files=files, env=C,
         stdout=b"", status=status)
    for style, files, status, why in [
        (7, PAIR, 3, "different lengths"),
        (9, {"f1": F1, "f2": F2[:len(F1)]}, 0, "equal lengths"),
        (6, {"f1": F1, "f2": F2[:len(F1)]}, 0, "first style past five"),
    ]
] + [
    Case("compare:-2 is style 2 (the sign is not a digit)", args("-2"), files=PAIR, env=C,
         stdout=HEADER["oem"] + ROWS[2], status=3),
    Case("box drawing in UTF-8 under a UTF-8 locale: style 2", args(2), files=PAIR, env=UTF8,
         stdout=HEADER["utf8"] + ROWS[2].replace(b"\xb3", "│".encode()), status=3,
         skip=not_on_windows),
    Case("box drawing in UTF-8 under a UTF-8 locale: style 4 with no row",
         args(4), files={"f1": F1, "f2": F1}, env=UTF8, stdout=HEADER["utf8"], status=0,
         skip=not_on_windows),
] + [
    Case(f"compare:{v} is no comparison", ["-s{d}{sep}f1", "-s{d}{sep}f2", f"compare:{v}",
                                           "-m:text", "find:q"],
         files=PAIR, env=C,
         stdout=lambda out: b"000002" not in out, status=None, check=not_compared,
         stderr=b"" if v == "0" else b" * Note: argument 'compare:x' holds no digit; read as 0.\n")
    for v in ("0", "x")
] + [
    Case("a change without to stops the run before the comparison",
         args(3, "change:ab"), files=PAIR, env=C,
         stdout=b" * Error: Program has 'CHANGE' value, but has not 'TO' value.\n" + TERM,
         status=1),
    Case("read-only sources stay read-only after a comparison", args(5), files=PAIR,
         modes={"f1": 0o444, "f2": 0o400}, env=C, stdout=ROWS[5], status=3,
         check=check_modes({"f1": 0o444, "f2": 0o400})),
    Case("a source that is not there", ["-s{d}{sep}f1", "-s{d}{sep}nope", "compare", "-m:text"],
         files=PAIR, env=C, stdout=TERM,
         stderr=b" * Input file specified, was not correct: {d}{sep}nope: {err:ENOENT}\n",
         status=1),
    Case("an empty second source", args(1), files={"f1": F1, "f2": b""}, env=C,
         stdout=b" * ERROR" + TERM, stderr=b"{d}{sep}f2: {err:EMPTY}\n", status=1),
]

# ---- the window: offset and counter ----------------------------------------------------

# 40 bytes against 38: differences at 0x03, 0x05, 0x1A and 0x1C; 0x1B differs in case only.
W1 = bytes(range(0x30, 0x58))
W2 = bytearray(W1[:38])
for p, v in [(0x03, 0x00), (0x05, 0xFF), (0x1A, 0x20), (0x1B, W1[0x1B] ^ 0x20), (0x1C, 0x99)]:
    W2[p] = v
W2 = bytes(W2)
assert 0x41 <= W1[0x1B] <= 0x5A

WINDOW_CASES = [
    Case(f"window {' '.join(extra) or 'none'}, style {style}", args(style, *extra),
         files={"f1": W1, "f2": W2}, env=C, stdout=rows(style, W1, W2, positions), status=3)
    for style, extra, positions in [
        (1, [], range(38)),
        (1, ["offset:0"], [0]),
        (1, ["offset:5"], [5]),
        (1, ["offset:1A"], [0x1A]),
        (1, ["offset:0x001a"], [0x1A]),
        (1, ["offset:1a", "counter:3"], [0x1A, 0x1B, 0x1C]),
        (1, ["counter:2"], [0, 1]),
        (1, ["counter:0"], range(38)),
        (1, ["counter:x"], range(38)),
        (1, ["offset:20", "counter:0"], range(0x20, 38)),
        (1, ["offset:22", "counter:9"], range(0x22, 38)),
        (1, ["offset:25"], [0x25]),
        (1, ["offset:0x"], []),
        (1, ["offset:1G"], []),
        (1, ["offset:26"], []),
        (1, ["offset:27", "counter:3"], []),
        (1, ["offset:FFFFFFFFFFFFFFFF"], []),
        (1, ["offset:10000000000000000"], []),
        # An earlier difference leaves no mark on the first listed position.
        (1, ["offset:4", "counter:1"], [4]),
        (2, ["offset:6"], [6]),
        # The counter counts positions, not differences.
        (5, ["counter:4"], [3]),
        (5, ["offset:4", "counter:24"], [5, 0x1A]),
        (3, ["offset:1b", "counter:2"], [0x1C]),
        (5, ["offset:1B"], []),
    ]
]
for case in WINDOW_CASES:
    if "style 2" in case.name:
        case.stdout = HEADER["oem"] + case.stdout
    if "counter:x" in case.args:
        case.stderr = b" * Note: argument 'counter:x' holds no digit; read as 0.\n"

# ---- positions beyond six digits -------------------------------------------------------


def sparse_pair(size, changes):
    """Two sparse files of `size` zero bytes; `changes` maps positions to f-2's bytes."""
    def setup(ctx):
        for rel in ("f1", "f2"):
            with open(ctx.path(rel), "wb") as f:
                f.truncate(size)
        with open(ctx.path("f2"), "r+b") as f:
            for pos, value in changes.items():
                f.seek(pos)
                f.write(bytes([value]))
    return setup


SEVEN = 0x1000000  # the first position with seven digits
LONG_CASES = [
    Case("seven-digit positions, differing only", args(5),
         setup=sparse_pair(SEVEN + 2, {SEVEN - 1: 1, SEVEN + 1: 0x61}), env=C,
         stdout=b"FFFFFF\n1000001\n"),
    Case("seven-digit positions, every row", args(1, "offset:fffffe", "counter:4"),
         setup=sparse_pair(SEVEN + 2, {SEVEN - 1: 1, SEVEN + 1: 0x61}), env=C,
         stdout=b"FFFFFE  00  00\nFFFFFF  00  01   *\n1000000  00  00\n1000001  00  61   *\n"),
    Case("positions past 4 GiB", args(4, "offset:0x0000000100000001", "counter:0"),
         setup=sparse_pair(0x100000004, {0x100000002: 0x41}), env=C,
         stdout=HEADER["oem"] + b"100000002   \xb3  00   \xb3  41\n"),
]

# ---- block boundaries and random pairs against the model --------------------------------

MIB = 1 << 20


def boundary_pair(rng, size, spots):
    """Random text-like bytes; f-2 differs at `spots` and in the case of some letters."""
    a = bytearray(rng.randbytes(size))
    for i in range(0, size, 97):
        a[i] = 0x61 + i % 26
    b = bytearray(a)
    for p in spots:
        if p < size:
            b[p] ^= 0x81
    for p in range(0, size, 97 * 13):
        b[p] ^= 0x20  # a case change only: never listed
    return bytes(a), bytes(b)


def boundary_cases():
    rng = random.Random(1048576)
    cases = []
    edges = [0, 1, MIB - 9, MIB - 1, MIB, MIB + 1, MIB + 7, 2 * MIB - 1, 2 * MIB]
    for size, style, extra in [
        (2 * MIB + 333, 5, []),
        (2 * MIB + 333, 4, []),
        (2 * MIB, 3, []),
        (2 * MIB + 1, 1, ["offset:FFFF8", "counter:20"]),
        (2 * MIB + 1, 5, ["offset:FFFFF", "counter:1048578"]),
    ]:
        a, b = boundary_pair(rng, size, edges + [size - 1])
        offset = next((e.split(":", 1)[1] for e in extra if e.startswith("offset:")), None)
        counter = next((e.split(":", 1)[1] for e in extra if e.startswith("counter:")), None)
        cases.append(Case(f"block boundaries: {size} bytes, style {style} {' '.join(extra)}",
                          args(style, *extra), files={"f1": a, "f2": b}, env=C,
                          stdout=model(a, b, style, offset, counter)))
    # f-2 one block long, f-1 longer: the walk ends at the short file's last byte.
    a, b = boundary_pair(rng, MIB + 5, edges)
    cases.append(Case("block boundaries: f-2 ends at the block's end", args(5),
                      files={"f1": a, "f2": b[:MIB]}, env=C, stdout=model(a, b[:MIB], 5),
                      status=3))
    return cases


ALPHABET = b"aAzZ@`[{\xe9\xc9\x00\x7f\x80\xff09"
NO_DIGIT = b" * Note: argument 'counter:' holds no digit; read as 0.\n"


def random_cases(count=60):
    rng = random.Random(20240606)
    cases = []
    for n in range(count):
        la = rng.randint(1, 90)
        lb = la if rng.random() < 0.6 else rng.randint(1, 90)
        a = bytes(rng.choice(ALPHABET) for _ in range(la))
        b = bytearray(a[:lb] + bytes(rng.choice(ALPHABET) for _ in range(max(0, lb - la))))
        for _ in range(rng.randint(0, 12)):
            p = rng.randrange(len(b))
            b[p] = rng.choice(ALPHABET)
        b = bytes(b)
        style = rng.choice([1, 2, 3, 4, 5, 1, 3, 5, 8])
        extra = []
        offset = counter = None
        r = rng.random()
        if r < 0.5:
            p = rng.randint(0, min(la, lb) + 2)
            offset = rng.choice([f"{p:x}", f"{p:X}", f"0x{p:04x}", f"00{p:x}", f"0X{p:X}",
                                 f"{p:x}q"])
            extra.append(f"offset:{offset}")
        if rng.random() < 0.5:
            counter = rng.choice(["0", "1", "2", "5", "17", "x3", ""])
            extra.append(f"counter:{counter}")
        cases.append(Case(f"random pair {n}: style {style} {' '.join(extra)}",
                          args(style, *extra), files={"f1": a, "f2": b}, env=C,
                          stdout=model(a, b, style, offset, counter),
                          stderr=NO_DIGIT if counter == "" else b"",
                          status=3 if la != lb else 0))
    return cases


# ---- read errors ------------------------------------------------------------------------

FAULT_LIB = os.environ.get("NIBLO_READ_FAULT_LIB", "")


def fault_env(name, offset):
    # The sanitizer build wants its runtime first among the loaded libraries; the fault
    # library holds no instrumented code, so the order does not matter here.
    return dict(C, LD_PRELOAD=FAULT_LIB, NIBLO_FAIL_READ=f"{name}:{offset}",
                ASAN_OPTIONS="verify_asan_link_order=0")


def needs_fault_lib():
    if harness.IS_WINDOWS or not FAULT_LIB:
        return "no read-fault library in this build"
    return None


def read_error_cases():
    a, b = boundary_pair(random.Random(5), 3 * MIB, [5, 2 * MIB + 1])
    return [
        Case("a read error in f-2 at its first byte", args(1), files=PAIR,
             env=fault_env("f2", 0), stdout=b" * ERROR" + TERM,
             stderr=b"{d}{sep}f2: {err:EIO}\n", status=1, skip=needs_fault_lib),
        Case("a read error in f-1 past the first block keeps the rows before it", args(5),
             files={"f1": a, "f2": b}, env=fault_env("f1", MIB + 10),
             stdout=b"000005\n * ERROR" + TERM, stderr=b"{d}{sep}f1: {err:EIO}\n", status=1,
             skip=needs_fault_lib, after={"f1": a, "f2": b}),
    ]


# ---- a source that changes during the run ------------------------------------------------

# 256 KiB each, every row listed: a listing of 4 MB, far more than the pipe and the
# program's buffers hold, so the run waits in the middle until it is read
# (harness.in_the_walk), and the file is changed while it waits.
CHANGING = bytes(range(256)) * 1024
CHANGED = b" * ERROR: source changed during the run\n" + TERM


def cut(ctx):
    os.truncate(ctx.path("f2"), 100)


def append(ctx):
    with open(ctx.path("f1"), "ab") as f:
        f.write(b"appended")


def rewrite(ctx):
    with open(ctx.path("f2"), "r+b") as f:
        f.seek(len(CHANGING) // 2)
        f.write(b"\xff")


def swap(ctx):
    """Another file with the same bytes, renamed over f-2: only its identity differs."""
    with open(ctx.path("other"), "wb") as f:
        f.write(CHANGING)
    os.replace(ctx.path("other"), ctx.path("f2"))


def while_waiting(change):
    def during(ctx, proc):
        early = in_the_walk(proc)
        change(ctx)
        return early
    return during


CHANGE_CASES = [
    Case(f"found: a comparison of files, {what} during the run, ended as if nothing "
         "happened; now it says the source changed",
         args(1, mode="-m:hex"), files={"f1": CHANGING, "f2": CHANGING}, env=C,
         during=while_waiting(change),
         stdout=re.compile(rb"(?s)000000  00  00\n.*" + re.escape(CHANGED)), status=1)
    for what, change in [("f-2 cut to 100 bytes", cut), ("f-1 appended to", append),
                         ("f-2 written in place", rewrite),
                         ("f-2 swapped for a copy", swap)]
]

CASES = (STYLE_CASES + WINDOW_CASES + LONG_CASES + boundary_cases() + random_cases()
         + read_error_cases() + CHANGE_CASES)
