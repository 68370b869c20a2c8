#!/usr/bin/env python3
"""Draws the program's pictures:

  picture.bmp  the progress window's side picture: 165 x 301, 256 colours,
               stored RLE8-compressed (a dusk sky over three ridges of hills)
  app.ico      the application icon: 32 x 32, 16 colours (a box with an arrow
               leaving it)
  check.ico    the phase check mark: 32 x 32 monochrome, black, right of the
               centre, transparent elsewhere

Run it from any directory; it writes the three files beside itself. Only the
standard library is used, so anyone can redraw them.

The side picture is built from flat horizontal runs on purpose: every sky row
is one colour and every hill is a flat fill, so the RLE8 stream stays a few
kilobytes where the plain 8-bit bitmap would be 50 KB.
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# --- bitmap plumbing


def info_header(width, height, bits, colours, compression=0, image_bytes=None):
    row = ((width * bits + 31) // 32) * 4
    if image_bytes is None:
        image_bytes = row * abs(height)
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, image_bytes, 2835,
                       2835, colours, 0)


def pack_rows(pixels, bits):
    """pixels: rows top to bottom of palette indices; gives bottom-up, 32-bit padded rows."""
    out = bytearray()
    for row in reversed(pixels):
        acc = nbits = 0
        data = bytearray()
        for p in row:
            acc = (acc << bits) | p
            nbits += bits
            if nbits == 8:
                data.append(acc)
                acc = nbits = 0
        if nbits:
            data.append(acc << (8 - nbits))
        while len(data) % 4:
            data.append(0)
        out += data
    return bytes(out)


def rle8(pixels):
    """BI_RLE8 stream of top-down rows: encoded runs only, an end-of-line
    after every row and an end-of-bitmap at the end (rows go bottom-up)."""
    out = bytearray()
    for row in reversed(pixels):
        x = 0
        while x < len(row):
            run = 1
            while x + run < len(row) and run < 255 and row[x + run] == row[x]:
                run += 1
            out += bytes([run, row[x]])
            x += run
        out += b"\x00\x00"
    out[-2:] = b"\x00\x01"
    return bytes(out)


def bmp_file(info, palette, bits):
    offset = 14 + len(info) + len(palette)
    return struct.pack("<2sIHHI", b"BM", offset + len(bits), 0, 0, offset) + info + palette + bits


# --- the side picture

W, H = 165, 301


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def ramp(stops, n):
    """n colours along a list of (position 0..1, rgb) stops."""
    out = []
    for i in range(n):
        t = i / (n - 1)
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                out.append(mix(c0, c1, (t - p0) / (p1 - p0) if p1 > p0 else 0))
                break
    return out


SKY = ramp([(0.0, (12, 24, 72)), (0.45, (38, 74, 150)), (0.8, (120, 150, 200)),
            (1.0, (250, 204, 150))], 160)
HILLS = [  # far to near: each a ramp from its ridge down to the bottom
    ramp([(0.0, (92, 110, 168)), (1.0, (70, 86, 140))], 24),
    ramp([(0.0, (50, 72, 128)), (1.0, (34, 52, 100))], 24),
    ramp([(0.0, (26, 40, 80)), (1.0, (12, 20, 46))], 24),
]
MOON = [(250, 246, 226), (222, 222, 214)]  # disc, its shaded rim
STAR = [(255, 255, 255), (176, 190, 230)]


def ridge(layer, x):
    """The top row of a hill layer at column x."""
    if layer == 0:
        return 196 + 14 * math.sin(x / 19.0 + 0.6) + 8 * math.sin(x / 7.3 + 2.0)
    if layer == 1:
        return 226 + 18 * math.sin(x / 27.0 + 2.4) + 5 * math.sin(x / 9.1)
    return 256 + 12 * math.sin(x / 33.0 + 4.1) + 4 * math.sin(x / 11.7 + 1.3)


def picture():
    palette = SKY + [c for h in HILLS for c in h] + MOON + STAR
    base_hill = [len(SKY) + 24 * i for i in range(3)]
    moon = len(SKY) + 72
    star = moon + 2
    palette += [(0, 0, 0)] * (256 - len(palette))
    assert len(palette) == 256

    sky_rows = 240  # the sky ramp spans the rows down to the far ridge's foot
    rows = []
    for y in range(H):
        row = []
        for x in range(W):
            c = min(len(SKY) - 1, y * len(SKY) // sky_rows)
            dm = math.hypot(x - 112, y - 70)
            if dm <= 17:
                c = moon + (1 if dm > 15.2 or (x - 104) ** 2 + (y - 64) ** 2 > 290 else 0)
            for layer in range(3):
                top = ridge(layer, x)
                if y >= top:
                    c = base_hill[layer] + min(23, int((y - top) * 24 / (H - top + 1)))
            row.append(c)
        rows.append(row)

    # A few stars, away from the moon, only in the dark upper sky.
    seed = 7
    for _ in range(26):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        x = seed % W
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        y = 6 + seed % 130
        if math.hypot(x - 112, y - 70) > 26:
            rows[y][x] = star + (seed >> 8) % 2

    pal = b"".join(bytes([b, g, r, 0]) for (r, g, b) in palette)
    bits = rle8(rows)
    info = info_header(W, H, 8, 256, compression=1, image_bytes=len(bits))
    return bmp_file(info, pal, bits)


# --- icons

VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
         (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
         (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]

# One character per pixel; '.' is transparent.
APP_KEYS = {"k": 0, "r": 1, "g": 2, "y": 3, "n": 4, "t": 6, "s": 7, "d": 8, "R": 9, "Y": 11,
            "B": 12, "C": 14, "w": 15}

APP_ICON = """
................................
...............kk...............
..............kRRk..............
.............kRRRRk.............
............kRRRRRRk............
...........kRRRRRRRRk...........
..........kRRRRRRRRRRk..........
.........kRRRRRRRRRRRRk.........
........kkkkkRRRRRRkkkkk........
............kRRRRRRk............
............kRRRRRRk............
............kRRRRRRk............
.....kkkkkkkkRRRRRRkkkkkkkkkk...
....kYYYYYYYkRRRRRRkYYYYYYYYkk..
...kYYYYYYYYkrRRRRrkYYYYYYYkyk..
..kkkkkkkkkkkkkkkkkkkkkkkkkyyk..
..kwsssssssssssssssssssssskyyk..
..kssssssssssssssssssssssskyyk..
..ksyyyyyyyyyyyyyyyyyyyyyskyyk..
..ksyYYYYYYYYYYYYYYYYYYYyskyyk..
..ksyYYYYYYYYYYYYYYYYYYYyskyyk..
..ksyYYYYYYYYYYYYYYYYYYYyskyyk..
..ksyYYYYkkkkkkkkkkkYYYYyskyyk..
..ksyYYYYkwwwwwwwwwkYYYYyskyyk..
..ksyYYYYkkkkkkkkkkkYYYYyskyyk..
..ksyYYYYYYYYYYYYYYYYYYYyskyyk..
..ksyYYYYYYYYYYYYYYYYYYYyskyk...
..ksyYYYYYYYYYYYYYYYYYYYyskk....
..ksyyyyyyyyyyyyyyyyyyyyyskk....
..kssssssssssssssssssssssk......
..kkkkkkkkkkkkkkkkkkkkkkkk......
................................
"""


def from_art(art, keys):
    lines = [l for l in art.strip("\n").split("\n")]
    assert len(lines) == 32 and all(len(l) == 32 for l in lines), "icons are 32 x 32"
    colour = [[keys.get(ch, 0) for ch in l] for l in lines]
    mask = [[1 if ch == "." else 0 for ch in l] for l in lines]
    return colour, mask


def icon_file(colour, mask, bits, palette_rgb):
    colours = len(palette_rgb)
    palette = b"".join(bytes([b, g, r, 0]) for (r, g, b) in palette_rgb)
    image = info_header(32, 64, bits, colours, image_bytes=len(pack_rows(colour, bits)) +
                        len(pack_rows(mask, 1))) + palette + pack_rows(colour, bits) + pack_rows(mask, 1)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 32, 32, colours, 0, 1, bits, len(image), 6 + 16)
    return directory + entry + image


def app_icon():
    colour, mask = from_art(APP_ICON, APP_KEYS)
    return icon_file(colour, mask, 4, VGA16)


def check_icon():
    # Colour 0 under a set mask bit leaves the background as it is; colour 0
    # under a clear mask bit is black.
    colour = [[0] * 32 for _ in range(32)]
    mask = [[1] * 32 for _ in range(32)]

    def stroke(x0, y0, x1, y1, width):
        steps = max(abs(x1 - x0), abs(y1 - y0)) * 4
        for s in range(steps + 1):
            cx = x0 + (x1 - x0) * s / steps
            cy = y0 + (y1 - y0) * s / steps
            for dy in range(-width, width + 1):
                for dx in range(-width, width + 1):
                    if dx * dx + dy * dy <= width * width + 1:
                        x, y = int(round(cx + dx)), int(round(cy + dy))
                        if 0 <= x < 32 and 0 <= y < 32:
                            mask[y][x] = 0

    stroke(14, 17, 19, 23, 2)
    stroke(19, 23, 28, 7, 2)
    return icon_file(colour, mask, 1, [(0, 0, 0), (255, 255, 255)])


def main():
    for name, data in (("picture.bmp", picture()), ("app.ico", app_icon()),
                       ("check.ico", check_icon())):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
