#!/usr/bin/env python3
"""A plain model of --rva, to check the program against on random malformed PE images.

The model says, in the most direct way, how an RVA and a file offset turn into each other
(by trying each section in turn, and every candidate address for an offset), and what
patch --rva and apply --rva (with and without --revert) then print and leave behind. The
images are small, with random section tables: sections that overlap in memory or in the
file, raw data that is not aligned or runs past the end of the file, sizes and addresses
near 4 GiB, odd or zero file alignments, no sections at all.

tests/e2e/cases/patch_files.py runs a few hundred of them in the suite. Run by hand, this
tool runs many more against a binary and counts what happened:

    rva_model.py --niblo build-test/niblo [--images N] [--seed S] [--show N]

Exit status: 0 when the program did what the model says in every run, 1 otherwise.
"""
import argparse
import collections
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

TERM = b" * PROGRAMM TERMINATE.\n"
SECTOR = 0x200


class Layout:
    """The image at the start of `data` as the program reads it: the header checks of the
    checksum repair, then FileAlignment, SizeOfHeaders and the section table's whole
    entries."""

    def __init__(self, data):
        self.valid = False
        size = len(data)
        if size < 64 or data[:2] != b"MZ":
            return
        (nt,) = struct.unpack_from("<i", data, 0x3C)
        if nt < 0 or nt + 92 > size or data[nt:nt + 4] != b"PE\0\0":
            return
        count, = struct.unpack_from("<H", data, nt + 6)
        optional, magic = struct.unpack_from("<H2xH", data, nt + 20)
        if magic not in (0x10B, 0x20B) or optional < 68 or nt + 24 + optional > size:
            return
        self.valid = True
        alignment, = struct.unpack_from("<I", data, nt + 24 + 36)
        self.header_size, = struct.unpack_from("<I", data, nt + 24 + 60)
        self.file_size = size
        table = nt + 24 + optional
        self.sections = []  # (VirtualAddress, raw data start, bytes held)
        for i in range(min(count, (size - table) // 40)):
            va, raw, pointer = struct.unpack_from("<III", data, table + 40 * i + 12)
            start = pointer // SECTOR * SECTOR if alignment >= SECTOR else pointer
            held = min(raw, size - start) if start < size else 0
            self.sections.append((va, start, held))
        self.headers_end = min([self.header_size, size]
                               + [start for _, start, held in self.sections if held > 0])

    def offset_of(self, rva):
        for va, start, held in self.sections:
            if va <= rva < va + held:
                return start + rva - va
        return rva if rva < self.headers_end else None

    def rva_of(self, offset):
        candidates = [va + offset - start for va, start, held in self.sections
                      if start <= offset < start + held] + [offset]
        back = [rva for rva in candidates if self.offset_of(rva) == offset]
        return min(back) if back else None


def no_image(path):
    return b" * Error: '%s' holds no PE image for --rva.\n" % path + TERM


def make(a, b, path_a):
    """patch:- --rva of a and b (one size): (status, stdout)."""
    layout = Layout(a)
    if not layout.valid:
        return 1, no_image(path_a)
    differ = [i for i, (x, y) in enumerate(zip(a, b)) if x != y]
    lines = [b">a\n"]
    for at in differ:
        rva = layout.rva_of(at)
        if rva is None:
            return 1, b" * Error: offset %X lies in no section.\n" % at + TERM
        lines.append(b"%08X:%02X->%02X\n" % (rva, a[at], b[at]))
    if not differ:
        return 2, b"No difference: no patch was written.\n"
    return 0, b"".join(lines)


def read_edits(patch):
    """(address, old, new, line) of each edit line of a patch the model wrote."""
    edits = []
    for number, line in enumerate(patch.split(b"\n"), 1):
        if line and line[:1] not in b">;#":
            address, change = line.split(b":")
            old, new = change.split(b"->")
            edits.append((int(address, 16), int(old, 16), int(new, 16), number))
    return edits


def apply(data, patch, revert, path, saved):
    """apply --rva (--revert) of the patch on data: (status, stdout, the file afterwards)."""
    layout = Layout(data)
    if not layout.valid:
        return 1, no_image(path), data
    located = []  # (offset, line, expected, written)
    for address, old, new, line in sorted(read_edits(patch)):
        offset = layout.offset_of(address)
        if offset is None:
            return 1, b" * Error: address %X lies in no section.\n" % address + TERM, data
        if offset >= len(data):
            return 1, (b" * Error: address %X lies beyond the end of the file.\n" % address
                       + TERM), data
        located.append((offset, line) + ((new, old) if revert else (old, new)))
    lines_at = collections.defaultdict(list)
    for offset, line, _, _ in located:
        lines_at[offset].append(line)
    twice = [(sorted(lines)[:2], offset) for offset, lines in lines_at.items() if len(lines) > 1]
    if twice:
        (first, second), offset = min(twice, key=lambda t: t[0][1])
        return 1, (b" * Error: patch lines %d and %d edit one file offset %X.\n"
                   % (first, second, offset) + TERM), data
    located.sort()
    if all(data[o] == expected for o, _, expected, _ in located):
        out = bytearray(data)
        text = b""
        for offset, _, expected, written in located:
            out[offset] = written
            text += b"         hex address [0X%04X] %02x => %02x\n" % (offset, expected, written)
        text += b"\n%d bytes patched.\n" % len(located) + b"Result was saved at %s\n" % saved
        return 0, text, bytes(out)
    if all(data[o] == written for o, _, _, written in located):
        done = b"Patch is taken back already.\n" if revert else b"Patch is applied already.\n"
        return 0, done, data
    text = b"".join(b" * Mismatch at %X: found %02x, expected %02x.\n" % (o, data[o], expected)
                    for o, _, expected, _ in located if data[o] != expected)
    return 1, text + TERM, data


# ---- random images ----------------------------------------------------------------------

def pick(rng, *choices):
    """One of the choices; a callable is called with rng."""
    c = rng.choice(choices)
    return c(rng) if callable(c) else c


def random_image(rng):
    """A small PE image whose section table, alignment and header size are random, and the
    stretch of its headers that holds the layout (which a second file must keep for the
    way back to be read as the way there)."""
    size = pick(rng, 0x400, 0x800, 0xC00, 0x1000, 0x1400) + pick(rng, 0, 0, 1, 0x37, 0x1FF)
    data = bytearray(rng.randbytes(size))
    nt = pick(rng, 0x40, 0x80, 0xC8)
    optional = pick(rng, 0xE0, 0xE0, 0xF0, 68, 0x61)
    count = pick(rng, 0, 1, 2, 2, 3, 3, 4, 5, 6)
    data[0:2] = b"MZ"
    struct.pack_into("<i", data, 0x3C, nt)
    data[nt:nt + 4] = b"PE\0\0"
    claimed = count + pick(rng, *[0] * 9, 2)  # now and then more than the table holds
    struct.pack_into("<H", data, nt + 6, claimed)
    struct.pack_into("<H", data, nt + 20, optional)
    struct.pack_into("<H", data, nt + 24, pick(rng, 0x10B, 0x20B))
    struct.pack_into("<I", data, nt + 24 + 36,
                     pick(rng, 0, 1, 0x1FF, 0x200, 0x200, 0x200, 0x201, 0x1000, 0xFFFFFFFF,
                          lambda r: r.getrandbits(32)))
    struct.pack_into("<I", data, nt + 24 + 60,
                     pick(rng, 0, 0x40, 0x200, 0x200, 0x400, 0x400, 0x1000, 0xFFFFFFFF,
                          lambda r: r.randrange(size)))
    table = nt + 24 + optional
    # Few distinct values, so that sections meet, overlap and share raw data.
    vas = [0, 0x100, 0x300, 0x1000, 0x1000, 0x1100, 0x2000, 0x7FFFFF00, 0xFFFFF000, 0xFFFFFF80,
           0xFFFFFFFF, lambda r: r.getrandbits(32), lambda r: r.randrange(0x3000)]
    pointers = [0, 0x200, 0x200, 0x400, 0x400, 0x601, 0x3FF, 0x5FF, size - 0x10, size,
                size + 0x200, 0xFFFFFE01, lambda r: r.randrange(size + 0x100)]
    raws = [0, 0x100, 0x200, 0x200, 0x400, 0x1000, 0xFFFFFFFF, 0xFFFFFE00,
            lambda r: r.randrange(0x800)]
    for i in range(count):
        if table + 40 * i + 40 > size:
            break
        struct.pack_into("<8sIIII", data, table + 40 * i, b".s%d" % i, rng.getrandbits(32),
                         pick(rng, *vas), pick(rng, *raws), pick(rng, *pointers))
    if rng.random() < 0.04:  # now and then no image: a magic or an optional header wrong
        if rng.random() < 0.5:
            struct.pack_into("<H", data, nt + 24, 0x107)
        else:
            struct.pack_into("<H", data, nt + 20, 67)
    return bytes(data), range(0, min(size, table + 40 * claimed))


def offset_with_rva(rng, layout, size):
    """An offset that has an RVA, when one is found soon; else any."""
    for _ in range(40):
        at = rng.randrange(size)
        if layout.valid and layout.rva_of(at) is not None:
            return at
    return rng.randrange(size)


def second_file(rng, a, keep):
    """a with a few bytes changed, mostly where they have an RVA, never in `keep` unless
    now and then on purpose."""
    layout = Layout(a)
    b = bytearray(a)
    everywhere = rng.random() < 0.25
    for _ in range(rng.randint(1, 8)):
        for _ in range(20):
            at = rng.randrange(len(a)) if everywhere else offset_with_rva(rng, layout, len(a))
            if at not in keep or rng.random() < 0.02:
                break
        b[at] = (b[at] + rng.randrange(1, 256)) & 0xFF
    return bytes(b)


def rvas_of(layout, offset):
    """Every RVA that leads to the offset."""
    candidates = [va + offset - start for va, start, held in layout.sections
                  if start <= offset < start + held] + [offset]
    return sorted({rva for rva in candidates if layout.offset_of(rva) == offset})


def hand_patch(rng, a, revert):
    """A patch as a user might write one by hand: mostly RVAs that lead into the file, now
    and then two that lead to one offset, else RVAs in and around the sections, in the
    headers and far away; its lines in any order, the bytes it expects mostly right."""
    layout = Layout(a)
    addresses = set()
    inside = layout.valid and rng.random() < 0.6
    for _ in range(rng.randint(1, 6)):
        kind = rng.random()
        if inside:
            rvas = rvas_of(layout, offset_with_rva(rng, layout, len(a)))
            addresses.update(rng.sample(rvas, min(len(rvas), 2 if kind < 0.3 else 1)))
        elif layout.valid and layout.sections and kind < 0.6:
            va, start, held = rng.choice(layout.sections)
            addresses.add(pick(rng, va, va + held, va + held - 1, va - 1,
                               lambda r: va + r.randrange(held) if held else va) & (2 ** 64 - 1))
        elif kind < 0.8:
            addresses.add(rng.randrange(0x600))
        else:
            addresses.add(rng.getrandbits(rng.choice([16, 33, 64])))
    if not addresses:
        addresses.add(rng.randrange(0x600))
    lines = []
    for address in addresses:
        offset = layout.offset_of(address) if layout.valid else None
        right = a[offset] if offset is not None and rng.random() < 0.95 else rng.randrange(256)
        other = rng.randrange(256)
        old, new = (other, right) if revert else (right, other)
        lines.append(b"%X:%02X->%02X\n" % (address, old, new))
    rng.shuffle(lines)
    return pick(rng, b"", b"; by hand\n", b">A\n") + b"".join(lines)


def runs(seed, folder=b"{d}{sep}"):
    """The runs of one random image: (name, arguments, files, status, stdout, files after).
    Paths in arguments and output start with `folder`."""
    rng = random.Random(seed)
    a, keep = random_image(rng)
    b = second_file(rng, a, keep)
    a_path = folder + b"a"
    out = []
    status, made = make(a, b, a_path)
    out.append(("patch --rva", ["-s{d}{sep}a", "-s{d}{sep}b", "patch:-", "--rva"],
                {"a": a, "b": b}, status, made, {"a": a, "b": b}))
    if status == 0:
        # The patch made turns a into b and b back into a, and the model says so too.
        for revert, start, end in ((False, a, b), (True, b, a)):
            status, text, after = apply(start, made, revert, a_path, a_path)
            assert (status, after) == (0, end) or not Layout(b).valid or not all(
                a[i] == b[i] for i in keep), (seed, text)
            out.append(("apply --rva" + " --revert" * revert,
                        ["-s{d}{sep}a", "apply:{d}{sep}p", "--rva"] + ["--revert"] * revert,
                        {"a": start, "p": made}, status, text, {"a": after, "a.BAK": None}))
    revert = rng.random() < 0.3
    patch = hand_patch(rng, a, revert)
    status, text, after = apply(a, patch, revert, a_path, a_path)
    out.append(("apply --rva of a patch made by hand" + " --revert" * revert,
                ["-s{d}{sep}a", "apply:{d}{sep}p", "--rva"] + ["--revert"] * revert,
                {"a": a, "p": patch}, status, text, {"a": after, "a.BAK": None}))
    return out


# ---- the run by hand --------------------------------------------------------------------

def outcome(name, status, stdout):
    """What kind of end a run had, for the counts."""
    if status == 0:
        return name + ": " + ("written" if b"saved at" in stdout or name == "patch --rva"
                              else "nothing to do")
    first = stdout.split(b"\n")[0]
    for word in (b"no PE image", b"in no section", b"beyond the end", b"one file offset",
                 b"Mismatch", b"No difference"):
        if word in first:
            return name + ": " + word.decode()
    return name + ": " + first.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--niblo", required=True)
    parser.add_argument("--images", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--show", type=int, default=5)
    args = parser.parse_args()
    exe = os.path.abspath(args.niblo)
    root = tempfile.mkdtemp(prefix="rva_model.")
    counts = collections.Counter()
    failures = []
    try:
        for image in range(args.images):
            seed = args.seed * 1_000_003 + image
            d = os.path.join(root, "x")
            for name, argv, files, status, stdout, after in runs(seed, (d + os.sep).encode()):
                shutil.rmtree(d, ignore_errors=True)
                os.mkdir(d)
                for rel, data in files.items():
                    with open(os.path.join(d, rel), "wb") as f:
                        f.write(data)
                argv = [x.format(d=d, sep=os.sep) for x in argv]
                r = subprocess.run([exe] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, cwd=d)
                got = {}
                for rel in after:
                    p = os.path.join(d, rel)
                    got[rel] = open(p, "rb").read() if os.path.exists(p) else None
                counts[outcome(name, status, stdout)] += 1
                if (r.returncode, r.stdout, r.stderr, got) != (status, stdout, b"", after):
                    failures.append((seed, name, argv, status, stdout, r.returncode, r.stdout,
                                     r.stderr))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for what, n in sorted(counts.items()):
        print(f"{n:8}  {what}")
    print(f"{args.images} images, {sum(counts.values())} runs, {len(failures)} unlike the model")
    for seed, name, argv, status, stdout, got_status, got_stdout, got_stderr in \
            failures[:args.show]:
        print(f"\nseed {seed}: {name}: {' '.join(argv)}")
        print(f"  expected status {status}, output {stdout[:300]!r}")
        print(f"  got      status {got_status}, output {got_stdout[:300]!r} {got_stderr[:200]!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
