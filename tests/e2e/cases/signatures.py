"""Signed images: a change or apply (of a patch in any format) that writes (or moves) a byte
the Authenticode signature of the source's PE image covers (anything but the CheckSum field
and the certificate table) names the source on the standard error stream after its result
line; a dry run does not.
First on small images made here, then on a real program built with mingw, signed with
osslsigncode and a throwaway certificate, and verified before and after."""
import atexit
import functools
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

import harness
from harness import Case
from patch_models import (bps_action, bps_moved, ips_record, model_bps, model_bps_apply,
                          model_bps_patch, model_ips_apply)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "pe"))
from pe_sum import reference_chsum  # noqa: E402

TERM = b" * PROGRAMM TERMINATE.\n"
DRY = b"Dry run: nothing was written.\n"
SAVED = b"Result was saved at {d}{sep}a\n"
NOTE = b" * Note: {d}{sep}a carried a signature that this change breaks.\n"
WIPE = b"\r" + b" " * 73 + b"\r"
REPAIRED = b"Fix chsum. {d}{sep}a" + WIPE + b"Fix check sum success.\n"

NT = 0x80
FIELD = NT + 88   # the CheckSum field
TABLE = 0x600     # the certificate table, 0x100 bytes to the end of the file
OUTSIDE = 0x300   # "hello" stands here, a byte the signature covers
INSIDE = 0x680    # "inner" stands here, in the table


def image(plus=False, directories=16, table_size=0x100):
    """A PE32 (PE32+ with `plus`) image of 0x700 bytes whose data directory 4 names a
    certificate table at 0x600 of `table_size` bytes, with `directories` directories."""
    data = bytearray(bytes((i * 7 + 3) & 0xFF for i in range(0x700)))
    data[0:2] = b"MZ"
    struct.pack_into("<i", data, 0x3C, NT)
    data[NT:NT + 4] = b"PE\0\0"
    struct.pack_into("<H", data, NT + 6, 0)
    optional = NT + 24
    struct.pack_into("<H", data, NT + 20, 0xF0 if plus else 0xE0)
    struct.pack_into("<H", data, optional, 0x20B if plus else 0x10B)
    struct.pack_into("<I", data, optional + 60, 0x200)
    count_at = optional + (108 if plus else 92)
    struct.pack_into("<I", data, count_at, directories)
    struct.pack_into("<II", data, count_at + 4 + 4 * 8, TABLE, table_size)
    data[OUTSIDE:OUTSIDE + 5] = b"hello"
    data[INSIDE:INSIDE + 5] = b"inner"
    return bytes(data)


SIGNED = image()


def edits(pairs):
    return (b"".join(b"         hex address [0X%04X] %02x => %02x\n" % p for p in pairs)
            + b"\n%d bytes patched.\n" % len(pairs))


def patch_of(data, changes):
    """The patch that writes `changes` ({offset: byte}) into data, and its edit lines."""
    text = b"".join(b"%X:%02X->%02X\n" % (at, data[at], new) for at, new in changes.items())
    return text, edits([(at, data[at], new) for at, new in sorted(changes.items())])


def with_bytes(data, changes):
    out = bytearray(data)
    for at, value in changes.items():
        out[at] = value
    return bytes(out)


def repaired(data):
    return data[:FIELD] + struct.pack("<I", reference_chsum(data, FIELD)) + data[FIELD + 4:]


def apply(name, changes, args=(), data=SIGNED, noted=True, stdout=None, **kw):
    patch, shown = patch_of(data, changes)
    dry = "-n" in args
    return Case(name, ["-s{d}{sep}a", "apply:{d}{sep}p"] + list(args),
                files={"a": data, "p": patch},
                stdout=stdout if stdout is not None else shown + (DRY if dry else SAVED),
                stderr=NOTE if noted else b"",
                after={"a": data if dry else with_bytes(data, changes)}, **kw)


def change(name, find, to, after, args=(), data=SIGNED, noted=True, at=None, **kw):
    """A text-mode change of the one match of `find`."""
    at = data.find(find) if at is None else at
    dry = "-n" in args
    if dry:
        shown = b"         hex address [0X%04X] %s => %s\n" % (at, find.hex().encode(),
                                                             to.hex().encode())
    else:
        shown = b"         hex address [0X%04X]\r" % at
    return Case(name, ["-s{d}{sep}a", "-m:text", "change:" + find.decode(), "to:" + to.decode()]
                + list(args), files={"a": data},
                stdout=shown + b"\n%s => %s\nLast changes at the offset [0x%X]\n" % (find, to, at)
                + (DRY if dry else SAVED),
                stderr=NOTE if noted else b"", after={"a": after}, **kw)


