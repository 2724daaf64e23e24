"""Changes of files that span many blocks: bytes changed in place (the to value as long as
the search value) and moved (another length), at block boundaries, at the ends of the file,
with offset and counter, with the backup and an output directory. The results must be right
on every file system; where the file system shares blocks (XFS with reflink, btrfs), each
result must also share every block it did not change with the file it came from (checked
with filefrag against a backup, a reference clone or the untouched source). On a file system
that cannot share (ext4, tmpfs) the same cases run through the copy.

tests/e2e/file_systems.py runs this table on loop-mounted XFS, btrfs and ext4."""
import os
import random
import re
import shutil
import subprocess
import zlib

import harness
from harness import Case
from patch_models import bps_action, ips_record, model_bps_patch

VALUE = b"PATCHME!"
SAME = b"patched#"   # as long as VALUE: written in place
LONGER = b"<patched in>"
SHORTER = b"pa"
BLOCK = 4096

_shares = {}


def shares_blocks(directory):
    """True when the file system of `directory` shares blocks and the program under test
    can use that: a reference clone of a small file is tried there. Under wine the program
    never clones."""
    if harness.IS_WINDOWS:
        return False
    dev = os.stat(directory).st_dev
    if dev not in _shares:
        a = os.path.join(directory, "reflink-probe")
        with open(a, "wb") as f:
            f.write(b"x" * BLOCK)
        r = subprocess.run(["cp", "--reflink=always", a, a + ".2"], capture_output=True)
        _shares[dev] = r.returncode == 0
        for p in (a, a + ".2"):
            if os.path.exists(p):
                os.remove(p)
    return _shares[dev]


def extents(path):
    """(blocks in all, blocks shared with another file) from filefrag -v."""
    out = subprocess.run(["filefrag", "-v", path], capture_output=True, check=True).stdout
    total = shared = 0
    size = BLOCK
    for line in out.decode().splitlines():
        m = re.search(r"blocks of (\d+) bytes", line)
        if m:
            size = int(m.group(1))
        m = re.match(r"\s*\d+:\s+\d+\.\.\s*\d+:\s+\d+\.\.\s*\d+:\s+(\d+):(.*)$", line)
        if m:
            total += int(m.group(1))
            shared += int(m.group(1)) if "shared" in m.group(2) else 0
    assert size == BLOCK, f"{path}: blocks of {size} bytes"
    return total, shared


