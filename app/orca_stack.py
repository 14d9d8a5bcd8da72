# SPDX-License-Identifier: GPL-2.0-or-later
"""The desktop a screen-reader user has, made private for one test: a virtual X display, a session
bus, the accessibility bus, Speech Dispatcher with espeak-ng (its own socket, configuration and
logs; sound to ALSA's null device), Orca with its debug log, and the program. Nothing of it
touches the user's session or another test's: every server has its own runtime folder and is
stopped by its process id, and Orca runs as a plain Python process (not under the name `orca`,
which Orca's own launcher looks for to kill), in a home of its own so that it uses its defaults.
Beside it, what the tests do on that desktop as a user's reader does: find the program, press,
close a dialog, focus the window, and count the checks. pyatspi is imported only where it is
used, once the desktop's buses are in the environment: it connects as it is imported.
Used by screen_reader_test.py, orca_test.py and bench/flat_review.py.
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Generous bounds for a slow, loaded machine; every wait ends as soon as its event is seen.
StartBound = 60.0
EventBound = 30.0


def WaitFor(predicate, bound=EventBound, pump=None):
    """Polls `predicate` until it gives a true value or `bound` seconds have passed."""
    deadline = time.monotonic() + bound
    while True:
        if pump:
            pump()
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.02)


def FindLive(root, test, into=lambda node: True):
    """The first of `root` and its descendants that `test` accepts, or None, looking inside only
    the nodes that `into` accepts; objects that go away while they are looked at (a dialog fills
    and refills itself as it opens) are passed over."""
    from gi.repository import GLib
    try:
        if test(root):
            return root
        children = [child for child in root] if into(root) else []
    except GLib.GError:
        return None
    for child in children:
        if child is not None:
            found = FindLive(child, test, into)
            if found is not None:
                return found
    return None


def StartXvfb(runtime):
    """A virtual display on a free number that the server picks itself."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-screen', '0', '1280x1024x24',
                             '-nolisten', 'tcp', '-auth', os.path.join(runtime, 'xauth')],
                            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b''
    ready, _, _ = select.select([read], [], [], StartBound)
    while ready:
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
        if number.endswith(b'\n'):
            break
        ready, _, _ = select.select([read], [], [], StartBound)
    os.close(read)
    if not number.strip():
        xvfb.kill()
        raise RuntimeError('Xvfb did not start')
    return xvfb, ':' + number.decode().strip()


def StartSessionBus():
    bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1'],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        bus.kill()
        raise RuntimeError('dbus-daemon did not start')
    return bus, address


def AccessibilityBusAddress(session):
    """The address of the accessibility bus that the launcher on `session` (a Gio connection to
    the session bus) runs."""
    from gi.repository import Gio, GLib
    reply = session.call_sync('org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus', 'GetAddress',
                              None, GLib.VariantType('(s)'), Gio.DBusCallFlags.NONE, -1, None)
    return reply.unpack()[0]


def WaitForRegistry(address):
    """Waits until the accessibility bus at `address` has its registry, the desktop where readers
    and programs meet, which the bus starts on the first call for it. A program that starts
    before the registry answers calls it once, with a timeout, and if that runs out under load it
    is never on the desktop."""
    from gi.repository import Gio, GLib
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def Ready():
        try:
            bus.call_sync('org.a11y.atspi.Registry', '/org/a11y/atspi/accessible/root',
                          'org.freedesktop.DBus.Properties', 'Get',
                          GLib.Variant('(ss)', ('org.a11y.atspi.Accessible', 'ChildCount')),
                          None, Gio.DBusCallFlags.NONE, 5000, None)
            return True
        except GLib.GError:
            return False

    ready = WaitFor(Ready, StartBound)
    bus.close_sync(None)
    if not ready:
        raise RuntimeError('the accessibility registry did not start')


# Orca as /usr/bin/orca starts it, less the launcher's search for other Orcas by name (which would
# kill or stop at another user's or test's Orca) and its renaming of the process to `orca`: the
# debug log at every level, one line at a time, and the preferences of a folder of its own (its
# defaults, less braille: no braille display is there to wait for).
OrcaMain = r'''
import sys
from orca import debug
debug.debugLevel = debug.LEVEL_ALL
debug.eventDebugLevel = debug.LEVEL_OFF
debug.debugFile = open(sys.argv[1], 'w', buffering=1)
from orca import orca
manager = orca.getSettingsManager()
manager.activate(sys.argv[2], {'enableBraille': False})
sys.path.insert(0, manager.getPrefsDir())
sys.exit(orca.main())
'''


