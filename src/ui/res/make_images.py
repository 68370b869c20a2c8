#!/usr/bin/env python3
"""Draws the program's pictures: the progress window's side picture (bitmap
113, 165 x 301, 256 colours), the application icon (icon 101, 32 x 32, 16
colours) and the phase check mark (icon 111, 32 x 32 monochrome).

Run it from any directory; it writes picture.bmp, app.ico and check.ico
beside itself. Only the standard library is used, so anyone can redraw them.
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def bmp_info_header(width, height, bits, colours):
    row = ((width * bits + 31) // 32) * 4
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, row * abs(height), 2835, 2835,
                       colours, 0)


def pack_rows(pixels, width, bits):
    """pixels: rows top to bottom of palette indices; returns bottom-up rows."""
    out = b""
    for row in reversed(pixels):
        acc = 0
        nbits = 0
        data = bytearray()
        for p in row:
            acc = (acc << bits) | p
            nbits += bits
            if nbits == 8:
                data.append(acc)
                acc = 0
                nbits = 0
        if nbits:
            data.append(acc << (8 - nbits))
        while len(data) % 4:
            data.append(0)
        out += bytes(data)
    return out


def picture():
    # A calm night-blue field with a rising band of light and scattered dots:
    # 256 palette entries, from deep blue to pale cyan.
    w, h = 165, 301
    palette = b""
    for i in range(256):
        t = i / 255.0
        r = int(10 + 60 * t * t)
        g = int(30 + 170 * t)
        b = int(90 + 160 * math.sqrt(t))
        palette += bytes([b, g, r, 0])
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            base = 40 + 120 * (h - y) / h
            wave = 50 * math.exp(-((y - 0.6 * h + 40 * math.sin(x / 23.0)) ** 2) / 900.0)
            ring = 30 * math.exp(-((math.hypot(x - 110, y - 80) - 38) ** 2) / 40.0)
            sparkle = 70 if (x * 7919 + y * 104729) % 997 == 0 else 0
            row.append(max(0, min(255, int(base + wave + ring + sparkle))))
        rows.append(row)
    pixels = pack_rows(rows, w, 8)
    info = bmp_info_header(w, h, 8, 256)
    offset = 14 + len(info) + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return header + info + palette + pixels


def icon(xor_rows, and_rows, bits, palette_rgb):
    w = h = 32
    colours = len(palette_rgb)
    palette = b"".join(bytes([b, g, r, 0]) for (r, g, b) in palette_rgb)
    info = bmp_info_header(w, h * 2, bits, colours)
    xor = pack_rows(xor_rows, w, bits)
    mask = pack_rows(and_rows, w, 1)
    image = info + palette + xor + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", w, h, colours if colours < 256 else 0, 0, 1, bits, len(image), 6 + 16)
    return directory + entry + image


VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
         (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
         (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def app_icon():
    # A box with a lid lifting off and an arrow leaving it: taking things out.
    xor = [[0] * 32 for _ in range(32)]
    mask = [[1] * 32 for _ in range(32)]

    def put(x, y, c):
        if 0 <= x < 32 and 0 <= y < 32:
            xor[y][x] = c
            mask[y][x] = 0

    for y in range(14, 30):
        for x in range(5, 27):
            edge = x in (5, 26) or y in (14, 29)
            put(x, y, 0 if edge else (6 if (x + y) % 7 else 14))
    for y in range(8, 12):
        for x in range(3 + (11 - y), 25 + (11 - y)):
            put(x, y, 0 if y in (8, 11) or x in (3 + (11 - y), 24 + (11 - y)) else 11)
    for y in range(2, 13):
        for x in range(24, 28):
            put(x, y, 9)
    for k in range(5):
        for x in range(26 - k, 26 + k):
            put(x, 2 + k - 4 + 4, 9)
    return icon(xor, mask, 4, VGA16)


def check_icon():
    # Black check mark right of the centre; transparent elsewhere.
    xor = [[1] * 32 for _ in range(32)]  # colour 1 (white) under a set mask bit is transparent... see below
    mask = [[1] * 32 for _ in range(32)]
    for y in range(32):
        for x in range(32):
            xor[y][x] = 0  # with the mask bit set, colour 0 leaves the background as it is
    def stroke(x0, y0, x1, y1, width):
        steps = max(abs(x1 - x0), abs(y1 - y0)) * 4
        for s in range(steps + 1):
            t = s / steps
            cx = x0 + (x1 - x0) * t
            cy = y0 + (y1 - y0) * t
            for dy in range(-width, width + 1):
                for dx in range(-width, width + 1):
                    if dx * dx + dy * dy <= width * width:
                        x, y = int(round(cx + dx)), int(round(cy + dy))
                        if 0 <= x < 32 and 0 <= y < 32:
                            mask[y][x] = 0
                            xor[y][x] = 0  # black
    stroke(14, 17, 19, 23, 2)
    stroke(19, 23, 28, 8, 2)
    return icon(xor, mask, 1, [(0, 0, 0), (255, 255, 255)])


def main():
    for name, data in (("picture.bmp", picture()), ("app.ico", app_icon()), ("check.ico", check_icon())):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