def dif(name, changes, args=(), noted=True):
    patch = b"x\n\nn\n" + b"".join(b"%08X: %02X %02X\n" % (at, SIGNED[at], new)
                                    for at, new in changes.items())
    dry = "-n" in args
    return Case(name, ["-s{d}{sep}a", "apply:{d}{sep}p"] + list(args),
                files={"a": SIGNED, "p": patch},
                stdout=patch_of(SIGNED, changes)[1] + (DRY if dry else SAVED),
                stderr=NOTE if noted else b"",
                after={"a": SIGNED if dry else with_bytes(SIGNED, changes)})


def ips(name, records, args=(), noted=True, cut=None):
    patch = (b"PATCH" + b"".join(ips_record(at, data) for at, data in records) + b"EOF"
             + (cut.to_bytes(3, "big") if cut is not None else b""))
    after = model_ips_apply(SIGNED, patch)
    dry = "-n" in args
    return Case(name, ["-s{d}{sep}a", "apply:{d}{sep}p"] + list(args),
                files={"a": SIGNED, "p": patch},
                stdout=b"%d records written; the result holds %d bytes.\n" % (len(records),
                                                                              len(after))
                + (DRY if dry else SAVED),
                stderr=NOTE if noted else b"", after={"a": SIGNED if dry else after})


def bps(name, target, actions=None, args=(), noted=True):
    """A BPS that turns SIGNED into target: as patch: writes it, or of `actions`."""
    patch = model_bps(SIGNED, target) if actions is None else \
        model_bps_patch(SIGNED, target, actions)
    assert model_bps_apply(SIGNED, patch) == target
    dry = "-n" in args
    return Case(name, ["-s{d}{sep}a", "apply:{d}{sep}p"] + list(args),
                files={"a": SIGNED, "p": patch},
                stdout=b"Result of %d bytes made; its CRC32 %08X is the patch's.\n"
                % (len(target), zlib.crc32(target)) + (DRY if dry else SAVED),
                stderr=NOTE if noted else b"", after={"a": SIGNED if dry else target})


def replaced(data, at, old, new):
    return data[:at] + new + data[at + len(old):]


PLUS = image(plus=True)
# Source copies: the byte at 0x300 moved behind the next 0xFF (bytes then stand elsewhere);
# and the whole image copied from where it stands, but for a target read in the table.
COPY_BACK = (bps_action(0, 0x300) + bps_action(2, 0xFF) + bps_moved(0x301)
             + bps_action(2, 1) + bps_moved(-0x100) + bps_action(0, 0x300))
TABLE_CHANGED = with_bytes(SIGNED, {0x650: 0x51})
COPY_SAME = (bps_action(2, 0x650) + bps_moved(0) + bps_action(1, 1) + b"\x51"
             + bps_action(2, 0xAF) + bps_moved(1))