class TDesktop:
    """The private desktop. Start() brings up the display and the buses; StartSpeech() and
    StartOrca() the screen reader; StartProgram() the program. Stop() ends what was started,
    newest first, by process id."""

    def __init__(self):
        self.Runtime = tempfile.mkdtemp(prefix='lumigrid-a11y-')
        os.chmod(self.Runtime, 0o700)
        self.Children = []
        self.Display = None
        self.OrcaLog = os.path.join(self.Runtime, 'orca.log')
        self.Program = None
        self.ProgramErr = os.path.join(self.Runtime, 'program.err')

    def Start(self):
        xvfb, self.Display = StartXvfb(self.Runtime)
        self.Children.append(xvfb)
        # The private environment first, so that the session bus and whatever it starts on
        # demand live in it too, never in the runtime folder or home of the user or another test.
        home = os.path.join(self.Runtime, 'home')
        os.makedirs(home)
        os.environ.update({
            'DISPLAY': self.Display, 'XDG_RUNTIME_DIR': self.Runtime, 'HOME': home,
            'XDG_CONFIG_HOME': os.path.join(home, '.config'),
            'XDG_DATA_HOME': os.path.join(home, '.local', 'share'),
            'XDG_CACHE_HOME': os.path.join(home, '.cache'),
            # Settings in memory: nothing reaches a dconf database.
            'GSETTINGS_BACKEND': 'memory', 'LC_ALL': 'C.UTF-8'})
        for name in ('DBUS_SESSION_BUS_ADDRESS', 'AT_SPI_BUS_ADDRESS', 'SPEECHD_ADDRESS',
                     'WAYLAND_DISPLAY', 'XAUTHORITY', 'SESSION_MANAGER'):
            os.environ.pop(name, None)
        bus, address = StartSessionBus()
        self.Children.append(bus)
        os.environ['DBUS_SESSION_BUS_ADDRESS'] = address
        launcher = subprocess.Popen(['/usr/libexec/at-spi-bus-launcher', '--launch-immediately'],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.Children.append(launcher)
        from gi.repository import Gio, GLib
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def HasOwner(name):
            reply = session.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                      'org.freedesktop.DBus', 'NameHasOwner',
                                      GLib.Variant('(s)', (name,)), None,
                                      Gio.DBusCallFlags.NONE, -1, None)
            return reply.unpack()[0]

        if not WaitFor(lambda: HasOwner('org.a11y.Bus'), StartBound):
            raise RuntimeError('the accessibility bus did not start')
        self.AccessibilityBus = AccessibilityBusAddress(session)

    def WaitForRegistry(self):
        WaitForRegistry(self.AccessibilityBus)

    def StartSpeech(self):
        """Speech Dispatcher with the espeak-ng module, on a socket, configuration and log folder
        of its own, its sound into ALSA's null device."""
        config = os.path.join(self.Runtime, 'speechd')
        shutil.copytree('/etc/speech-dispatcher', config)
        with open(os.path.join(config, 'speechd.conf'), 'a') as f:
            f.write('\nAudioOutputMethod "alsa"\nAudioALSADevice "null"\n'
                    'AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"\n'
                    'DefaultModule espeak-ng\n')
        socket = os.path.join(self.Runtime, 'speechd.sock')
        logs = os.path.join(self.Runtime, 'speechd-log')
        os.makedirs(logs)
        speechd = subprocess.Popen(['speech-dispatcher', '--run-single', '--timeout', '0',
                                    '--communication-method', 'unix_socket',
                                    '--socket-path', socket, '--config-dir', config,
                                    '--log-dir', logs,
                                    '--pid-file', os.path.join(self.Runtime, 'speechd.pid')],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.Children.append(speechd)
        if not WaitFor(lambda: os.path.exists(socket) or speechd.poll() is not None, StartBound) \
                or speechd.poll() is not None:
            raise RuntimeError('speech-dispatcher did not start')
        os.environ['SPEECHD_ADDRESS'] = 'unix_socket:' + socket
        # A client that finds no server must not start one of its own outside this desktop.
        os.environ['SPEECHD_CMD'] = '/bin/false'

    def StartOrca(self):
        """Orca, once the registry is there; returns when Orca says it has started."""
        self.WaitForRegistry()
        prefs = os.path.join(self.Runtime, 'orca-prefs')
        os.makedirs(prefs)
        orca = subprocess.Popen(['/usr/bin/python3', '-c', OrcaMain, self.OrcaLog, prefs],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                cwd=self.Runtime, start_new_session=True)
        self.Children.append(orca)
        if not WaitFor(lambda: 'ORCA: Starting registry' in self.Log() or
                       orca.poll() is not None, StartBound) or orca.poll() is not None:
            raise RuntimeError('Orca did not start: see ' + self.OrcaLog)
        self.Orca = orca

    def Log(self):
        try:
            with open(self.OrcaLog, encoding='utf-8', errors='replace') as f:
                return f.read()
        except FileNotFoundError:
            return ''

    def LogSize(self):
        try:
            return os.path.getsize(self.OrcaLog)
        except FileNotFoundError:
            return 0

    def LogSince(self, mark):
        with open(self.OrcaLog, 'rb') as f:
            f.seek(mark)
            return f.read().decode('utf-8', errors='replace')

    def SpokenSince(self, mark):
        """What Orca spoke since log position `mark`, utterance by utterance (the text alone,
        without the voice Orca logs after it)."""
        spoken = []
        for line in self.LogSince(mark).splitlines():
            found = re.search(r"SPEECH OUTPUT: '(.*)'(?: voice=\S+)?\s*(?:\[?\{.*)?$", line)
            if found:
                spoken.append(found.group(1))
        return spoken

    def StartProgram(self, program, scale=1.0):
        env = dict(os.environ)
        for name in ('QT_QPA_PLATFORM', 'WAYLAND_DISPLAY', 'QT_SCALE_FACTOR',
                     'QT_SCREEN_SCALE_FACTORS', 'QT_QPA_PLATFORMTHEME', 'QT_STYLE_OVERRIDE',
                     'QT_ACCESSIBILITY', 'PULSE_SERVER', 'JACK_DEFAULT_SERVER'):
            env.pop(name, None)
        if scale != 1:
            env['QT_SCALE_FACTOR'] = '%g' % scale
        env.update({'QT_QPA_PLATFORM': 'xcb', 'QT_LINUX_ACCESSIBILITY_ALWAYS_ON': '1',
                    'JACK_NO_START_SERVER': '1', 'LC_ALL': 'C.UTF-8'})
        self.Program = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                                        stderr=open(self.ProgramErr, 'w'))
        self.Children.append(self.Program)
        return self.Program

    def ProgramErrors(self):
        with open(self.ProgramErr, encoding='utf-8', errors='replace') as f:
            return f.read()

    def StopProgram(self):
        """SIGTERM to the program; its exit status."""
        self.Program.send_signal(signal.SIGTERM)
        try:
            self.Program.wait(EventBound)
        except subprocess.TimeoutExpired:
            self.Program.kill()
            self.Program.wait()
        return self.Program.returncode

    def Stop(self):
        for child in reversed(self.Children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        shutil.rmtree(self.Runtime, ignore_errors=True)


def Pump():
    """Hands this process's waiting AT-SPI events to their listeners."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


def FindProgram():
    """The program on the AT-SPI desktop (the application named LUMIGRID), or None."""
    import pyatspi
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == 'LUMIGRID':
            return app
    return None


def WaitForProgram(pump=None):
    """Waits until the program shows on the AT-SPI desktop; it, or RuntimeError when it never
    does."""
    app = WaitFor(FindProgram, StartBound, pump)
    if not app:
        raise RuntimeError('the program never showed in the AT-SPI tree')
    return app


def Press(node):
    """Does the node's press action, as a reader's user does; whether it was done."""
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ('Press', 'press'):
            return action.doAction(i)
    return False


def ShownDialog(app):
    """The dialog or file chooser that `app` shows now, or None; one that closes while it is
    looked at is gone."""
    import pyatspi
    from gi.repository import GLib
    for window in app:
        try:
            if window is not None and window.getRole() in (pyatspi.ROLE_DIALOG,
                                                           pyatspi.ROLE_FILE_CHOOSER):
                return window
        except GLib.GError:
            continue
    return None


def CancelButton(dialog):
    """Waits for the Cancel button of `dialog` (Qt's, named in Japanese or English); it or None."""
    import pyatspi
    return WaitFor(lambda: FindLive(dialog, lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and
                                    n.name.replace('&', '') in ('キャンセル', 'Cancel')))


def FocusWindow():
    """Gives the program's window the input focus, as a window manager would."""
    ids = WaitFor(lambda: subprocess.run(
        ['xdotool', 'search', '--onlyvisible', '--name', '^LUMIGRID$'],
        capture_output=True, text=True).stdout.split(), StartBound)
    if not ids:
        raise RuntimeError('the window never showed on the display')
    subprocess.run(['xdotool', 'windowfocus', '--sync', ids[0]], check=True)


class TChecks:
    """The checks of one run: called with a condition and what it means, each one printed when it
    fails (and, with `verbose`, when it holds); counted at the end."""

    def __init__(self, verbose=False):
        self.Verbose = verbose
        self.Failures = []

    def __call__(self, condition, what):
        if not condition:
            self.Failures.append(what)
        if self.Verbose or not condition:
            print(('ok: ' if condition else 'FAIL: ') + what,
                  file=sys.stdout if condition else sys.stderr, flush=True)
        return condition

    def ProgramEnds(self, desktop):
        """Ends the program with SIGTERM and checks that it exits with status 0; what it wrote to
        stderr is shown when it does not."""
        status = desktop.StopProgram()
        if not self(status == 0, 'the program ends with status 0 on SIGTERM: %r' % status):
            print(desktop.ProgramErrors(), file=sys.stderr)

    def ExitStatus(self):
        """Says how the run went; 0 when every check held, else 1."""
        if self.Failures:
            print('%d check(s) failed' % len(self.Failures), file=sys.stderr)
            return 1
        print('all checks hold')
        return 0
