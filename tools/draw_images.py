#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Draws the window icon pair, the seven toolbar images and the application icon's larger sizes
as PNG files into app/resources/images.

Run once by hand after changing a picture; the build only uses the committed PNG files.
Every picture is a grid of characters, one per pixel, in the 16-colour palette below
('.' is transparent). The application icon in the desktop's icon theme is the window icon pair
at 16 and 32 pixels, and the 32-pixel picture enlarged for the rest: whole-number scales for 64,
128 and 256, and for 48 its threefold enlargement averaged over 2 × 2 blocks.

The toolbar images are also drawn at twice and three times their size (name@2x.png,
name@3x.png) for screens of more device pixels to the pixel, from the same grids by the Scale2x
and Scale3x rules: every pixel becomes a 2 × 2 or 3 × 3 block of its own colour, except that a
block's corner takes the colour of two matching neighbours that meet there, which rounds
diagonal edges off. Colours stay those of the palette and edges stay sharp. For one and a half
times (name@1.5x.png, 24 pixels) the threefold drawing is averaged over 2 × 2 blocks, as the
48-pixel application icon is made.
"""
import math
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


def At(rows, x, y):
    """The character at (x, y), the nearest edge one outside the grid."""
    y = min(max(y, 0), len(rows) - 1)
    x = min(max(x, 0), len(rows[y]) - 1)
    return rows[y][x]


def Scale2x(rows):
    """The grid at twice its size by the Scale2x rule."""
    out = []
    for y in range(len(rows)):
        top, bottom = '', ''
        for x in range(len(rows[y])):
            p = rows[y][x]
            a, b, c, d = At(rows, x, y - 1), At(rows, x + 1, y), At(rows, x - 1, y), At(rows, x, y + 1)
            top += (a if c == a and c != d and a != b else p) + (b if a == b and a != c and b != d else p)
            bottom += (c if d == c and d != b and c != a else p) + (d if b == d and b != a and d != c else p)
        out += [top, bottom]
    return out


def Scale3x(rows):
    """The grid at three times its size by the Scale3x rule."""
    out = []
    for y in range(len(rows)):
        lines = ['', '', '']
        for x in range(len(rows[y])):
            a, b, c = At(rows, x - 1, y - 1), At(rows, x, y - 1), At(rows, x + 1, y - 1)
            d, e, f = At(rows, x - 1, y), rows[y][x], At(rows, x + 1, y)
            g, h, i = At(rows, x - 1, y + 1), At(rows, x, y + 1), At(rows, x + 1, y + 1)
            if b != h and d != f:
                lines[0] += (d if d == b else e) + (
                    b if (d == b and e != c) or (b == f and e != a) else e) + (f if b == f else e)
                lines[1] += (d if (d == b and e != g) or (d == h and e != a) else e) + e + (
                    f if (b == f and e != i) or (h == f and e != c) else e)
                lines[2] += (d if d == h else e) + (
                    h if (d == h and e != i) or (h == f and e != g) else e) + (f if h == f else e)
            else:
                for k in range(3):
                    lines[k] += e * 3
        out += lines
    return out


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


# The board picture the window tests compare with at two device pixels to the pixel: cells lit in
# this order (row, column, colour) on the ruled 320 × 320 board, then the playhead's step to
# column 16. Drawn here by the board's rules, independently of the program.
BoardCells = [(0, 0, 1), (31, 31, 8), (16, 16, 5), (15, 15, 3), (0, 16, 2), (16, 0, 4),
              (10, 20, 6), (20, 10, 7), (5, 15, 2)]
BoardPlayColumn = 16
PaletteRgb = [(255, 255, 255), (0, 0, 255), (255, 0, 0), (0, 128, 0), (0, 255, 0), (128, 0, 128),
              (255, 0, 255), (128, 128, 0), (255, 255, 0)]


def BoardReference(ratio):
    """The board after BoardCells and the step to BoardPlayColumn, at `ratio` device pixels to the
    pixel: a pixel's edge x lies at device floor(x × ratio), the board's edge at its end; pixels
    of rectangles and lines cover their device pixels; an ellipse holds the device pixels whose
    centre lies inside it, its outline those within floor(ratio) steps of one outside."""
    size = 320
    device = math.ceil(size * ratio - 1e-9)

    def Edge(x):
        return 0 if x <= 0 else device if x >= size else int(x * ratio + 1e-9)

    image = [[PaletteRgb[0]] * device for _ in range(device)]

    def Fill(left, top, right, bottom, colour):
        for y in range(Edge(top), Edge(bottom)):
            for x in range(Edge(left), Edge(right)):
                image[y][x] = colour

    def Ellipse(left, top, right, bottom, colour):
        l, t = Edge(left), Edge(top)
        w, h = Edge(right) - l, Edge(bottom) - t
        inside = [[((x + 0.5 - w / 2) / (w / 2)) ** 2 + ((y + 0.5 - h / 2) / (h / 2)) ** 2 <= 1
                   for x in range(w)] for y in range(h)]

        def In(x, y):
            return 0 <= x < w and 0 <= y < h and inside[y][x]

        pen = max(1, int(ratio + 1e-9))
        for y in range(h):
            for x in range(w):
                if In(x, y):
                    edge = any(not In(x - d, y) or not In(x + d, y) or not In(x, y - d) or
                               not In(x, y + d) for d in range(1, pen + 1))
                    image[t + y][l + x] = (0, 0, 0) if edge else colour

    def CellRect(c, r):
        return (c * 10 + 1, r * 10 + 1, (c + 1) * 10 - (c == 16), (r + 1) * 10 - (r == 16))

    for i in range(32):  # the lines: pen 2 wide at 16, covering the pixel before the line
        w = 2 if i == 16 else 1
        Fill(i * 10 - w // 2, 0, i * 10 - w // 2 + w, size, (0, 0, 0))
    for j in range(32):
        w = 2 if j == 16 else 1
        Fill(0, j * 10 - w // 2, size, j * 10 - w // 2 + w, (0, 0, 0))
    grid = {}
    for r, c, v in BoardCells:
        grid[(r, c)] = v
        Ellipse(*CellRect(c, r), PaletteRgb[v])
    previous = BoardPlayColumn - 1
    for r in range(32):
        if (r, previous) in grid:
            Fill(*CellRect(previous, r), PaletteRgb[0])
            Ellipse(*CellRect(previous, r), PaletteRgb[grid[(r, previous)]])
        if (r, BoardPlayColumn) in grid:
            Fill(*CellRect(BoardPlayColumn, r), PaletteRgb[grid[(r, BoardPlayColumn)]])
    return [[p + (255,) for p in row] for row in image]


def Main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'app', 'resources', 'images')
    os.makedirs(out, exist_ok=True)
    for name, rows in [('new', New), ('open', Open), ('save', Save), ('tools', Tools),
                       ('exit', Exit), ('recording', Recording), ('recstop', RecStop),
                       ('icon16', Icon16), ('icon32', Icon32())]:
        WritePng(os.path.join(out, name + '.png'), rows)
        if not name.startswith('icon'):
            WritePng(os.path.join(out, name + '@2x.png'), Scale2x(rows))
            WritePng(os.path.join(out, name + '@3x.png'), Scale3x(rows))
            WritePixels(os.path.join(out, name + '@1.5x.png'), Reduced(Pixels(Scale3x(rows)), 2))
    large = Pixels(Icon32())
    for size, pixels in [(48, Reduced(Enlarged(large, 3), 2)), (64, Enlarged(large, 2)),
                         (128, Enlarged(large, 4)), (256, Enlarged(large, 8))]:
        assert len(pixels) == size
        WritePixels(os.path.join(out, 'icon%d.png' % size), pixels)
    testdata = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'testdata')
    WritePixels(os.path.join(testdata, 'board-2x.png'), BoardReference(2))


if __name__ == '__main__':
    Main()
