"""Plain models of the patch formats the program reads and writes, for the end-to-end
tables: DIF, IPS and BPS written as the program writes them from two files, and applied
as the formats say."""
import struct
import zlib


def model_dif(name, a, b):
    """The DIF that turns a into b, as the program writes it."""
    lines = [b"This difference file was created by NIBLO\n\n" + name + b"\n"]
    lines += [b"%08X: %02X %02X\n" % (i, x, y) for i, (x, y) in enumerate(zip(a, b)) if x != y]
    return b"".join(lines)


def be(value, size):
    return value.to_bytes(size, "big")


def ips_record(offset, data):
    return be(offset, 3) + be(len(data), 2) + data


def ips_run(offset, count, value):
    return be(offset, 3) + be(0, 2) + be(count, 2) + bytes([value])


def model_ips_apply(data, patch):
    """The file an IPS patch makes: its records written in turn, the file grown with zeros
    where one lies past its end, then cut (or grown) to the size at the end."""
    out = bytearray(data)
    assert patch[:5] == b"PATCH"
    at = 5
    while patch[at:at + 3] != b"EOF":
        offset, size = int.from_bytes(patch[at:at + 3], "big"), int.from_bytes(patch[at + 3:at + 5], "big")
        at += 5
        if size:
            new = patch[at:at + size]
            at += size
        else:
            new = bytes([patch[at + 2]]) * int.from_bytes(patch[at:at + 2], "big")
            at += 3
        out.extend(bytes(max(0, offset + len(new) - len(out))))
        out[offset:offset + len(new)] = new
    tail = patch[at + 3:]
    if tail:
        size = int.from_bytes(tail, "big")
        out = out[:size] + bytes(max(0, size - len(out)))
    return bytes(out)


def model_ips(a, b):
    """The IPS patch the program writes (runs below 65,535 bytes, none at "EOF"): a record
    per run of bytes of b that differ from a or lie past its end, nine or more of one value
    in it as a run-length record, and b's size when b is shorter."""
    written = [i for i in range(len(b)) if i >= len(a) or a[i] != b[i]]
    out = [b"PATCH"]
    k = 0
    while k < len(written):
        end = k
        while end + 1 < len(written) and written[end + 1] == written[end] + 1:
            end += 1
        start, data = written[k], b[written[k]:written[end] + 1]
        i = plain = 0
        while i <= len(data):
            j = i
            while j < len(data) and data[j] == data[i]:
                j += 1
            if i == len(data) or j - i >= 9:
                if i > plain:
                    out.append(ips_record(start + plain, data[plain:i]))
                if i < len(data):
                    out.append(ips_run(start + i, j - i, data[i]))
                plain = j
            i = max(j, i + 1)
        k = end + 1
    out.append(b"EOF" + (be(len(b), 3) if len(b) < len(a) else b""))
    return b"".join(out)


def patch_records(patch):
    """The records of an IPS patch, as (offset, size) pairs."""
    out, at = [], 5
    while patch[at:at + 3] != b"EOF":
        size = int.from_bytes(patch[at + 3:at + 5], "big")
        out.append((int.from_bytes(patch[at:at + 3], "big"), size))
        at += 5 + (size or 3)
    return out


def bps_number(value):
    out = bytearray()
    while True:
        low, value = value & 0x7F, value >> 7
        if not value:
            return bytes(out + bytes([0x80 | low]))
        out.append(low)
        value -= 1


def bps_action(kind, length):
    """kind: 0 source read, 1 target read, 2 source copy, 3 target copy."""
    return bps_number(((length - 1) << 2) | kind)


def bps_moved(d):
    return bps_number((abs(d) << 1) | (d < 0))


def model_bps_patch(a, b, actions, target_crc=None):
    head = b"BPS1" + bps_number(len(a)) + bps_number(len(b)) + bps_number(0) + actions
    head += struct.pack("<II", zlib.crc32(a), zlib.crc32(b) if target_crc is None else target_crc)
    return head + struct.pack("<I", zlib.crc32(head))


def model_bps(a, b):
    """The BPS patch the program writes: from b's first byte to its last, a source read for
    each run of bytes that a holds at the same place, a target read (of at most 64 KiB) for
    each run that it does not."""
    body, i = bytearray(), 0
    while i < len(b):
        same = i < len(a) and a[i] == b[i]
        j = i
        while j < len(b) and (j < len(a) and a[j] == b[j]) == same:
            j += 1
        if same:
            body += bps_action(0, j - i)
        else:
            for k in range(i, j, 1 << 16):
                body += bps_action(1, min(1 << 16, j - k)) + b[k:min(j, k + (1 << 16))]
        i = j
    return model_bps_patch(a, b, bytes(body))


def model_bps_apply(a, patch):
    """The target a BPS patch builds from a, its actions done in turn."""
    at = 4
    def number():
        nonlocal at
        data, shift = 0, 1
        while True:
            x = patch[at]
            at += 1
            data += (x & 0x7F) * shift
            if x & 0x80:
                return data
            shift <<= 7
            data += shift
    _, size, meta = number(), number(), number()
    at += meta
    out, source_at, target_at = bytearray(), 0, 0
    while at < len(patch) - 12:
        n = number()
        kind, length = n & 3, (n >> 2) + 1
        if kind == 0:
            out += a[len(out):len(out) + length]
        elif kind == 1:
            out += patch[at:at + length]
            at += length
        else:
            d = number()
            d = -(d >> 1) if d & 1 else d >> 1
            if kind == 2:
                source_at += d
                out += a[source_at:source_at + length]
                source_at += length
            else:
                target_at += d
                for _ in range(length):
                    out.append(out[target_at])
                    target_at += 1
    assert len(out) == size
    return bytes(out)
