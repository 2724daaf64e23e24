#!/usr/bin/env python3
"""A plain model of how a BPS patch is applied, to check the patches the delta search
makes: every byte of the target given once, every read inside its file, and the three
CRCs right.

    python3 tests/tools/bps_model.py SOURCE PATCH TARGET

exits 0 when PATCH turns SOURCE into exactly TARGET, else 1 with the reason.
"""
import sys
import zlib


class Damaged(Exception):
    pass


def read_number(patch, at, end):
    """BPS's variable-length number at `at`: seven bits a byte, the last byte's top bit
    set, each byte before it standing for one more than its bits say."""
    value, shift = 0, 1
    while True:
        if at >= end:
            raise Damaged("a number runs past the actions")
        x = patch[at]
        at += 1
        value += (x & 0x7F) * shift
        if x & 0x80:
            return value, at
        shift <<= 7
        value += shift


def apply(source, patch):
    """The target that `patch` makes of `source`; Damaged when it makes none."""
    if len(patch) < 4 + 3 + 12 or patch[:4] != b"BPS1":
        raise Damaged("not a BPS patch")
    end = len(patch) - 12
    if zlib.crc32(patch[:-4]) != int.from_bytes(patch[-4:], "little"):
        raise Damaged("the patch's own CRC")
    at = 4
    source_size, at = read_number(patch, at, end)
    target_size, at = read_number(patch, at, end)
    metadata, at = read_number(patch, at, end)
    at += metadata
    if source_size != len(source):
        raise Damaged(f"made for a source of {source_size} bytes, not {len(source)}")
    if zlib.crc32(source) != int.from_bytes(patch[end:end + 4], "little"):
        raise Damaged("made for another source")
    target = bytearray()
    source_at = target_at = 0
    while at < end:
        data, at = read_number(patch, at, end)
        kind, length = data & 3, (data >> 2) + 1
        out = len(target)
        if out + length > target_size:
            raise Damaged(f"an action at target offset {out} runs past the target")
        if kind == 0:
            if out + length > len(source):
                raise Damaged(f"a source read at {out} runs past the source")
            target += source[out:out + length]
        elif kind == 1:
            if at + length > end:
                raise Damaged("new bytes run past the actions")
            target += patch[at:at + length]
            at += length
        else:
            d, at = read_number(patch, at, end)
            distance = -(d >> 1) if d & 1 else d >> 1
            if kind == 2:
                source_at += distance
                if source_at < 0 or source_at + length > len(source):
                    raise Damaged(f"a source copy from {source_at} runs outside the source")
                target += source[source_at:source_at + length]
                source_at += length
            else:
                target_at += distance
                if target_at < 0 or target_at >= out:
                    raise Damaged(f"a target copy from {target_at} at {out}")
                if target_at + length <= out:
                    target += target[target_at:target_at + length]
                else:  # overlapping: the bytes repeat with the period of the distance
                    period = target[target_at:out]
                    whole = period * (length // len(period) + 1)
                    target += whole[:length]
                target_at += length
    if len(target) != target_size:
        raise Damaged(f"the actions make {len(target)} bytes, not {target_size}")
    if zlib.crc32(target) != int.from_bytes(patch[end + 4:end + 8], "little"):
        raise Damaged("the target's CRC")
    return bytes(target)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        source = f.read()
    with open(sys.argv[2], "rb") as f:
        patch = f.read()
    try:
        made = apply(source, patch)
    except Damaged as e:
        print(f"bps_model: {sys.argv[2]}: {e}", file=sys.stderr)
        return 1
    with open(sys.argv[3], "rb") as f:
        wanted = f.read()
    if made != wanted:
        first = next((i for i, (a, b) in enumerate(zip(made, wanted)) if a != b),
                     min(len(made), len(wanted)))
        print(f"bps_model: {sys.argv[2]} makes another file (first difference at {first})",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