CASES = [
    # ---- apply -------------------------------------------------------------------------------
    apply("found: an apply broke a signature in silence; now it names the source", {0x300: 0}),
    apply("an apply whose edits lie in the certificate table breaks nothing named",
          {0x650: 0, 0x6FF: 1}, noted=False),
    apply("an apply of the CheckSum field alone breaks nothing named",
          {FIELD: 0x12, FIELD + 3: 0x34}, noted=False),
    apply("an edit in the table and one outside it", {0x650: 0, 0x10: 0}),
    apply("the edit just before the table is outside it", {TABLE - 1: 0}),
    apply("the byte just behind the CheckSum field is outside it", {FIELD + 4: 0}),
    apply("an edit that writes the byte it finds changes nothing", {0x300: SIGNED[0x300]},
          noted=False),
    Case("the note follows the checksum repair and the result line",
         ["-s{d}{sep}a", "apply:{d}{sep}p", "chksum"],
         files={"a": SIGNED, "p": patch_of(SIGNED, {0x300: 0})[0]},
         stdout=patch_of(SIGNED, {0x300: 0})[1] + REPAIRED + SAVED, stderr=NOTE,
         after={"a": repaired(with_bytes(SIGNED, {0x300: 0}))}),
    apply("a dry run names no signature", {0x300: 0}, ["-n"], noted=False),
    Case("the note names the source as typed when the result goes elsewhere",
         ["-s{d}{sep}a", "apply:{d}{sep}p", "-d{d}{sep}out"], dirs=["out"],
         files={"a": SIGNED, "p": patch_of(SIGNED, {0x300: 0})[0]},
         stdout=patch_of(SIGNED, {0x300: 0})[1] + b"Result was saved at {d}{sep}out{sep}a\n",
         stderr=NOTE, after={"a": SIGNED, "out/a": with_bytes(SIGNED, {0x300: 0})}),
    Case("--revert names the signature too", ["-s{d}{sep}a", "apply:{d}{sep}p", "--revert"],
         files={"a": with_bytes(SIGNED, {0x300: 0}), "p": patch_of(SIGNED, {0x300: 0})[0]},
         stdout=edits([(0x300, 0, SIGNED[0x300])]) + SAVED, stderr=NOTE, after={"a": SIGNED}),
    Case("an apply that stops at a mismatch names nothing",
         ["-s{d}{sep}a", "apply:{d}{sep}p"], files={"a": SIGNED, "p": b"300:00->01\n"},
         status=1, stdout=b" * Mismatch at 300: found 68, expected 00.\n" + TERM,
         after={"a": SIGNED}),

    # ---- DIF, IPS and BPS ----------------------------------------------------------------------
    dif("a DIF's edit that the signature covers", {0x300: 0}),
    dif("a DIF's edit in the certificate table", {0x650: 0}, noted=False),
    dif("a dry run of a DIF names no signature", {0x300: 0}, ["-n"], noted=False),
    ips("found: an IPS applied to a signed image broke its signature in silence",
        [(0x300, b"HELLO")]),
    ips("an IPS's records in the certificate table and the CheckSum field",
        [(0x650, b"xy"), (FIELD, b"\1\2\3\4")], noted=False),
    ips("an IPS's record that writes the bytes it finds beside one in the table",
        [(0x2F0, SIGNED[0x2F0:0x310]), (0x650, b"x")], noted=False),
    ips("an IPS's record that runs from the table past the end grows the file",
        [(0x6F0, b"y" * 0x20)]),
    ips("an IPS that cuts the file inside the table", [(0x650, b"x")], cut=0x680),
    ips("a dry run of an IPS names no signature", [(0x300, b"HELLO")], ["-n"], noted=False),
    bps("found: a BPS applied to a signed image broke its signature in silence",
        with_bytes(SIGNED, {0x300: 0})),
    bps("a BPS that changes bytes in the certificate table alone",
        with_bytes(SIGNED, {0x650: 0, 0x6FF: 1}), noted=False),
    bps("a BPS that grows the file", SIGNED + b"!"),
    bps("a BPS that moves bytes", SIGNED[:0x300] + SIGNED[0x301:0x400] + SIGNED[0x300:0x301]
        + SIGNED[0x400:], COPY_BACK),
    bps("a BPS that copies bytes to where they stand, and changes the table", TABLE_CHANGED,
        COPY_SAME, noted=False),
    bps("a dry run of a BPS names no signature", with_bytes(SIGNED, {0x300: 0}), args=["-n"],
        noted=False),

    # ---- change ------------------------------------------------------------------------------
    change("found: a change broke a signature in silence; now it names the source",
           b"hello", b"HELLO", replaced(SIGNED, OUTSIDE, b"hello", b"HELLO")),
    change("a change inside the certificate table breaks nothing named", b"inner", b"INNER",
           replaced(SIGNED, INSIDE, b"inner", b"INNER"), noted=False),
    change("a change that writes the bytes it found changes nothing", b"hello", b"hello",
           SIGNED, noted=False),
    change("a change that shortens the table cuts it", b"inner", b"in",
           replaced(SIGNED, INSIDE, b"inner", b"in")),
    change("a change that lengthens the table moves bytes behind it", b"inner", b"inner!",
           replaced(SIGNED, INSIDE, b"inner", b"inner!")),
    change("a dry run of a change names no signature", b"hello", b"HELLO", SIGNED, ["-n"],
           noted=False),
    change("a PE32+ image's certificate table is found", b"hello", b"HELLO",
           replaced(PLUS, OUTSIDE, b"hello", b"HELLO"), data=PLUS),
    change("a PE32+ image's table holds what is changed inside it", b"inner", b"INNER",
           replaced(PLUS, INSIDE, b"inner", b"INNER"), data=PLUS, noted=False),
    change("an image with four data directories has no certificate table", b"hello", b"HELLO",
           replaced(image(directories=4), OUTSIDE, b"hello", b"HELLO"),
           data=image(directories=4), noted=False),
    change("an image whose certificate table is empty carries no signature", b"hello", b"HELLO",
           replaced(image(table_size=0), OUTSIDE, b"hello", b"HELLO"),
           data=image(table_size=0), noted=False),
    change("a certificate table that runs past the end of the file is no table", b"hello",
           b"HELLO", replaced(image(table_size=0x101), OUTSIDE, b"hello", b"HELLO"),
           data=image(table_size=0x101), noted=False),
    change("a file that does not begin with the image carries no signature", b"hello", b"HELLO",
           b"x" + replaced(SIGNED, OUTSIDE, b"hello", b"HELLO"), data=b"x" + SIGNED,
           noted=False),
    Case("a change that misses its expect: writes nothing and names nothing",
         ["-s{d}{sep}a", "-m:text", "change:hello", "to:HELLO", "expect:2"],
         files={"a": SIGNED}, status=1,
         stdout=b"         hex address [0X0300]\r"
         b" * Error: 1 matches where 2 were expected.\n" + TERM, after={"a": SIGNED}),
]


