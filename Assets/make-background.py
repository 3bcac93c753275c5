#!/usr/bin/env python3
"""Writes background.png: the editor's backdrop at four times its 700 x 304 size.

A warm, lighter header and footer around a near-black middle band, with a faint
brushed grain, soft separator lines and a vignette. Deterministic: the same
script always writes the same file. Needs only the Python standard library.

    Assets/make-background.py [output.png]
"""

import math
import random
import struct
import sys
import zlib

WIDTH, HEIGHT = 2800, 1216
HEADER_END, FOOTER_START = 0.26, 0.74


def lerp(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def hex_rgb(value):
    return ((value >> 16) & 255, (value >> 8) & 255, value & 255)


def gradient(stops, t):
    """Colour at t in [0, 1] of a list of (position, rgb) stops."""
    for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
        if t <= p1:
            return lerp(c0, c1, (t - p0) / (p1 - p0) if p1 > p0 else 0.0)
    return stops[-1][1]


HEADER = [(0.0, hex_rgb(0x3a362f)), (0.44, hex_rgb(0x1a1a17)), (1.0, hex_rgb(0x050607))]
FOOTER = [(0.0, hex_rgb(0x050607)), (0.42, hex_rgb(0x151512)), (1.0, hex_rgb(0x35312a))]
MIDDLE = hex_rgb(0x07090c)
SEPARATOR = hex_rgb(0x2a3034)


def row_colour(y):
    v = (y + 0.5) / HEIGHT
    if v < HEADER_END:
        return gradient(HEADER, v / HEADER_END)
    if v >= FOOTER_START:
        return gradient(FOOTER, (v - FOOTER_START) / (1.0 - FOOTER_START))
    return MIDDLE


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "background.png"
    rng = random.Random(759231)

    def brushed_row():
        """Horizontal streaks: noise smoothed along the row."""
        level, row = 0.0, []
        for _ in range(WIDTH):
            level = level * 0.9 + (rng.random() - 0.5) * 0.9
            row.append(level)
        return row

    vignette = [1.0 - 0.22 * ((x + 0.5) / WIDTH * 2.0 - 1.0) ** 2 for x in range(WIDTH)]
    separators = {int(HEADER_END * HEIGHT): 0.7, int(HEADER_END * HEIGHT) + 1: 0.35,
                  int(FOOTER_START * HEIGHT): 0.7, int(FOOTER_START * HEIGHT) - 1: 0.35}

    raw = bytearray()
    for y in range(HEIGHT):
        base = row_colour(y)
        if y in separators:
            base = lerp(base, SEPARATOR, separators[y])
        band_light = sum(base) / 3.0
        amount = 1.5 + band_light * 0.06  # the lighter bands carry more texture
        g_row = brushed_row()
        raw.append(0)  # filter: none
        for x in range(WIDTH):
            k = vignette[x]
            n = g_row[x] * amount
            raw.extend(max(0, min(255, int(c * k + n + 0.5))) for c in base)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
