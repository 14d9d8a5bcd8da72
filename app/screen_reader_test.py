#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The real program as a screen reader sees it: on a virtual X display of its own, with a private
session bus and accessibility bus, the program's AT-SPI tree is walked with pyatspi. Every control
is named, with its role and state; the board is a 32 × 32 table of named cells. A colour swatch, a
cell and a thumbnail are pressed through AT-SPI, and the screen shows the result; the reader hears
each change, and not the playhead, which is seen moving; the Open button's press answers at once
although it opens a modal dialog. With --scale S the program runs at S device pixels to the pixel
(QT_SCALE_FACTOR) and the screen is read at the device pixels of the places the reader is told.
Usage: screen_reader_test.py PROGRAM [--scale S] [--dump]. Exit status 0 when every check holds.
"""
import os
import subprocess
import sys
import time

# orca_stack is imported from the source tree, which a test leaves as it was.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orca_stack import (CancelButton, EventBound, FindProgram, Press, Pump,  # noqa: E402
                        ShownDialog, StartBound, TChecks, TDesktop, WaitFor)

Check = TChecks()


def Screenshot(display):
    """The whole screen as (width, height, rgb bytes)."""
    ppm = subprocess.run(['import', '-display', display, '-window', 'root', '-depth', '8',
                          'ppm:-'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    # P6 header: magic, width, height, maxval, each separated by whitespace.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not ppm[pos:pos + 1].isspace():
            pos += 1
        fields.append(ppm[start:pos])
    width, height = int(fields[1]), int(fields[2])
    return width, height, ppm[pos + 1:]


def Pixel(shot, x, y):
    width, height, data = shot
    if not (0 <= x < width and 0 <= y < height):
        return None
    i = (y * width + x) * 3
    return tuple(data[i:i + 3])


def Main():
    program = sys.argv[1]
    dump = '--dump' in sys.argv
    scale = float(sys.argv[sys.argv.index('--scale') + 1]) if '--scale' in sys.argv else 1.0
    desktop = TDesktop()
    try:
        desktop.Start()
        display = desktop.Display
        # The program calls the registry once as it starts: it must be there to answer.
        desktop.WaitForRegistry()
        import pyatspi

        # Events, registered before the program starts so that it knows of the listeners from
        # its first moment: (type, name of the source, detail1).
        events = []

        def OnEvent(event):
            try:
                name = event.source.name
            except Exception:
                name = None
            events.append((event.type, name, event.detail1))

        pyatspi.Registry.registerEventListener(OnEvent, 'object:property-change:accessible-name',
                                               'object:state-changed:checked')
        Pump()

        desktop.StartProgram(program, scale)

        def FindApp():
            app = FindProgram()
            for window in app or []:
                if window is not None and window.getState().contains(pyatspi.STATE_SHOWING):
                    return app, window
            return None

        found = WaitFor(FindApp, StartBound, Pump)
        if not found:
            raise RuntimeError('the program never showed in the AT-SPI tree')
        app, window = found

        def Walk(node, depth=0, into_table=True):
            yield node, depth
            if node.getRole() == pyatspi.ROLE_TABLE and not into_table:
                return
            for child in node:
                if child is not None:
                    yield from Walk(child, depth + 1, into_table)

        def States(node):
            return set(pyatspi.stateToString(s) for s in node.getState().getStates())

        def Describe(node):
            return '%s %r %s' % (node.getRoleName(), node.name, sorted(States(node)))

        if dump:
            for node, depth in Walk(window, into_table=False):
                print('  ' * depth + Describe(node))

        nodes = [n for n, _ in Walk(window, into_table=False)]
        by_role = {}
        for n in nodes:
            by_role.setdefault(n.getRoleName(), []).append(n)
        Check(window.name == 'LUMIGRID' and window.getRole() == pyatspi.ROLE_FRAME,
              'the window is a frame named LUMIGRID: ' + Describe(window))
        # The announcer is named by what it said last: nothing yet.
        for n in nodes:
            if n.getRole() != pyatspi.ROLE_NOTIFICATION:
                Check(n.name, 'every control is named: ' + Describe(n))
        Check(not by_role.get('separator'), 'the toolbar\'s separators are no controls')
        Check(len(by_role.get('notification', [])) == 1, 'the window has its announcer')

        buttons = {b.name: b for b in by_role.get('push button', [])}
        Check(sorted(buttons) == sorted(['新規', '開く', '保存', '録音', 'ツール (使用不可)',
                                         '終了']),
              'the six toolbar buttons by their hints: %r' % sorted(buttons))
        for name, b in buttons.items():
            enabled = 'enabled' in States(b) and 'sensitive' in States(b)
            Check(enabled == (name != 'ツール (使用不可)'),
                  name + ' enabled unless it is the tools button')
            Check('focusable' not in States(b), name + ' takes no keyboard focus')
        Check(buttons.get('新規') and buttons['新規'].description == '新しいセッションをつくる',
              'the New button describes itself by its long hint')

        radios = by_role.get('radio button', [])
        swatches = [r for r in radios if not r.name.startswith('セッション')]
        thumbs = [r for r in radios if r.name.startswith('セッション')]
        Check([s.name for s in swatches] == [
            '青 ホンキートンク・ピアノ', '赤 ロック・オルガン', '緑 ミュート・ギター',
            '黄緑 オーケストラ・ヒット', '紫 シタール', '赤紫 ウッドブロック', 'オリーブ 琴',
            '黄 トランペット'], 'the eight swatches by colour and instrument: %r'
              % [s.name for s in swatches])
        Check([t.name for t in thumbs] == ['セッション %d' % k for k in range(1, 9)],
              'the eight thumbnails by session, top to bottom: %r' % [t.name for t in thumbs])
        checked = [r.name for r in radios if 'checked' in States(r)]
        Check(checked == ['青 ホンキートンク・ピアノ', 'セッション 1'] or
              sorted(checked) == sorted(['青 ホンキートンク・ピアノ', 'セッション 1']),
              'the first colour and the first session are checked: %r' % checked)

        sliders = by_role.get('slider', [])
        Check(len(sliders) == 1, 'one slider')
        if sliders:
            s = sliders[0]
            Check(s.name == '速度', 'the slider is named 速度')
            value = s.queryValue()
            Check((value.currentValue, value.minimumValue, value.maximumValue,
                   value.minimumIncrement) == (180, 80, 280, 5),
                  'the slider at its tick period, 180 of 80..280 ms in steps of 5: %r' %
                  ((value.currentValue, value.minimumValue, value.maximumValue,
                    value.minimumIncrement),))
            Check(s.description == 'ティック周期 180 ミリ秒', 'the slider tells the tick period: '
                  + repr(s.description))
            Check('focusable' in States(s), 'the slider takes the focus')
        Check(len(by_role.get('status bar', [])) == 1, 'one status bar')

        tables = by_role.get('table', [])
        if not Check(len(tables) == 1, 'one table'):
            raise RuntimeError('no board')
        board = tables[0]
        table = board.queryTable()
        Check((table.nRows, table.nColumns) == (32, 32), 'the board is 32 × 32')
        Check(board.childCount == 1024, 'the board has 1024 cells')
        board_box = board.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        Check(board_box.width == board_box.height and
              board_box.width in (320, round(320 * scale)), 'the board is 320 × 320 pixels')
        # The reader's places are in pixels, which this many device pixels make.
        ratio = scale * 320 / board_box.width
        names = set()
        for i, cell in enumerate(board):
            row, column = i // 32, i % 32
            names.add(cell.name)
            if not (Check(cell.getRole() == pyatspi.ROLE_TABLE_CELL, 'cell %d is a table cell' % i)
                    and Check(cell.name.endswith(' %d列目 空' % (column + 1)),
                              'cell %d named by its column, empty: %r' % (i, cell.name))):
                break
            box = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if not Check(board_box.x <= box.x and box.x + box.width <= board_box.x + board_box.width
                         and board_box.y <= box.y and
                         box.y + box.height <= board_box.y + board_box.height and
                         box.width >= 8 and box.height >= 8, 'cell %d lies on the board' % i):
                break
        Check(len(names) == 1024, 'every cell has a name of its own')
        Check(table.getAccessibleAt(0, 0).name == 'F6 1列目 空', 'the top left cell is F6')
        Check(table.getAccessibleAt(31, 31).name == 'C2 32列目 空', 'the bottom right cell is C2')

        def Box(node):
            return node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)

        def Centre(node):
            b = Box(node)
            return b.x + b.width // 2, b.y + b.height // 2

        def Device(point):
            return int(point[0] * ratio + 1e-9), int(point[1] * ratio + 1e-9)

        def ScreenShows(points):
            shot = Screenshot(display)
            return all(Pixel(shot, *Device(p)) == rgb for p, rgb in points)

        red = swatches[1]
        blue = swatches[0]
        cell = table.getAccessibleAt(5, 7)
        Check(WaitFor(lambda: ScreenShows([(Centre(cell), (255, 255, 255))])),
              'the window shows the empty board')

        # A colour, then a cell: the cell is lit red on the screen.
        del events[:]
        Check(Press(red), 'the red swatch is pressed')
        Check(WaitFor(lambda: 'checked' in States(red) and 'checked' not in States(blue)),
              'the red swatch is checked and the blue one not')
        Check(WaitFor(lambda: ('object:state-changed:checked', red.name, 1) in events and
                      ('object:state-changed:checked', blue.name, 0) in events, pump=Pump),
              'the reader hears the colour change: %r' % events)
        Check(Press(cell), 'the cell is pressed')
        Check(WaitFor(lambda: cell.name == 'A5 8列目 赤'), 'the cell is named lit red: '
              + repr(cell.name))
        Check(WaitFor(lambda: ScreenShows([(Centre(cell), (255, 0, 0))])),
              'the pressed cell is lit red on the screen')
        Check(WaitFor(lambda: any(e[0] == 'object:property-change:accessible-name' and
                                  e[1] == 'A5 8列目 赤' for e in events), pump=Pump),
              'the reader hears the cell change: %r' % events)

        # The whole row lit, the playhead shows on one of its cells at any moment (that cell's
        # corner is red, the others' white); it moves on from column to column without a word
        # to the reader.
        row = [table.getAccessibleAt(5, c) for c in range(32)]
        for c, other in enumerate(row):
            if c != 7:
                Press(other)
        Check(WaitFor(lambda: all(o.name.endswith('列目 赤') for o in row)), 'the row is lit')
        corners = [(Box(o).x, Box(o).y) for o in row]

        def Playing():
            shot = Screenshot(display)
            lit = [c for c, p in enumerate(corners) if Pixel(shot, *Device(p)) == (255, 0, 0)]
            return lit[0] if len(lit) == 1 else None

        Pump()
        del events[:]
        first = WaitFor(lambda: Playing() is not None, pump=Pump) and Playing()
        Check(first is not None, 'the playhead shows on the lit row')
        second = WaitFor(lambda: Playing() not in (None, first), pump=Pump) and Playing()
        Check(second is not None, 'the playhead moves on')
        Check(WaitFor(lambda: Playing() not in (None, first, second), pump=Pump),
              'the playhead moves on again')
        Pump()
        Check(not events, 'the playhead is not announced: %r' % events)

        # Another session: the board shows it (empty), the reader hears the thumbnails and the
        # cell change.
        second = [t for t in thumbs if t.name == 'セッション 2'][0]
        first = [t for t in thumbs if t.name == 'セッション 1'][0]
        del events[:]
        Check(Press(second), 'the second thumbnail is pressed')
        Check(WaitFor(lambda: 'checked' in States(second) and 'checked' not in States(first)),
              'the second session is checked')
        Check(WaitFor(lambda: ScreenShows([(Centre(cell), (255, 255, 255))])),
              'the board shows the empty second session')
        Check(WaitFor(lambda: ('object:state-changed:checked', 'セッション 2', 1) in events and
                      any(e[1] == 'A5 8列目 空' for e in events), pump=Pump),
              'the reader hears the session change: %r' % events)

        # Open answers at once, then shows its modal dialog; its Cancel closes it.
        t0 = time.monotonic()
        Check(Press(buttons['開く']), 'Open is pressed')
        Check(time.monotonic() - t0 < EventBound, 'the press of Open answers')

        dialog = WaitFor(lambda: ShownDialog(app))
        if Check(dialog, 'the Open dialog shows'):
            cancel = CancelButton(dialog)
            if Check(cancel, 'the dialog has a Cancel button'):
                Press(cancel)
                Check(WaitFor(lambda: ShownDialog(app) is None), 'Cancel closes the dialog')

        Check.ProgramEnds(desktop)
    finally:
        desktop.Stop()
    return Check.ExitStatus()


if __name__ == '__main__':
    sys.exit(Main())
