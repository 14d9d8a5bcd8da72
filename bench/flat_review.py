#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Where the time goes when Orca builds flat review over the window: the real Orca and the
program on a private desktop (app/orca_stack.py), flat review entered and left N times from the
slider (keypad 8, then keypad minus). For each build it prints the wall time of Orca's command
(from its debug log), the CPU time the program and Orca spent in it (from /proc), and the number
of calls Orca made to the program over the accessibility bus (dbus-monitor). Qt's AT-SPI bridge
gives a key to the window when the reader has not answered for it within 100 ms; a build longer
than that lets every key pressed during it through. Usage: bench/flat_review.py PROGRAM [--runs N].
"""
import os
import re
import subprocess
import sys
import threading
from datetime import datetime

# orca_stack is imported from the source tree, which a test leaves as it was.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'app'))
from orca_stack import FocusWindow, TDesktop, WaitFor, WaitForProgram  # noqa: E402


def CpuSeconds(pid):
    """User + system time of process `pid` and its threads, seconds."""
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def Main():
    program = sys.argv[1]
    runs = int(sys.argv[sys.argv.index('--runs') + 1]) if '--runs' in sys.argv else 5
    desktop = TDesktop()
    try:
        desktop.Start()
        desktop.StartSpeech()
        desktop.StartOrca()
        desktop.StartProgram(program)
        WaitForProgram()
        mark = desktop.LogSize()
        FocusWindow()
        WaitFor(lambda: any('slider' in s for s in desktop.SpokenSince(mark)))
        # The program's name on the accessibility bus: calls to it are counted.
        names = subprocess.run(['busctl', '--address', desktop.AccessibilityBus, 'list',
                                '--no-pager', '--no-legend'], capture_output=True, text=True).stdout
        unique = [line.split()[0] for line in names.splitlines()
                  if len(line.split()) > 2 and line.split()[1] == str(desktop.Program.pid)]
        monitor = subprocess.Popen(
            ['dbus-monitor', '--address', desktop.AccessibilityBus,
             "type='method_call',destination='%s'" % unique[0]],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        calls = []
        seen = []

        def Read():
            for line in monitor.stdout:
                if line.startswith('method call'):
                    (seen if 'member=Introspect' in line else calls).append(line)

        threading.Thread(target=Read, daemon=True).start()

        def Marker():
            """A call of the bench's own to the program, waited for on the monitor: every call
            made before it has been counted once it is seen."""
            wanted = len(seen) + 1
            subprocess.run(['busctl', '--address', desktop.AccessibilityBus, 'call', unique[0],
                            '/org/a11y/atspi/accessible/root', 'org.freedesktop.DBus.Introspectable',
                            'Introspect'], capture_output=True, check=True)
            WaitFor(lambda: len(seen) >= wanted)

        Marker()
        print('load average %s, %d cores, Orca %s' % (
            ' '.join(open('/proc/loadavg').read().split()[:3]), os.cpu_count(),
            subprocess.run(['dpkg-query', '-W', '-f=${Version}', 'orca'], capture_output=True,
                           text=True).stdout))
        print('build  wall s  program CPU s  Orca CPU s  calls to the program  calls/s')
        for run in range(runs):
            before = len(calls)
            program_cpu = CpuSeconds(desktop.Program.pid)
            orca_cpu = CpuSeconds(desktop.Orca.pid)
            mark = desktop.LogSize()
            subprocess.run(['xdotool', 'key', 'KP_Up'], check=True)
            WaitFor(lambda: 'TOTAL PROCESSING TIME' in desktop.LogSince(mark).split(
                'vvvvv CONSUME ATSPI_KEY_PRESSED_EVENT', 1)[-1] and
                'CONSUME ATSPI_KEY_PRESSED_EVENT' in desktop.LogSince(mark))
            log = desktop.LogSince(mark)
            consume = log.split('vvvvv CONSUME ATSPI_KEY_PRESSED_EVENT', 1)[1]
            wall = float(re.search(r'TOTAL PROCESSING TIME: ([0-9.]+)', consume).group(1))
            program_cpu = CpuSeconds(desktop.Program.pid) - program_cpu
            orca_cpu = CpuSeconds(desktop.Orca.pid) - orca_cpu
            Marker()
            n = len(calls) - before
            print('%5d  %6.2f  %13.2f  %10.2f  %20d  %7.0f' % (
                run + 1, wall, program_cpu, orca_cpu, n, n / wall if wall else 0))
            mark = desktop.LogSize()
            subprocess.run(['xdotool', 'key', 'KP_Subtract'], check=True)
            WaitFor(lambda: 'Leaving flat review' in desktop.LogSince(mark))
        monitor.terminate()
        monitor.wait()
        print(datetime.now().strftime('%Y-%m-%d'))
    finally:
        desktop.Stop()
    return 0


if __name__ == '__main__':
    sys.exit(Main())
