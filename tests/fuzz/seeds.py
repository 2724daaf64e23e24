#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz targets into tests/fuzz/corpus/TARGET/.

The corpora in the tree are these seeds plus what fuzzing added that reached new code
(merged with -merge=1); running this again only rewrites the seeds."""
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'e2e'))
from patch_models import be, bps_number  # noqa: E402  (the formats written as the tables write them)


def put(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, 'seed-' + name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def pe(magic=0x10B, optional=0xE0, lfanew=0x40, total=0x200):
    """A small PE image: the DOS header, the NT headers at lfanew, an optional header."""
    d = bytearray(total)
    d[0:2] = b'MZ'
    struct.pack_into('<i', d, 0x3C, lfanew)
    d[lfanew:lfanew + 4] = b'PE\0\0'
    struct.pack_into('<H', d, lfanew + 4, 0x14C)
    struct.pack_into('<H', d, lfanew + 20, optional)
    struct.pack_into('<H', d, lfanew + 24, magic)
    struct.pack_into('<I', d, lfanew + 88, 0xDEADBEEF)
    for i in range(lfanew + 24 + optional, total):
        d[i] = (i * 7) & 0xFF
    return bytes(d)


# One argument a line; any -s path becomes a scratch file.
CMDLINES = {
    'find_text': '-sa\nfind:hello\n',
    'change_hex': '-sa\n-m:hex\nchange:41??43\nto:44??46\ncounter:2\n',
    'change_halves': '-sa\n-m:hex\nchange:7?03 \\x8b\nto:0xeb 0x?3\nexpect:2\n',
    'change_offset': '-sab\n-M:text\nchange:AB\nto:CD\noffset:0x10\nbackup:yes\n',
    'compare': '-sa\n-sbb\nCOMPARE:4\noffset:0\ncounter:100\n--exact\n',
    'checksum_only': '-sa\nchksum:total\n',
    'dry_run': '-n\n-sa\n-m:hex\nfind:4d5a\nchange\nto:00\n-ddir\n-p\n',
    'help': '-sa\n/?\n',
    'bad_hex': '-sa\n-m:hex\nfind:4g\n',
    'missing': '-sabc\nfind:x\n',
    'long_value': '-sa\nfind:' + 'x' * 80 + '\n',
    'raw_listing': '-sa\nfind\ncounter:3\n',
    'too_many': '-sa\n-sb\n-sab\n',
    'wide': '-sa\n-m:text\n--wide\nchange:\u0141\u00f3d\u017a\nto:\U0001f600\n--exact\n',
}
for name, text in CMDLINES.items():
    put('cmdline', name, text)

# Two texts, each behind its length byte, then bytes.
put('codec', 'hex', b'\x060x0041\x0b4d5a90??zz')
put('codec', 'offset', b'\x0300f\x04-1 x\x00\x01\x02\xff')
put('codec', 'words', b'\x08CounterX\x07countER\xde\xad')
put('codec', 'spaces', b'\x06 1+2-3\x050X\t\x0a')
# A doubled backslash is one in the text; a backslash before anything else ends the text.
put('codec', 'hex_forms', b'7? 0x03 \\\\x?B  0X8b\\\x01\\\\x7')

rng = random.Random(5)
for i in range(4):
    put('walk', 'random%d' % i, bytes(rng.randrange(256) for _ in range(60 + 40 * i)))
put('walk', 'letters', b'\x01\x05\x03abAB' + b'aAbB@`' * 20)

# The first byte: 0xFF puts the image just before the end of the first block.
put('chsum', 'pe32', b'\x00' + pe())
put('chsum', 'pe32plus', b'\x00' + pe(magic=0x20B, optional=0xF0, total=0x301))
put('chsum', 'behind_data', b'\x00' + b'xMZ' * 20 + pe())
put('chsum', 'bad_magic', b'\x00' + pe(magic=0x107))
put('chsum', 'lfanew_past_end',
    b'\x00' + b'MZ' + b'\0' * 58 + struct.pack('<i', 0x7FFF0000) + pe())
put('chsum', 'negative_lfanew', b'\x00' + b'MZ' + b'\0' * 58 + struct.pack('<i', -4) + pe())
put('chsum', 'straddling', b'\xff\x20' + pe())

put('compare', 'styles', b'\x01\x00\x00\x00\x01' + bytes(range(64)))
put('compare', 'offset_counter', b'\x04\x01\x01\x01\x10\x01\x05\x01' + b'abcdefABCDEF' * 8)
put('compare', 'equal_copy', b'\x03\x00\x00\x00\x01\xff\xff' + b'\x00' * 300)

# The first byte: bit 0 --revert, bit 1 --rva, bits 2-7 the size of the pieces the reader
# is given, less one; the patch file follows.
put('patch', 'plain', b'\x00' + b'; a comment\n>a.exe\n00000002:30->31\n00000003:31->32\n')
put('patch', 'sections', b'\x01' + b'0:4D->4E\r\n>B.EXE\n1:5A->00\n>A.EXE\n 1 : 5A -> 5B \n2:30->31')
put('patch', 'not_an_edit', b'\x00' + b'>a.exe\n1:5A->\n')
put('patch', 'twice', b'\x02' + b'10:00->01\n# again\n0010:00->02\n')
put('patch', 'beyond', b'\x00' + b'FFFFFFFFFFFFFFFF:00->01\n')
put('patch', 'utf16', b'\x08' + b'\xff\xfe' + '>A.exe\r\n2:30->31\r\n'.encode('utf-16-le') + b'\x00\xd8')
put('patch', 'utf8_mark', b'\x04' + b'\xef\xbb\xbf' + b'2:30->31\n\x1b[2J\n')
put('patch', 'long_line', b'\xfc' + b'2:30->31' + b' ' * 4089 + b'\n')


# The first byte: bits 0-1 the format (0 DIF, 1 IPS, 2 BPS as it comes, 3 BPS with its CRCs
# made to hold), bits 2-7 the size of the pieces the readers are given, less one.
def bps(actions, target_size, source_size=64):
    head = b'BPS1' + bps_number(source_size) + bps_number(target_size) + bps_number(0) + actions
    return head + bytes(8) + b'\0\0\0\0'


put('formats', 'dif', b'\x00' + b'IDA\r\n\r\na.exe\r\n00000002: 30 31\r\n3: 31 32\n')
put('formats', 'dif_bad', b'\x04' + b'w\n\nn\n1: 30 31\n2:31->32\n')
put('formats', 'ips', b'\x01' + b'PATCH' + be(2, 3) + be(2, 2) + b'ab' + be(70, 3) + be(0, 2)
    + be(9, 2) + b'z' + b'EOF' + be(75, 3))
put('formats', 'ips_overlap', b'\x05' + b'PATCH' + be(4, 3) + be(4, 2) + b'1234' + be(2, 3)
    + be(0, 2) + be(3, 2) + b'.' + b'EOF')
put('formats', 'ips_cut_short', b'\x01' + b'PATCH' + be(2, 3) + be(9, 2) + b'ab')
put('formats', 'bps_reads', b'\x03' + bps(bps_number((9 << 2) | 0) + bps_number((1 << 2) | 1)
                                          + b'xy' + bps_number((51 << 2) | 0), 64))
put('formats', 'bps_copies', b'\x07' + bps(bps_number((3 << 2) | 2) + bps_number(10 << 1)
                                           + bps_number((0 << 2) | 1) + b'-'
                                           + bps_number((20 << 2) | 3) + bps_number(3 << 1), 26))
put('formats', 'bps_damaged', b'\x02' + bps(bps_number((70 << 2) | 0), 71))