def blocks_of(positions, length):
    return {b for p in positions for b in range(p // BLOCK, (p + length - 1) // BLOCK + 1)}


def shared_except(rel, at_most):
    """check: the result `rel` shares all its blocks but at most `at_most` with another file,
    where the file system shares blocks."""
    def check(ctx, _result):
        if not shares_blocks(ctx.d):
            return
        total, shared = extents(ctx.path(rel))
        assert total - shared <= at_most, (
            f"{rel}: {total - shared} of {total} blocks not shared, expected at most {at_most}")
    return check


def both(*checks):
    def check(ctx, result):
        for c in checks:
            c(ctx, result)
    return check


def reference_clone(rel):
    """setup: a clone of the source that keeps its blocks alive after the source is replaced,
    for the result to share them with (a copy where the file system cannot share)."""
    def setup(ctx):
        if shares_blocks(ctx.d):
            subprocess.run(["cp", "--reflink=always", ctx.path(rel), ctx.path(rel + ".ref")],
                           check=True)
        else:
            shutil.copyfile(ctx.path(rel), ctx.path(rel + ".ref"))
    return setup


def unshared_blocks(size, acted, to):
    """The blocks of a result that cannot share: those a to value of the same length
    touches, or, for another length, every block from the one that holds the first match
    acted on to the end of the result."""
    if len(to) == len(VALUE):
        return len(blocks_of(acted, len(to)))
    new_size = size + len(acted) * (len(to) - len(VALUE))
    return -(-new_size // BLOCK) - min(acted) // BLOCK


def data_with(size, positions, seed, value=VALUE):
    """Random bytes without the value's letters (no match by chance), the value at each
    position, its case turned about at every other one (matches ignore case)."""
    rng = random.Random(seed)
    data = bytearray(b if b not in b"PATCHMEpatchme!" else 0x2E for b in rng.randbytes(size))
    for i, p in enumerate(positions):
        data[p:p + len(value)] = value.swapcase() if i % 2 else value
    return bytes(data)


def patched(data, positions, n, to):
    out, prev = [], 0
    for p in positions:
        out += [data[prev:p], to]
        prev = p + n
    return b"".join(out) + data[prev:]


def progress(positions):
    return b"".join(b"         hex address [0X%04X]\r" % p for p in positions)


def lines(positions, to, where=b"{d}{sep}a.bin", backup=None):
    last = b"%X" % positions[-1] if positions[-1] else b""
    out = progress(positions) + b"\n" + VALUE.lower() + b" => " + to + b"\n"
    out += b"Last changes at the offset [0x" + last + b"]\n"
    if backup:
        out += b"Backup copy was saved at " + backup + b"\n"
    return out + b"Result was saved at " + where + b"\n"


def change_case(name, size, positions, to, acted=None, extra=(), unshared=None, seed=1):
    """A change of a.bin in place; `acted` are the positions acted on (all by default). The
    result must share all but `unshared` blocks with a reference clone of the source."""
    acted = positions if acted is None else acted
    data = data_with(size, positions, seed)
    if unshared is None:
        unshared = unshared_blocks(size, acted, to)
    return Case(name, ["-s{d}{sep}a.bin", "-m:text", "change:" + VALUE.lower().decode(),
                       "to:" + to.decode()] + list(extra),
                files={"a.bin": data}, setup=reference_clone("a.bin"),
                stdout=lines(acted, to),
                after={"a.bin": patched(data, acted, len(VALUE), to), "a.bin.ref": data},
                check=shared_except("a.bin", unshared))


MiB = 1 << 20
SPREAD = [i * 65536 + 1000 for i in range(16)]
ODD = 3 * MiB + 1234  # a last block that is not whole

CASES = [
    change_case("same length: one match in the middle changes one block", MiB, [500_000], SAME),
    change_case("same length: sixteen matches, sixteen blocks", MiB, SPREAD, SAME),
    change_case("same length: a match across a block boundary changes both blocks", MiB,
                [BLOCK * 10 - 3], SAME),
    change_case("same length: matches that share blocks, one across the boundary after "
                "another in its first block", MiB,
                [BLOCK * 7 + 10, BLOCK * 7 + 100, BLOCK * 8 - 4, BLOCK * 8 + 50, BLOCK * 9 - 8],
                SAME),
    change_case("same length: matches at the first and the last bytes of a file with a part "
                "block", ODD, [0, ODD - len(VALUE)], SAME),
    change_case("same length: a counter stops the walk, the rest stays", MiB, SPREAD, SAME,
                acted=SPREAD[:2], extra=["counter:2"]),
    change_case("same length: an offset acts on one match", MiB, SPREAD, SAME,
                acted=[SPREAD[5]], extra=["offset:%x" % SPREAD[5]]),
    change_case("same length: a to value equal to the bytes found writes nothing", MiB,
                [BLOCK * 3], VALUE, unshared=0),
    change_case("longer: the blocks before the first match stay shared", MiB,
                [700_000, 900_000], LONGER),
    change_case("shorter: the result ends where it should, no tail of the source is left",
                MiB, [BLOCK * 50, BLOCK * 50 + 100, MiB - 20], SHORTER),
    change_case("shorter: a match at a block's first byte", ODD, [BLOCK * 64], SHORTER),
    change_case("empty to value: every match removed", MiB, SPREAD, b""),
    change_case("longer from the first byte: nothing to share", MiB, [0, 5000], LONGER),
    change_case("longer with a counter: the rest is copied behind the last match acted on",
                MiB, SPREAD, LONGER, acted=SPREAD[:3], extra=["counter:3"]),
    change_case("shorter at an offset: one match moved, the rest copied", ODD, SPREAD,
                SHORTER, acted=[SPREAD[9]], extra=["offset:%x" % SPREAD[9]]),
]


def wildcard_case():
    """A to value with wildcard bytes keeps each match's own bytes at those places, in the
    clone as in a copy: the same bytes change_handler would write."""
    data = data_with(MiB, SPREAD, 4)
    hex_value, hex_to = VALUE.hex(), "7a" + "??" * 6 + "23"
    after = bytearray(data)
    for p in SPREAD:
        after[p] = ord("z")
        after[p + 7] = ord("#")
    last = b"%X" % SPREAD[-1]
    stdout = (progress(SPREAD) + b"\n" + hex_value.encode() + b" => " + hex_to.encode()
              + b"\nLast changes at the offset [0x" + last + b"]\n"
              + b"Result was saved at {d}{sep}a.bin\n")
    return Case("same length with wildcard bytes in the to value: each match keeps its own",
                ["-s{d}{sep}a.bin", "-m:hex", "change:" + hex_value, "to:" + hex_to],
                files={"a.bin": data}, setup=reference_clone("a.bin"), stdout=stdout,
                after={"a.bin": bytes(after)}, check=shared_except("a.bin", len(SPREAD)))


def backup_case():
    data = data_with(2 * MiB, [MiB + 17], 2)
    return Case("backup: a clone of the source, and the result shares all but one block "
                "with it", ["-s{d}{sep}a.bin", "backup", "-m:text", "change:patchme!",
                            "to:" + SAME.decode()],
                files={"a.bin": data}, stdout=lines([MiB + 17], SAME,
                                                   backup=b"{d}{sep}a.BAK"),
                after={"a.bin": patched(data, [MiB + 17], len(VALUE), SAME), "a.BAK": data},
                check=both(shared_except("a.bin", 1), shared_except("a.BAK", 1)))


def output_dir_case(to):
    data = data_with(MiB, SPREAD, 3)
    return Case(f"-d: the result in an output directory shares the source's blocks ({len(to)} "
                "bytes for 8)", ["-s{d}{sep}a.bin", "-d{d}{sep}out", "-m:text",
                                 "change:patchme!", "to:" + to.decode()],
                files={"a.bin": data}, dirs=["out"],
                stdout=lines(SPREAD, to, where=b"{d}{sep}out{sep}a.bin"),
                after={"a.bin": data, "out/a.bin": patched(data, SPREAD, len(VALUE), to)},
                check=shared_except("out/a.bin", unshared_blocks(MiB, SPREAD, to)))


CASES += [
    wildcard_case(),
    backup_case(),
    output_dir_case(SAME),
    output_dir_case(LONGER),
]


def clustered_case(rng, i):
    """Matches crowded about block boundaries, several to a block, some across: each must
    land in place whatever was written around it before."""
    size = 5 * BLOCK + rng.randrange(BLOCK)
    spots = sorted({k * BLOCK + rng.randint(-12, 12) for k in range(1, 6)
                    for _ in range(rng.randint(0, 3))} | {rng.randrange(size - 8)})
    positions = []
    for p in spots:
        if 0 <= p <= size - len(VALUE) and (not positions or p >= positions[-1] + len(VALUE)):
            positions.append(p)
    return change_case(f"same length, crowded matches {i}: {positions}", size, positions, SAME,
                       seed=100 + i)


_rng = random.Random(4096)
CASES += [clustered_case(_rng, i) for i in range(12)]


# ---- the source read again while a clone is patched ---------------------------------------

FAULT_LIB = os.environ.get("NIBLO_READ_FAULT_LIB", "")
SMALL = bytearray(b"." * 20000)
SMALL[9000:9008] = VALUE
SMALL = bytes(SMALL)
PROGRESS = b"         hex address [0X2328]\r"


def source_trouble_case(name, variable, stdout, stderr):
    """A change of the same length patches a clone with the source's bytes, read again
    after the walk (one read of its first bytes, which tell whether it is a signed image,
    then two reads for a small file). The fourth read fails, or finds the file cut: the
    report names the source, and nothing is placed. Where no clone is made, the
    walk's copy needs no third read and the change goes through."""
    def check(ctx, result):
        if shares_blocks(ctx.d):
            assert result.status == 1, f"status {result.status}"
            assert result.stdout == ctx.fill_bytes(stdout), f"stdout {result.stdout!r}"
            assert result.stderr == ctx.fill_bytes(stderr), f"stderr {result.stderr!r}"
            with open(ctx.path("a.bin"), "rb") as f:
                assert f.read() == SMALL, "the source was changed"
        else:
            assert result.status == 0, f"status {result.status}: {result.stderr!r}"

    return Case(name, ["-s{d}{sep}a.bin", "-m:text", "change:" + VALUE.lower().decode(),
                       "to:" + SAME.decode()],
                files={"a.bin": SMALL},
                env={"LD_PRELOAD": FAULT_LIB, variable: "a.bin:3",
                     "ASAN_OPTIONS": "verify_asan_link_order=0"},
                stdout=None, stderr=None, status=None, check=check,
                skip=lambda: None if FAULT_LIB and not harness.IS_WINDOWS
                else "no read-fault library in this build")


CASES += [
    source_trouble_case("found: a read error of the source while a clone was patched was "
                        "blamed on the work file; now the source is named",
                        "NIBLO_FAIL_READ_AFTER", PROGRESS + b" * ERROR * PROGRAMM TERMINATE.\n",
                        b"{d}{sep}a.bin: {err:EIO}\n"),
    source_trouble_case("found: a source cut while a clone was patched gave 'Success'; now "
                        "the run says the source changed", "NIBLO_END_READ_AFTER",
                        PROGRESS + b" * ERROR: source changed during the run\n"
                        b" * PROGRAMM TERMINATE.\n", b""),
]


# ---- IPS and BPS patches applied on a clone -------------------------------------------------
def applied_patch_case(kind):
    """An IPS or BPS patch that changes 8 bytes at each place: the result shares every block
    but those; a byte the patch writes as it stands writes no block."""
    data = data_with(MiB, SPREAD, 5)
    after = patched(data, SPREAD, len(VALUE), SAME)
    if kind == "IPS":
        patch = (b"PATCH" + b"".join(ips_record(p, SAME) for p in SPREAD)
                 + ips_record(MiB - 1, data[-1:]) + b"EOF")
        said = b"%d records written; the result holds %d bytes.\n" % (len(SPREAD) + 1, MiB)
    else:
        body, at = b"", 0
        for p in SPREAD:
            body += bps_action(0, p - at) + bps_action(1, len(SAME)) + SAME
            at = p + len(SAME)
        body += bps_action(0, MiB - 1 - at) + bps_action(1, 1) + data[-1:]
        patch = model_bps_patch(data, after, body)
        said = b"Result of %d bytes made; its CRC32 %08X is the patch's.\n" % (
            MiB, zlib.crc32(after))
    return Case(f"an applied {kind} shares all its blocks but the ones it changes",
                ["-s{d}{sep}a.bin", "apply:{d}{sep}p"], files={"a.bin": data, "p": patch},
                setup=reference_clone("a.bin"), stdout=said + b"Result was saved at {d}{sep}a.bin\n",
                after={"a.bin": after}, check=shared_except("a.bin", len(blocks_of(SPREAD, 8))))


CASES += [applied_patch_case("IPS"), applied_patch_case("BPS")]
