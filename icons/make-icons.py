#!/usr/bin/env python3
"""Draws the Brimvale application icon and writes it as PNG files.

The picture: an opaque green rounded square with fully transparent corners and
anti-aliased edges, carrying a white check mark. Every size is drawn from the
same geometry (not scaled from another bitmap), so each one is sharp.

Only the Python standard library is used, and the output is byte-for-byte
reproducible: run `python3 icons/make-icons.py` from anywhere to regenerate
32x32.png, 128x128.png, 256x256.png and icon.png (the 256 image).
"""

import math
import os
import struct
import zlib

BACKGROUND = (0x17, 0x66, 0x4D)  # "#17664d"
MARK = (0xFF, 0xFF, 0xFF)

# Geometry in units of the icon's edge length.
CORNER_RADIUS = 56.0 / 256.0
CHECK_POINTS = [(0.265, 0.525), (0.430, 0.685), (0.740, 0.355)]
CHECK_HALF_WIDTH = 0.047

SUBSAMPLES = 16  # per axis, for pixels that an edge crosses


def rounded_square_distance(px, py, size, radius):
    """Signed distance from (px, py) to the rounded square's outline (negative inside)."""
    lo, hi = radius, size - radius
    qx = min(max(px, lo), hi)
    qy = min(max(py, lo), hi)
    dx, dy = px - qx, py - qy
    if dx == 0 and dy == 0:
        # In the straight-edged core: distance to the nearest side, negative.
        return -min(px, py, size - px, size - py)
    return math.hypot(dx, dy) - radius


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    vx, vy = bx - ax, by - ay
    t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


def check_distance(px, py, points, half_width):
    """Signed distance to the check mark's stroke (round caps and joins)."""
    d = min(segment_distance(px, py, points[i], points[i + 1]) for i in range(len(points) - 1))
    return d - half_width


def coverage(inside_distance, x, y):
    """Fraction of pixel (x, y) where inside_distance(px, py) <= 0."""
    centre = inside_distance(x + 0.5, y + 0.5)
    if centre <= -0.75:
        return 1.0
    if centre >= 0.75:
        return 0.0
    hits = 0
    for sy in range(SUBSAMPLES):
        py = y + (sy + 0.5) / SUBSAMPLES
        for sx in range(SUBSAMPLES):
            if inside_distance(x + (sx + 0.5) / SUBSAMPLES, py) <= 0:
                hits += 1
    return hits / (SUBSAMPLES * SUBSAMPLES)


def draw(size):
    radius = CORNER_RADIUS * size
    points = [(u * size, v * size) for u, v in CHECK_POINTS]
    half_width = CHECK_HALF_WIDTH * size

    def shape(px, py):
        return rounded_square_distance(px, py, size, radius)

    def mark(px, py):
        return check_distance(px, py, points, half_width)

    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            alpha = coverage(shape, x, y)
            ink = coverage(mark, x, y)
            rgb = [round(b * (1.0 - ink) + m * ink) for b, m in zip(BACKGROUND, MARK)]
            row += bytes(rgb) + bytes([round(alpha * 255)])
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(rows, size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for size, names in ((32, ["32x32.png"]), (128, ["128x128.png"]), (256, ["256x256.png", "icon.png"])):
        data = encode_png(draw(size), size)
        for name in names:
            with open(os.path.join(here, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
