"""Pixels of the screen as the tests compare and keep them: rows of (r, g, b) tuples."""

import struct
import zlib


def write_png(path, rows):
    """Rows of (r, g, b) tuples as an 8-bit RGB PNG file."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def changed_box(before, after):
    """(x, y, w, h) of the pixels that differ between two grabs of one rectangle, or None."""
    xs, ys = [], []
    for y, (row_a, row_b) in enumerate(zip(before, after)):
        for x, (a, b) in enumerate(zip(row_a, row_b)):
            if a != b:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
