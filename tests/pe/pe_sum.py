"""The PE/COFF image checksum written plainly, as the reference the tests hold NIBLO's
streamed computation to."""
import struct


def reference_chsum(image, field):
    """16-bit little-endian words with the CheckSum field's four bytes as zero, an odd
    last byte as a word of its own, carries folded, the image's length added."""
    data = bytearray(image)
    data[field:field + 4] = b"\0\0\0\0"
    if len(data) % 2:
        data.append(0)
    total = sum(struct.unpack(f"<{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF
