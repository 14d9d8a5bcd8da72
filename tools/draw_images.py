#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Draws the window icon pair, the seven toolbar images and the application icon's larger sizes
as PNG files into app/resources/images.

Run once by hand after changing a picture; the build only uses the committed PNG files.
Every picture is a grid of characters, one per pixel, in the 16-colour palette below
('.' is transparent). The application icon in the desktop's icon theme is the window icon pair
at 16 and 32 pixels, and the 32-pixel picture enlarged for the rest: whole-number scales for 64,
128 and 256, and for 48 its threefold enlargement averaged over 2 × 2 blocks.
"""
import os
import struct
import zlib

Colours = {
    'K': (0x00, 0x00, 0x00), 'W': (0xFF, 0xFF, 0xFF), 'g': (0x80, 0x80, 0x80),
    's': (0xC0, 0xC0, 0xC0), 'Y': (0xFF, 0xFF, 0x00), 'R': (0xFF, 0x00, 0x00),
    'r': (0x80, 0x00, 0x00), 'C': (0x00, 0xFF, 0xFF), 't': (0x00, 0x80, 0x80),
    'G': (0x00, 0x80, 0x00), 'O': (0x80, 0x80, 0x00), 'B': (0x00, 0x00, 0xFF),
}

New = [
    "Y......Y......Y.",
    ".Y.....Y.....Y..",
    "..Y..........Y..",
    "....KKKKKK......",
    "....KWWWWKK.....",
    "YY..KWWWWKWK..YY",
    "....KWWWWKKKK...",
    "....KWWWWWWWKg..",
    "....KWWWWWWWKg..",
    "....KWWWWWWWKg..",
    "....KWWWWWWWKg..",
    "....KWWWWWWWKg..",
    "....KWWWWWWWKg..",
    "....KKKKKKKKKg..",
    ".....ggggggggg..",
    "................",
]

Open = [
    "Y......Y......Y.",
    ".Y.....Y.....Y..",
    "..Y..........Y..",
    "....KKKKKK......",
    "....KWWWWKK.....",
    "YY..KWKKWKWK..YY",
    "....KWWWWKKKK...",
    "....KWKKKKKWKg..",
    "....KWWWWWWWKg..",
    "....KWKKKKKWKg..",
    "....KWWWWWWWKg..",
    "....KWKKKKKWKg..",
    "....KWWWWWWWKg..",
    "....KKKKKKKKKg..",
    ".....ggggggggg..",
    "................",
]

Save = [
    "KKKKKKK.........",
    "KWWWWWKK........",
    "KWKKKWKWK.......",
    "KWWWWWWWK..RR...",
    "KWKKKKKWK..RR...",
    "KWWWWWWWK..RR...",
    "KWKKKKKWK..RR...",
    "KKKKKKKKKRRRRRR.",
    "...KKKKKKKRRRRK.",
    "...KKWWWWWWRRKK.",
    "...KKWWWWWWWWKK.",
    "...KKWWWWWWWWKK.",
    "...KKKKKKKKKKKK.",
    "...KKKssssssKKK.",
    "...KKKssKsssKKK.",
    "....KKKKKKKKKKK.",
]

Tools = [
    "................",
    ".gggg.......WW..",
    ".ggggg.....W..W.",
    ".gggg......W..W.",
    "..OO........WW..",
    "...OO.......WW..",
    "....OO......WW..",
    ".....OO.....WW..",
    "......OO....WW..",
    ".......OO..WWWW.",
    "...s.....W.W..W.",
    "....s.......WW..",
    ".....RR.........",
    ".....RRR........",
    "......RRR.......",
    ".......RR.......",
]

Exit = [
    "................",
    "...KKKKKKKKKK...",
    "...KrrrrrrrrK...",
    "...KrCCCCCCrK...",
    "...KrCCCCCCrK...",
    "...KrCCCCCCrK...",
    "...KrrrrrrrrK...",
    "...KrrrrrrrrK...",
    "...KrrrrrrYYK...",
    "...KrrrrrrYYK...",
    "...KrrrrrrrrK...",
    "...KrrrrrrrrK...",
    "...KrrrrrrrrK...",
    "...KrrrrrrrrK...",
    "...KKKKKKKKKK...",
    "................",
]

Recording = [
    "CCCCCCCCCCCCCCCC",
    "CWWWWWWWWWWWWWWC",
    "CWssssssssssssgC",
    "CWssssssssssssgC",
    "CWssssssssssssgC",
    "CWssssssRRssssgC",
    "CWsssssRRRRsssgC",
    "CWssssRRRRRRssgC",
    "CWssssRRRRRRssgC",
    "CWsssssRRRRsssgC",
    "CWssssssRRssssgC",
    "CWssssssssssssgC",
    "CWssssssssssssgC",
    "CWssssssssssssgC",
    "CWggggggggggggKC",
    "CCCCCCCCCCCCCCCC",
]

RecStop = [
    "CCCCCCCCCCCCCCCC",
    "CWWWWWWWWWWWWWWC",
    "CWssssssssssssgC",
    "CWssssssssssssgC",
    "CWssssssssssssgC",
    "CWssssKKKKKKssgC",
    "CWssssKKKKKKssgC",
    "CWssssKKKKKKssgC",
    "CWssssKKKKKKssgC",
    "CWssssKKKKKKssgC",
    "CWssssKKKKKKssgC",
    "CWssssssssssssgC",
    "CWssssssssssssgC",
    "CWssssssssssssgC",
    "CWggggggggggggKC",
    "CCCCCCCCCCCCCCCC",
]

Icon16 = [
    "......tttt......",
    ".....tWWWWt.....",
    "....tWWWWWWt....",
    "....tWWWWWWt....",
    "....tWWWWWWt....",
    ".....tWWWWt.....",
    "......tWWt......",
    "....tttttttt....",
    "...tttttttttt...",
    "..tt.tttttt.tt..",
    "..tt.tttttt.tt..",
    "..WW.tttttt.WW..",
    ".....tttttt.....",
    ".....tt..tt.....",
    ".....tt..tt.....",
    "....WWW..WWW....",
]


def Icon32():
    """The large icon: a grey figure with a big round head in a cyan garment, a green square
    behind it, on dark red."""
    rows = [['r'] * 32 for _ in range(32)]
    for y in range(3, 25):
        for x in range(5, 27):
            rows[y][x] = 'G'
    for y in range(32):
        for x in range(32):
            if (x - 15.5) ** 2 + (y - 10.5) ** 2 <= 7.5 ** 2:
                rows[y][x] = 'K' if (x - 15.5) ** 2 + (y - 10.5) ** 2 > 6.5 ** 2 else 's'
    for (x, y) in [(13, 9), (18, 9)]:
        rows[y][x] = 'K'
    for x in range(14, 18):
        rows[14][x] = 'g'
    for y in range(19, 32):
        half = 5 + (y - 19) // 2
        for x in range(16 - half, 16 + half):
            rows[y][x] = 'C'
        rows[y][16 - half - 1] = 'K'
        rows[y][16 + half] = 'K'
    for y in range(19, 27):
        for x in (16 - 5 - (y - 19) // 2 - 3, 16 + 5 + (y - 19) // 2 + 2):
            rows[y][x] = rows[y][x + 1] = 's'
    return [''.join(r) for r in rows]


def Pixels(rows):
    """The RGBA values of a character picture, row by row."""
    return [[(0, 0, 0, 0) if ch == '.' else Colours[ch] + (255,) for ch in row] for row in rows]


def Enlarged(pixels, factor):
    """Each pixel as a factor × factor block."""
    return [[p for p in row for _ in range(factor)] for row in pixels for _ in range(factor)]


def Reduced(pixels, factor):
    """Each factor × factor block as one pixel: the mean of its colours weighted by their
    opacity, and the mean opacity."""
    out = []
    for y in range(0, len(pixels), factor):
        row = []
        for x in range(0, len(pixels[0]), factor):
            block = [pixels[y + j][x + i] for j in range(factor) for i in range(factor)]
            alpha = sum(p[3] for p in block)
            colour = tuple((sum(p[c] * p[3] for p in block) + alpha // 2) // alpha if alpha else 0
                           for c in range(3))
            row.append(colour + ((alpha + len(block) // 2) // len(block),))
        out.append(row)
    return out


def WritePng(path, rows):
    WritePixels(path, Pixels(rows))


def WritePixels(path, pixels):
    height, width = len(pixels), len(pixels[0])
    raw = b''
    for row in pixels:
        assert len(row) == width, path
        raw += b'\0' + b''.join(bytes(p) for p in row)

    def Chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data +
                struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF))

    png = (b'\x89PNG\r\n\x1a\n' + Chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0))
           + Chunk(b'IDAT', zlib.compress(raw, 9)) + Chunk(b'IEND', b''))
    with open(path, 'wb') as f:
        f.write(png)


def Main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'app', 'resources', 'images')
    os.makedirs(out, exist_ok=True)
    for name, rows in [('new', New), ('open', Open), ('save', Save), ('tools', Tools),
                       ('exit', Exit), ('recording', Recording), ('recstop', RecStop),
                       ('icon16', Icon16), ('icon32', Icon32())]:
        WritePng(os.path.join(out, name + '.png'), rows)
    large = Pixels(Icon32())
    for size, pixels in [(48, Reduced(Enlarged(large, 3), 2)), (64, Enlarged(large, 2)),
                         (128, Enlarged(large, 4)), (256, Enlarged(large, 8))]:
        assert len(pixels) == size
        WritePixels(os.path.join(out, 'icon%d.png' % size), pixels)


if __name__ == '__main__':
    Main()
