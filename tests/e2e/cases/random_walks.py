"""The whole program against a plain model of the walk (one block read per position) on
random small files and command lines, in text and hex mode, with and without --exact and,
in hex mode, with wildcard bytes and halves in the searched and the to value, typed now and
then as other tools write bytes, and now and then expect: with the number the model acts
on or another: the listing, the progress lines and summary, the patched file and the
status must all be what the model says."""
import random

from harness import Case

CANT = b"\r" + b" " * 64 + b"\rCan`t work.\n"


def fold(b):
    return b - 0x20 if 0x61 <= b <= 0x7A else b


TERM = b" * PROGRAMM TERMINATE.\n"
# The masks of a byte with a '?' digit: "??", "7?", "?4".
HALVES = (0x00, 0xF0, 0x0F)


def same(a, b, masks, exact):
    """True when a block equals the value: a byte with a '?' digit matches on the halves it
    gives, exactly (a wildcard byte gives none), a whole byte itself, and letters their other
    case unless exact."""
    return all(((x ^ y) & m) == 0 if m != 0xFF else (x == y if exact else fold(x) == fold(y))
               for x, y, m in zip(a, b, masks))


def model(data, value, has_offset, offset_text, has_counter, counter, masks, exact):
    """Positions acted on, walking exactly as the program's walk is described."""
    state, pos, acted, n_val = "idle", 0, [], len(value)
    while pos < len(data):
        block = data[pos:pos + n_val]
        if has_offset:
            if format(pos, "x") == offset_text.lower():
                state = "armed"
        elif state == "idle":
            state = "armed"
        if len(block) < n_val or not same(block, value, masks, exact):
            pos += 1
            if has_offset:
                state = "idle"
            continue
        if state in ("armed", "active"):
            state = "active"
            acted.append(pos)
            if has_offset and not has_counter:
                state = "done"
            if has_counter and len(acted) == counter:
                state = "done"
        pos += n_val
    return acted


def make_case(rng, i, power=False, patterns=False):
    """A random case; with `power`, --exact now and then and, in hex mode, wildcards; with
    `patterns` too, wildcard halves, the forms of other tools and expect:."""
    hex_mode = rng.random() < 0.5
    pool = b"aAbB@`" + (b"\x00\xc1\xe1" if hex_mode else b"zZ")
    pool = pool[:rng.randint(2, len(pool))]
    data = bytes(rng.choice(pool) for _ in range(rng.randint(1, 120)))
    value = bytes(rng.choice(pool) for _ in range(rng.randint(1, 4)))
    if rng.random() < 0.6:  # mostly a piece of the file with its case flipped
        at = rng.randrange(len(data))
        piece = data[at:at + len(value)]
        value = bytes(b ^ 0x20 if chr(b).isalpha() and rng.random() < 0.5 else b for b in piece)
    to = bytes(rng.choice(b"0123456789") for _ in range(rng.randint(0, 3)))
    exact = power and rng.random() < 0.3
    # Wildcards in hex mode: some bytes of the value, and bytes of the to value that keep
    # the match's byte at their index (never beyond the value).
    wild = [power and hex_mode and rng.random() < 0.25 for _ in value]
    to_wild = [power and hex_mode and i < len(value) and rng.random() < 0.3
               for i in range(len(to))]
    masks = [0x00 if w else 0xFF for w in wild]
    to_masks = [0x00 if w else 0xFF for w in to_wild]
    if patterns and hex_mode:
        masks = [rng.choice(HALVES) if rng.random() < 0.35 else 0xFF for _ in value]
        to_masks = [rng.choice(HALVES) if i < len(value) and rng.random() < 0.4 else 0xFF
                    for i in range(len(to))]

    def digits(b, m):
        d = "%02X" % b
        return ("?" if not m & 0xF0 else d[0]) + ("?" if not m & 0x0F else d[1])

    def typed(b, flags):
        if not hex_mode:
            return b.decode("latin-1")
        pairs = [digits(x, m) for x, m in zip(b, flags)]
        if not patterns or rng.random() < 0.4:
            return "".join(pairs)
        # As other tools write bytes: blanks between them, 0x or \x before each.
        lead = rng.choice(["", "0x", "\\x", "0X"])
        return "".join(("" if k == 0 else rng.choice(["", " ", "  "])) + lead + p
                       for k, p in enumerate(pairs))

    args = ["-s{d}{sep}a", "-m:hex" if hex_mode else "-m:text"]
    if exact:
        args.append("--exact")
    changing = rng.random() < 0.5
    args += (["change:" + typed(value, masks), "to:" + typed(to, to_masks)] if changing
             else ["find:" + typed(value, masks)])
    has_offset = rng.random() < 0.5
    offset_text = ""
    if has_offset:
        offset_text = format(rng.randrange(len(data) + 3), "x")
        if rng.random() < 0.3:
            offset_text = offset_text.upper()
        args.append("offset:" + ("0x00" if rng.random() < 0.3 else "") + offset_text)
    has_counter = rng.random() < 0.5
    counter = rng.randint(0, 4)
    if has_counter:
        args.append(f"counter:{counter}")

    acted = model(data, value, has_offset, offset_text, has_counter, counter, masks, exact)
    expect = None
    if patterns and rng.random() < 0.5:
        expect = max(0, len(acted) + rng.choice([0, 0, -1, 1]))
        args.append(f"expect:{expect}")
    after = data
    if expect is not None and expect != len(acted):
        lines = (b"".join(b"         hex address [0X%04X]\r" % p for p in acted) if changing
                 else b"".join(b"%06X\n" % p for p in acted))
        stdout = (lines + b" * Error: %d matches where %d were expected.\n" % (len(acted), expect)
                  + TERM)
        status = 1
    elif not acted:
        stdout, status = CANT, 2
    elif not changing:
        stdout, status = b"".join(b"%06X\n" % p for p in acted), 0
    else:
        out, prev = [], 0
        for p in acted:
            kept = bytes(x if m == 0xFF else (x & m) | (data[p + i] & ~m & 0xFF)
                         for i, (x, m) in enumerate(zip(to, to_masks)))
            out += [data[prev:p], kept]
            prev = p + len(value)
        after = b"".join(out) + data[prev:]
        shown = ((lambda b, f: "".join(map(digits, b, f)).lower().encode()) if hex_mode
                 else (lambda b, f: b))
        last = b"%X" % acted[-1] if acted[-1] else b""
        stdout = (b"".join(b"         hex address [0X%04X]\r" % p for p in acted)
                  + b"\n" + shown(value, masks) + b" => " + shown(to, to_masks) + b"\n"
                  + b"Last changes at the offset [0x" + last + b"]\n"
                  + b"Result was saved at {d}{sep}a\n")
        status = 0
    name = f"random walk {i}: {' '.join(args[1:])}"
    return Case(name, args, files={"a": data}, stdout=stdout, status=status, after={"a": after})


_rng = random.Random(31337)
CASES = [make_case(_rng, i) for i in range(400)]
_rng_power = random.Random(4242)
CASES += [make_case(_rng_power, 400 + i, power=True) for i in range(300)]
_rng_patterns = random.Random(8080)
CASES += [make_case(_rng_patterns, 700 + i, power=True, patterns=True) for i in range(300)]
