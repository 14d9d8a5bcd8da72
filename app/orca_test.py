#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The program with the real screen reader, as a blind user meets it: Orca with Speech Dispatcher
and espeak-ng on a private desktop (orca_stack.py), the program beside it, driven by the keys a
user presses (xdotool) and by AT-SPI; what Orca spoke is read from its debug log. The slider
speaks its tick period in milliseconds; each change the user makes is spoken as a notification
while the focus stays on the slider; a cell reviewed in flat review is read with its live state
and toggled once by flat review's click; the toolbar's line has no separators and names the
disabled Tools button so; review keys pressed while Orca is busy never move the slider; the
playhead moving over lit cells says nothing. Usage: orca_test.py PROGRAM. Exit status 0 when
every check holds. With LUMIGRID_KEEP_ORCA_LOG=DIR, Orca's log and the program's standard error
are copied to DIR at the end.
"""
import os
import subprocess
import sys
import time

# orca_stack is imported from the source tree, which a test leaves as it was.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orca_stack import (CancelButton, EventBound, FindLive, FocusWindow, Press,  # noqa: E402
                        Pump, ShownDialog, TChecks, TDesktop, WaitFor, WaitForProgram)

Check = TChecks(verbose=True)


def Main():
    program = sys.argv[1]
    desktop = TDesktop()
    try:
        desktop.Start()
        desktop.StartSpeech()
        desktop.StartOrca()
        import pyatspi
        desktop.StartProgram(program)
        app = WaitForProgram(Pump)

        def Find(node, test):
            """Below `node`, not into the board's 1024 cells."""
            return FindLive(node, test, into=lambda n: n.getRole() != pyatspi.ROLE_TABLE)

        window = WaitFor(lambda: Find(app, lambda n: n.getRole() == pyatspi.ROLE_FRAME), pump=Pump)
        slider = Find(window, lambda n: n.getRole() == pyatspi.ROLE_SLIDER)
        board = Find(window, lambda n: n.getRole() == pyatspi.ROLE_TABLE)
        table = board.queryTable()

        def Named(name):
            return Find(window, lambda n: n.name == name)

        # The window takes the input focus as a window manager would give it; Orca then presents
        # the slider, which takes the focus with the window.
        mark = desktop.LogSize()
        FocusWindow()
        spoken = WaitFor(lambda: [s for s in desktop.SpokenSince(mark) if 'slider' in s])
        Check(spoken and spoken[0].startswith('速度 slider 180'),
              'the focused slider is spoken with its tick period: %r' % spoken)

        def Focused():
            return slider.getState().contains(pyatspi.STATE_FOCUSED)

        def Key(*keys):
            """Presses keys as a user does; returns the log position before them."""
            mark = desktop.LogSize()
            subprocess.run(['xdotool', 'key', '--delay', '30'] + list(keys), check=True)
            return mark

        def SpokenAfter(mark, predicate, bound=EventBound):
            """Waits until Orca spoke something `predicate` accepts; all it spoke since."""
            WaitFor(lambda: any(predicate(s) for s in desktop.SpokenSince(mark)), bound)
            return desktop.SpokenSince(mark)

        def Idle(mark):
            """Waits until Orca has handled every key since `mark`."""
            WaitFor(lambda: desktop.LogSince(mark).count('^^^^^ PROCESS ATSPI_KEY') >=
                    desktop.LogSince(mark).count('vvvvv PROCESS ATSPI_KEY') and
                    desktop.LogSince(mark).count('^^^^^ CONSUME ATSPI_KEY') >=
                    desktop.LogSince(mark).count('vvvvv CONSUME ATSPI_KEY'))

        # 1. The slider speaks milliseconds, a step of 5 on each arrow, 10 on each page key, its
        # ends on Home and End: the keys a user presses reach it through Orca as they should.
        for key, value in (('Right', '185'), ('Right', '190'), ('Left', '185'), ('Left', '180'),
                           ('Page_Up', '190'), ('Page_Down', '180'), ('End', '280'),
                           ('Home', '80'), ('Page_Up', '90')):
            mark = Key(key)
            spoken = SpokenAfter(mark, lambda s: s.strip('.') == value)
            Check(value in [s.strip('.') for s in spoken], '%s: Orca says %s: %r'
                  % (key, value, spoken))

        # 2. What a press through AT-SPI did is spoken, the focus staying on the slider.
        def Announced(mark, text):
            start = time.monotonic()
            spoken = SpokenAfter(mark, lambda s: s.startswith('notification ' + text))
            said = any(s.startswith('notification ' + text) for s in spoken)
            return said, time.monotonic() - start, spoken

        latencies = []
        pressed = {}
        for node, text in ((Named('赤 ロック・オルガン'), '赤 ロック・オルガン'),
                           (table.getAccessibleAt(5, 0), 'A5 1列目 赤'),
                           (Named('セッション 2'), 'セッション 2'),
                           (Named('セッション 1'), 'セッション 1'),
                           (table.getAccessibleAt(5, 0), 'A5 1列目 空'),
                           (Named('録音'), '録音を開始しました')):
            # Presses of one cell a moment apart, as a user's are: within a moment (half a
            # second) the program takes them for one gesture seen twice.
            if node in pressed:
                WaitFor(lambda: time.monotonic() - pressed[node] > 0.6, 1.0)
            mark = desktop.LogSize()
            pressed[node] = time.monotonic()
            Press(node)
            said, latency, spoken = Announced(mark, text)
            latencies.append(latency)
            Check(said, 'a press is announced as "notification %s": %r' % (text, spoken))
            Check(Focused(), 'the focus stays on the slider')
        Check(table.getAccessibleAt(5, 0).name == 'A5 1列目 空', 'the cell was toggled twice')
        # Stop opens the save dialog, which Orca presents; its Cancel keeps nothing, and then
        # the stop is announced.
        mark = desktop.LogSize()
        Press(Named('停止'))

        dialog = WaitFor(lambda: ShownDialog(app), pump=Pump)
        if Check(dialog, 'the save dialog shows'):
            Press(CancelButton(dialog))
            said, latency, spoken = Announced(mark, '録音を停止しました')
            Check(said, 'Stop is announced once the dialog is done: %r' % spoken)
            Check(WaitFor(lambda: ShownDialog(app) is None, pump=Pump), 'Cancel closes the dialog')
            FocusWindow()
            Check(WaitFor(Focused), 'the slider has the focus again')
        mark = desktop.LogSize()
        Press(Named('新規'))
        said, latency, spoken = Announced(mark, '新規: セッション 1 を空にしました')
        latencies.append(latency)
        Check(said, 'New is announced: %r' % spoken)
        print('seconds from a press to its announcement: %s'
              % ' '.join('%.2f' % t for t in latencies))

        # 4. and 5. Flat review from the slider's line up to the board's bottom row: each cell is
        # its state and its name; a click on it toggles it once and says so.
        mark = Key('KP_Up')
        SpokenAfter(mark, lambda s: True)
        Idle(mark)
        line = None
        for _ in range(8):
            mark = Key('KP_Home')
            spoken = SpokenAfter(mark, lambda s: True)
            Idle(mark)
            line = ' '.join(desktop.SpokenSince(mark))
            if '1列目' in line:
                break
        Check(line and 'C2 1列目 空' in line and 'not checked' in line,
              'the board\'s bottom line is read with the cells\' states: %r' % line[:200])
        # Word by word along the line to the first cell's name.
        item = ''
        for _ in range(12):
            mark = Key('KP_Right')
            item = ' '.join(SpokenAfter(mark, lambda s: True)).strip()
            Idle(mark)
            if item == 'C2':
                break
        Check(item == 'C2', 'flat review reaches the cell C2 1列目: %r' % item)
        mark = Key('KP_Divide')
        said, latency, spoken = Announced(mark, 'C2 1列目 赤')
        Idle(mark)
        print('seconds from the flat-review click to its announcement: %.2f' % latency)
        Check(said, 'the flat-review click is announced: %r' % spoken)
        Check(Focused(), 'the focus stays on the slider after the click')
        cell = table.getAccessibleAt(31, 0)
        Check(cell.name == 'C2 1列目 赤' and len([s for s in desktop.SpokenSince(mark)
                                                 if s.startswith('notification C2')]) == 1,
              'one flat-review click toggled the cell once: %r' % cell.name)
        # The line again: the cell's state is read live, checked now.
        mark = Key('KP_Up')
        SpokenAfter(mark, lambda s: True)
        Idle(mark)
        line = ' '.join(desktop.SpokenSince(mark))
        Check(line.startswith('checked C2 1列目'),
              'flat review reads the cell checked at once: %r' % line[:80])

        # 5. Orca's click when it does not see the pointer move at once: a synthesized click at
        # the point, another at the cell's middle and the cell's press, all in one moment. The
        # cell toggles once; a hand's two clicks, each holding the button a little, toggle twice.
        target = table.getAccessibleAt(30, 3)
        box = target.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        mark = desktop.LogSize()
        pyatspi.Registry.generateMouseEvent(box.x + box.width // 2 - 1, box.y + box.height // 2,
                                            'b1c')
        pyatspi.Registry.generateMouseEvent(box.x + box.width // 2, box.y + box.height // 2,
                                            'b1c')
        Press(target)
        said, latency, spoken = Announced(mark, 'D2 4列目 赤')
        Check(target.name == 'D2 4列目 赤' and
              [s for s in desktop.SpokenSince(mark) if s.startswith('notification D2')] ==
              ['notification D2 4列目 赤.'], 'two synthesized clicks and a press toggle once: %r %r'
              % (target.name, desktop.SpokenSince(mark)))
        # A moment later, a hand's two clicks.
        settled = time.monotonic()
        WaitFor(lambda: time.monotonic() - settled > 0.6, 1.0)
        mark = desktop.LogSize()
        # The sleeps are the hand's: the button held 60 ms, 150 ms between the clicks.
        subprocess.run(['xdotool', 'mousemove', str(box.x + box.width // 2),
                        str(box.y + box.height // 2), 'mousedown', '1', 'sleep', '0.06',
                        'mouseup', '1', 'sleep', '0.15', 'mousedown', '1', 'sleep', '0.06',
                        'mouseup', '1'], check=True)
        spoken = SpokenAfter(mark, lambda s: s.startswith('notification D2 4列目 赤'))
        Check(WaitFor(lambda: [s for s in desktop.SpokenSince(mark)
                               if s.startswith('notification D2')] ==
                      ['notification D2 4列目 空.', 'notification D2 4列目 赤.']) and
              target.name == 'D2 4列目 赤', 'a hand\'s two clicks toggle twice: %r'
              % desktop.SpokenSince(mark))

        # 6. The toolbar's line: no separator, and the Tools button said disabled.
        mark = Key('KP_Subtract')
        SpokenAfter(mark, lambda s: 'flat review' in s)
        Idle(mark)
        mark = Key('KP_Subtract')
        SpokenAfter(mark, lambda s: 'flat review' in s)
        Idle(mark)
        # Orca+KP_Home: to the top line; KP_Up reads it.
        mark = Key('Insert+KP_Home')
        SpokenAfter(mark, lambda s: True)
        Idle(mark)
        mark = Key('KP_Up')
        SpokenAfter(mark, lambda s: True)
        Idle(mark)
        top = ' '.join(desktop.SpokenSince(mark))
        Check('新規' in top and 'ツール (使用不可)' in top and 'separator' not in top,
              'the toolbar line has no separator and says Tools is disabled: %r' % top)

        # 3. Review keys pressed while Orca builds flat review anew never reach the slider.
        value = slider.queryValue().currentValue
        errors = desktop.ProgramErrors().count('keyEventError')
        mark = Key('KP_Subtract')
        SpokenAfter(mark, lambda s: 'Leaving flat review' in s)
        Idle(mark)
        mark = Key(*['KP_Home', 'KP_Page_Up'] * 5)
        Idle(mark)
        late = desktop.ProgramErrors().count('keyEventError') - errors
        print('review keys the bridge delivered late: %d' % late)
        Check(slider.queryValue().currentValue == value,
              'ten review keys leave the slider at %g: %g'
              % (value, slider.queryValue().currentValue))

        # Playback over lit cells: ten seconds without a word.
        mark = desktop.LogSize()
        for c in range(0, 32, 2):
            Press(table.getAccessibleAt(20, c))
        last = 'notification %s.' % table.getAccessibleAt(20, 30).name
        WaitFor(lambda: desktop.SpokenSince(mark)[-1:] == [last])
        mark = desktop.LogSize()
        time.sleep(10)
        Check(desktop.SpokenSince(mark) == [], 'ten seconds of playback say nothing: %r'
              % desktop.SpokenSince(mark))

        Check.ProgramEnds(desktop)
    finally:
        if os.environ.get('LUMIGRID_KEEP_ORCA_LOG'):
            subprocess.run(['cp', desktop.OrcaLog, desktop.ProgramErr,
                            os.environ['LUMIGRID_KEEP_ORCA_LOG']])
        desktop.Stop()
    return Check.ExitStatus()


if __name__ == '__main__':
    sys.exit(Main())
