"""The whole program against a plain model of the walk (one block read per position) on
random small files and command lines, in text and hex mode, with and without --exact and,
in hex mode, with wildcard bytes in the searched and the to value: the listing, the
progress lines and summary, the patched file and the status must all be what the model
says."""
import random

from harness import Case

CANT = b"\r" + b" " * 64 + b"\rCan`t work.\n"


def fold(b):
    return b - 0x20 if 0x61 <= b <= 0x7A else b


def same(a, b, wild, exact):
    """True when a block equals the value: wildcards match any byte, letters their other
    case unless exact."""
    return all(w or (x == y if exact else fold(x) == fold(y)) for x, y, w in zip(a, b, wild))


def model(data, value, has_offset, offset_text, has_counter, counter, wild, exact):
    """Positions acted on, walking exactly as the program's walk is described."""
    state, pos, acted, n_val = "idle", 0, [], len(value)
    while pos < len(data):
        block = data[pos:pos + n_val]
        if has_offset:
            if format(pos, "x") == offset_text.lower():
                state = "armed"
        elif state == "idle":
            state = "armed"
        if len(block) < n_val or not same(block, value, wild, exact):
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


def make_case(rng, i, power=False):
    """A random case; with `power`, --exact now and then and, in hex mode, wildcards."""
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

    def typed(b, flags=None):
        if not hex_mode:
            return b.decode("latin-1")
        flags = flags or [False] * len(b)
        return "".join("??" if w else "%02X" % x for x, w in zip(b, flags))

    args = ["-s{d}{sep}a", "-m:hex" if hex_mode else "-m:text"]
    if exact:
        args.append("--exact")
    changing = rng.random() < 0.5
    args += (["change:" + typed(value, wild), "to:" + typed(to, to_wild)] if changing
             else ["find:" + typed(value, wild)])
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

    acted = model(data, value, has_offset, offset_text, has_counter, counter, wild, exact)
    after = data
    if not acted:
        stdout, status = CANT, 2
    elif not changing:
        stdout, status = b"".join(b"%06X\n" % p for p in acted), 0
    else:
        out, prev = [], 0
        for p in acted:
            kept = bytes(data[p + i] if w else x for i, (x, w) in enumerate(zip(to, to_wild)))
            out += [data[prev:p], kept]
            prev = p + len(value)
        after = b"".join(out) + data[prev:]
        shown = (lambda b, f: typed(b, f).lower().encode()) if hex_mode else (lambda b, f: b)
        last = b"%X" % acted[-1] if acted[-1] else b""
        stdout = (b"".join(b"         hex address [0X%04X]\r" % p for p in acted)
                  + b"\n" + shown(value, wild) + b" => " + shown(to, to_wild) + b"\n"
                  + b"Last changes at the offset [0x" + last + b"]\n"
                  + b"Result was saved at {d}{sep}a\n")
        status = 0
    name = f"random walk {i}: {' '.join(args[1:])}"
    return Case(name, args, files={"a": data}, stdout=stdout, status=status, after={"a": after})


_rng = random.Random(31337)
CASES = [make_case(_rng, i) for i in range(400)]
_rng_power = random.Random(4242)
CASES += [make_case(_rng_power, 400 + i, power=True) for i in range(300)]
