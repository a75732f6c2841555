#!/usr/bin/env python3
"""Draws the client's icon: a rounded indigo tile holding a white speech bubble with a sound
wave, as an RGBA PNG of N x N pixels (the shapes are laid out on a 32-unit grid and sampled
8x8 per pixel for soft edges). The tray icon and the application icons are all this drawing.
Run: python3 icons/make-tray-icon.py icons/tray-icon.png [SIZE]"""
import math
import struct
import sys
import zlib

N = 32
SS = 8


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def bubble(x, y):
    # Rounded body plus a small tail at the lower left.
    if inside_round_rect(x, y, 6.5, 7.5, 25.5, 21.5, 5.0):
        return True
    # Tail: triangle (9,20) (15,20) (8,26).
    def side(ax, ay, bx, by):
        return (bx - ax) * (y - ay) - (by - ay) * (x - ax)
    a = side(9, 20, 15, 20)
    b = side(15, 20, 8, 26)
    c = side(8, 26, 9, 20)
    return (a >= 0 and b >= 0 and c >= 0) or (a <= 0 and b <= 0 and c <= 0)


def wave(x, y):
    # Three rounded bars of a level meter inside the bubble.
    for bx, top, bottom in ((12.0, 12.5, 16.5), (16.0, 10.5, 18.5), (20.0, 12.5, 16.5)):
        if inside_round_rect(x, y, bx - 1.25, top, bx + 1.25, bottom, 1.25):
            return True
    return False


def pixel(px, py):
    tile = bub = bar = 0
    for sy in range(SS):
        for sx in range(SS):
            x = (px + (sx + 0.5) / SS) * 32 / N
            y = (py + (sy + 0.5) / SS) * 32 / N
            if inside_round_rect(x, y, 0.5, 0.5, 31.5, 31.5, 7.0):
                tile += 1
                if bubble(x, y):
                    bub += 1
                    if wave(x, y):
                        bar += 1
    total = SS * SS
    if tile == 0:
        return (0, 0, 0, 0)
    # Tile colour: indigo, a little lighter towards the top.
    t = py / (N - 1)
    base = (int(104 - 24 * t), int(92 - 22 * t), int(230 - 20 * t))
    white = (255, 255, 255)
    fb, fw = (tile - bub) / tile, (bub - bar) / tile
    fbar = bar / tile
    rgb = tuple(round(base[i] * (fb + fbar) + white[i] * fw) for i in range(3))
    return rgb + (round(255 * tile / total),)


def png(path):
    rows = b""
    for y in range(N):
        rows += b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(N))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(rows, 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    if len(sys.argv) > 2:
        N = int(sys.argv[2])
    png(sys.argv[1] if len(sys.argv) > 1 else "tray-icon.png")