# ---- a real signed program ------------------------------------------------------------------
PROGRAM = b'#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n'
TOOLS = ("x86_64-w64-mingw32-gcc", "openssl", "osslsigncode")


@functools.lru_cache(maxsize=None)
def signed_program():
    """The directory holding prog.exe, a program built here and signed with a certificate
    made for the purpose (cert.pem), or a skip reason; made once for the table."""
    missing = harness.missing_tool(*TOOLS)
    if missing:
        return None, missing
    work = tempfile.mkdtemp(prefix="niblo-signed-")
    atexit.register(shutil.rmtree, work, True)

    def run(*args):
        subprocess.run(args, cwd=work, check=True, capture_output=True, timeout=300)

    with open(os.path.join(work, "prog.c"), "wb") as f:
        f.write(PROGRAM)
    run("x86_64-w64-mingw32-gcc", "-O2", "-s", "-o", "plain.exe", "prog.c")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
        "-out", "cert.pem", "-days", "2", "-subj", "/CN=NIBLO test")
    run("osslsigncode", "sign", "-certs", "cert.pem", "-key", "key.pem", "-in", "plain.exe",
        "-out", "prog.exe")
    assert verified(os.path.join(work, "prog.exe"), work), "osslsigncode's own signature fails"
    return work, None


def verified(path, work=None):
    work = work or signed_program()[0]
    return subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(work, "cert.pem"),
                           "-in", path], capture_output=True, timeout=300).returncode == 0


def no_signed_program():
    return signed_program()[1]


def program():
    with open(os.path.join(signed_program()[0], "prog.exe"), "rb") as f:
        return f.read()


def layout(data):
    """The CheckSum field's offset and the certificate table's (offset, size)."""
    nt = struct.unpack_from("<i", data, 0x3C)[0]
    plus = struct.unpack_from("<H", data, nt + 24)[0] == 0x20B
    return nt + 88, struct.unpack_from("<II", data, nt + 24 + (112 if plus else 96) + 32)


def setup_program(patch=None):
    """Puts the signed program at a (and the patch `patch(data)` makes at p), checked to be
    valid before the run."""
    def setup(ctx):
        shutil.copyfile(os.path.join(signed_program()[0], "prog.exe"), ctx.path("a"))
        if patch is not None:
            with open(ctx.path("p"), "wb") as f:
                f.write(patch_of(program(), patch(program()))[0])
        assert verified(ctx.path("a")), "the signed program does not verify before the run"
    return setup


def signature_is(valid):
    def check(ctx, _result):
        assert verified(ctx.path("a")) == valid, \
            "osslsigncode finds the signature " + ("broken" if valid else "valid")
    return check


