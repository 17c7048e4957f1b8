#!/usr/bin/env python3
"""Draws the program icon of Quillmote and writes it as a Windows .ico file.

The picture: the kiosk's cursor ring with a short tail, which reads as a Q,
and the pointer's dot in its middle, light on a dark blue rounded square.
Each size is drawn from the same shapes, edges smoothed by their distance to
the pixel's centre. The small sizes are stored as bitmaps, 256 as PNG.

    make_icon.py <out.ico>
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)

BACKGROUND_TOP = (0x24, 0x4B, 0x7A)
BACKGROUND_BOTTOM = (0x10, 0x22, 0x3C)
RING = (0xF2, 0xF6, 0xFA)
DOT = (0x3C, 0xD6, 0xC4)


def rounded_square(x, y, inset, radius):
    """Signed distance (in units of the icon's side) to a rounded square."""
    half = 0.5 - inset
    qx = abs(x - 0.5) - (half - radius)
    qy = abs(y - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def ring(x, y, cx, cy, radius, width):
    return abs(math.hypot(x - cx, y - cy) - radius) - width / 2


def capsule(x, y, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) - half_width


def disc(x, y, cx, cy, radius):
    return math.hypot(x - cx, y - cy) - radius


def coverage(distance, size):
    """How much of a pixel a shape covers, from its distance in pixels."""
    return min(max(0.5 - distance * size, 0.0), 1.0)


def over(dst, colour, alpha):
    """`colour` at `alpha` over the premultiplied pixel `dst`."""
    r, g, b, a = dst
    return (colour[0] * alpha + r * (1 - alpha), colour[1] * alpha + g * (1 - alpha),
            colour[2] * alpha + b * (1 - alpha), alpha + a * (1 - alpha))


def draw(size):
    """Rows of (r, g, b, a) bytes, top row first."""
    # The strokes get wider at the small sizes, where a thin line would blur.
    stroke = max(0.085, 1.6 / size)
    rows = []
    for j in range(size):
        y = (j + 0.5) / size
        top = 1 - y
        back = tuple(BACKGROUND_TOP[k] * top + BACKGROUND_BOTTOM[k] * y for k in range(3))
        row = []
        for i in range(size):
            x = (i + 0.5) / size
            px = (0.0, 0.0, 0.0, 0.0)
            px = over(px, back, coverage(rounded_square(x, y, 0.03, 0.2), size))
            mark = min(ring(x, y, 0.47, 0.47, 0.25, stroke),
                       capsule(x, y, 0.63, 0.63, 0.78, 0.78, stroke / 2))
            px = over(px, RING, coverage(mark, size))
            px = over(px, DOT, coverage(disc(x, y, 0.47, 0.47, max(0.075, 1.2 / size)), size))
            r, g, b, a = px
            if a > 0:
                r, g, b = r / a, g / a, b / a
            row.append(tuple(int(round(min(max(v, 0), 255))) for v in (r, g, b, a * 255)))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def bitmap(rows):
    """A 32-bit icon bitmap: the header, the colours bottom row first, and the
    transparency mask the format still asks for."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colours = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_row = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_row)
        for i, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[i // 8] |= 0x80 >> (i % 8)
        mask += bits
    return header + colours + bytes(mask)


def icon(sizes):
    images = [png(draw(s)) if s >= 256 else bitmap(draw(s)) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        side = size if size < 256 else 0
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py <out.ico>")
    with open(sys.argv[1], "wb") as f:
        f.write(icon(SIZES))


if __name__ == "__main__":
    main()
