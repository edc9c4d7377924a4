#!/usr/bin/env python3
"""Writes veltrane.ico: one 32x32 image in 16 colours (4 bits a pixel), a
white "V" with a dark outline on a blue tile with rounded corners.

The drawing is below as text, one character a pixel, so it can be reviewed
and changed here; run this script to rebuild the .ico from it.
"""

import os
import struct
import sys

# The standard 16-colour Windows palette, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]

# '.' transparent, 'b' navy (4), 'B' blue (12), 'k' black, 'W' white.
INK = {".": 0, "b": 4, "B": 12, "k": 0, "W": 15}
W, H = 32, 32


def drawing():
    rows = []
    for y in range(H):
        row = []
        for x in range(W):
            # Rounded tile: cut the four corners.
            cx = min(x, W - 1 - x)
            cy = min(y, H - 1 - y)
            if cx + cy < 3:
                row.append(".")
                continue
            row.append("B" if y < 3 or x < 3 else "b")
        rows.append(row)
    # The letter: two strokes meeting at the bottom, 4 pixels wide, outlined.
    for y in range(5, 27):
        t = (y - 5) / 21.0
        left = int(round(6 + t * 8))
        right = int(round(25 - t * 8))
        for x0 in (left, right - 3):
            for x in range(x0 - 1, x0 + 5):
                if 0 <= x < W and rows[y][x] != "W":
                    rows[y][x] = "k"
    for y in range(5, 27):
        t = (y - 5) / 21.0
        left = int(round(6 + t * 8))
        right = int(round(25 - t * 8))
        for x0 in (left, right - 3):
            for x in range(x0, x0 + 4):
                rows[y][x] = "W"
    return ["".join(r) for r in rows]


def ico_bytes(rows):
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bitmaps are stored bottom-up
        for x in range(0, W, 2):
            xor.append(INK[row[x]] << 4 | INK[row[x + 1]])
        bits = 0
        for x in range(W):
            bits = bits << 1 | (1 if row[x] == "." else 0)
        mask += struct.pack(">I", bits)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    header = struct.pack("<IiiHHIIiiII", 40, W, H * 2, 1, 4, 0, len(xor) + len(mask),
                         0, 0, 16, 0)
    image = header + palette + bytes(xor) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", W, H, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "veltrane.ico")
    rows = drawing()
    with open(out, "wb") as f:
        f.write(ico_bytes(rows))
    if "--show" in sys.argv:
        print("\n".join(rows))


if __name__ == "__main__":
    main()