def then_saved(lines):
    """stdout: `lines` (the build's own offsets and bytes, made when the run is judged),
    then the result line."""
    return lambda out: (out.startswith(lines()) and re.fullmatch(
        rb"Result was saved at .*a\n", out[len(lines()):]) is not None)


def shown_patch(patch, repaired=False):
    def lines():
        shown = patch_of(program(), patch(program()))[1]
        return shown + (b"Fix chsum. " if repaired else b"")
    if not repaired:
        return then_saved(lines)
    # The repair's line names the result's path too.
    return lambda out: (out.startswith(lines()) and re.fullmatch(
        rb".*a\r {73}\rFix check sum success\.\nResult was saved at .*a\n",
        out[len(lines()):]) is not None)


def changed_hello():
    # Where the build put the one "hello" the program holds.
    data = program()
    at = [m.start() for m in re.finditer(rb"(?i)hello", data)]
    lines = b"".join(b"         hex address [0X%04X]\r" % p for p in at)
    return lines + b"\nhello => HELLO\nLast changes at the offset [0x%X]\n" % at[-1]


def checksum_only(data):
    field, _ = layout(data)
    return {field: data[field] ^ 0x5A, field + 1: data[field + 1] ^ 0xA5}


def inside_table(data):
    _, (at, size) = layout(data)
    return {at + size // 2: data[at + size // 2] ^ 1}


CASES += [
    Case("a signed program: a change of its text breaks the signature, and NIBLO says so",
         ["-s{d}{sep}a", "-m:text", "change:hello", "to:HELLO"], setup=setup_program(),
         stdout=then_saved(changed_hello), stderr=NOTE, check=signature_is(False),
         skip=no_signed_program),
    Case("a signed program: an apply of its CheckSum field alone keeps the signature",
         ["-s{d}{sep}a", "apply:{d}{sep}p"], setup=setup_program(checksum_only),
         stdout=shown_patch(checksum_only), check=signature_is(True), skip=no_signed_program),
    Case("a signed program: the same with the checksum repaired keeps the signature",
         ["-s{d}{sep}a", "apply:{d}{sep}p", "chksum"], setup=setup_program(checksum_only),
         stdout=shown_patch(checksum_only, repaired=True), check=signature_is(True),
         skip=no_signed_program),
    # What the table holds is the signature itself: changing it is the user's own business.
    Case("a signed program: a change inside its certificate table names nothing",
         ["-s{d}{sep}a", "apply:{d}{sep}p"], setup=setup_program(inside_table),
         stdout=shown_patch(inside_table), skip=no_signed_program),
]


def setup_binary(make):
    """Puts the signed program at a and at p the patch `make(data)` writes, checked to be
    valid before the run."""
    def setup(ctx):
        shutil.copyfile(os.path.join(signed_program()[0], "prog.exe"), ctx.path("a"))
        with open(ctx.path("p"), "wb") as f:
            f.write(make(program()))
        assert verified(ctx.path("a")), "the signed program does not verify before the run"
    return setup


def hello_ips(data):
    return b"PATCH" + ips_record(data.find(b"hello"), b"HELLO") + b"EOF"


def checksum_bps(data):
    return model_bps(data, with_bytes(data, checksum_only(data)))


IPS_SAVED = rb"1 records written; the result holds \d+ bytes\.\nResult was saved at .*a\n"
BPS_SAVED = rb"Result of \d+ bytes made; its CRC32 [0-9A-F]{8} is the patch's\.\nResult was saved at .*a\n"
CASES += [
    Case("a signed program: an IPS of its text breaks the signature, and NIBLO says so",
         ["-s{d}{sep}a", "apply:{d}{sep}p"], setup=setup_binary(hello_ips),
         stdout=lambda out: re.fullmatch(IPS_SAVED, out) is not None, stderr=NOTE,
         check=signature_is(False), skip=no_signed_program),
    Case("a signed program: a BPS of its CheckSum field alone keeps the signature",
         ["-s{d}{sep}a", "apply:{d}{sep}p"], setup=setup_binary(checksum_bps),
         stdout=lambda out: re.fullmatch(BPS_SAVED, out) is not None,
         check=signature_is(True), skip=no_signed_program),
]
