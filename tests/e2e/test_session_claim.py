#!/usr/bin/python3
"""The one-monitor claim of a session, where it is hard: a holder of the name that does not
answer (a stopped monitor), and the session bus killed and started again at the same address
under a running monitor; and a second start's launch (its startup notification id) passed on to
the running monitor, which uses it as it brings its window forward. On openbox with trayer, a
private session bus and Xvfb.

    tests/e2e/test_session_claim.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import ctypes
import ctypes.util
import os
import select
import shutil
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import wait_until  # noqa: E402
from harness import EXIT_BOUND, EXIT_SLACK, DesktopCase, Program, tail, use_programs_of  # noqa: E402
from second_start import monitors_in, start_again  # noqa: E402
from tray_hosts import LxqtPanel  # noqa: E402

NAME = "org.nimbrel.Monitor"
HOLDER_BOUND = 1.5  # how long a later start waits for the holder's answer
CLAIM_AGAIN = 2.0   # the running monitor holds its name again this long after the bus is back


class StartupMessages:
    """The startup notification messages sent to the root window (_NET_STARTUP_INFO_BEGIN and
    _NET_STARTUP_INFO pieces of 20 bytes, property-change mask), read through libX11 as a
    launcher reads them: a list of (sender window, text)."""

    def __init__(self, display):
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._x = x
        self._dpy = x.XOpenDisplay(display.encode())
        assert self._dpy, "cannot open display " + display
        self._begin = x.XInternAtom(self._dpy, b"_NET_STARTUP_INFO_BEGIN", 0)
        self._more = x.XInternAtom(self._dpy, b"_NET_STARTUP_INFO", 0)
        x.XSelectInput(self._dpy, x.XDefaultRootWindow(self._dpy), 1 << 22)  # PropertyChangeMask
        x.XFlush(self._dpy)
        self._pending = {}
        self.messages = []

    def read(self, timeout):
        """Reads what arrives within timeout; the messages whole so far."""
        end = time.monotonic() + timeout
        event = ctypes.create_string_buffer(192)  # an XEvent
        while True:
            while self._x.XPending(self._dpy):
                self._x.XNextEvent(self._dpy, event)
                raw = event.raw
                # XClientMessageEvent on LP64: type, serial, send_event, display, window at 32,
                # message_type at 40, format at 48, data at 56.
                if int.from_bytes(raw[0:4], "little") != 33:  # ClientMessage
                    continue
                window = int.from_bytes(raw[32:40], "little")
                kind = int.from_bytes(raw[40:48], "little")
                if kind not in (self._begin, self._more):
                    continue
                if kind == self._begin:
                    self._pending[window] = b""
                text = self._pending.get(window, b"") + raw[56:76]
                if b"\0" in text:
                    self.messages.append((window, text.split(b"\0")[0].decode(errors="replace")))
                    self._pending.pop(window, None)
                else:
                    self._pending[window] = text
            left = end - time.monotonic()
            if left <= 0:
                return self.messages
            select.select([self._x.XConnectionNumber(self._dpy)], [], [], min(left, 0.05))

    def close(self):
        self._x.XCloseDisplay(self._dpy)


class SessionClaimTest(DesktopCase):
    def name_owner(self):
        """The unique name that owns NAME on the session bus now, or None."""
        reply = self.desktop.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.GetNameOwner", "string:" + NAME, check=False)
        for line in reply.splitlines():
            line = line.strip()
            if line.startswith("string "):
                return line.split('"')[1]
        return None

    def second_start(self, name, bound, env=None):
        """Starts the program again in the monitor's session, with env added to its environment;
        (status, its output, seconds)."""
        if env:
            second = Program([self.mon.path], dict(self.mon.env(), **env), self.mon.cwd,
                             os.path.join(self.mon.base, name + ".log"))
        else:
            second = start_again(self.mon, name)
        try:
            t_end = second.wait_exit(bound)
            if t_end is None:
                self.fail_here("the second start still runs %.1f s after it began\nits output: %s"
                               % (time.monotonic() - second.t_exec, tail(second.log, 2000)))
            with open(second.log, errors="replace") as f:
                output = f.read()
            return second.p.returncode, output, t_end - second.t_exec
        finally:
            second.kill()

    def test_a_holder_that_does_not_answer_fails_the_start_and_says_so(self):
        mon = self.start_monitor()
        self.assertTrue(wait_until(lambda: self.name_owner() is not None, 5), "the monitor never held " + NAME)
        os.kill(mon.pid, signal.SIGSTOP)
        try:
            status, output, elapsed = self.second_start("second", HOLDER_BOUND + EXIT_BOUND + EXIT_SLACK)
        finally:
            os.kill(mon.pid, signal.SIGCONT)
        print("\n  a start beside a stopped monitor ended after %.2f s, status %d" % (elapsed, status))
        self.assertNotEqual(status, 0, "a start that did not reach the running monitor reported success")
        lines = [line for line in output.splitlines() if line.strip()]
        self.assertEqual(len(lines), 1, "not one line on stderr:\n" + output)
        self.assertIn("could not be reached", lines[0])
        self.assertEqual(monitors_in(self.desktop), [mon.pid], "a second monitor runs")
        # Woken again, the running monitor answers the next start as before.
        status, output, _ = self.second_start("third", EXIT_BOUND + EXIT_SLACK)
        self.assertEqual(status, 0, output)

    def test_the_claim_outlives_a_restart_of_the_session_bus(self):
        mon = self.start_monitor()
        self.assertTrue(wait_until(lambda: self.name_owner() is not None, 5), "the monitor never held " + NAME)
        bus = self.desktop.bus
        bus.kill()
        bus.wait()
        # While the bus is away, the running monitor holds the lock that starts without a bus
        # take: a start then finds it rather than running a second monitor.
        lock = os.path.join(mon.runtime_dir, NAME + ".lock")
        if not wait_until(lambda: lock in mon.fds().values(), 2):
            self.fail_here("the monitor took no lock when its bus went away")
        status, output, _ = self.second_start("busless", HOLDER_BOUND + EXIT_BOUND + EXIT_SLACK)
        self.assertNotEqual(status, 0, "a start that did not reach the running monitor reported success")
        self.assertIn("could not be reached", output)
        self.assertEqual(monitors_in(self.desktop), [mon.pid], "a second monitor runs")

        self.desktop._start_bus()  # the same address: a path in the desktop's work folder
        t_bus = time.monotonic()
        held = wait_until(lambda: self.name_owner() is not None, CLAIM_AGAIN + 3)
        claimed = time.monotonic() - t_bus
        print("\n  %s %s %.2f s after the bus came back" % (NAME, "held again" if held else "not held", claimed))
        self.assertTrue(held, "the running monitor did not hold %s again\n%s" % (NAME, self.describe()))
        self.assertLess(claimed, CLAIM_AGAIN + EXIT_SLACK)
        self.assertTrue(mon.running(), "the monitor ended with its bus")
        self.assertNotIn(lock, mon.fds().values(), "the lock was kept with the bus back")

        # In the tray, then a later start: it reaches the running monitor, which comes back.
        self.desktop.minimise(mon.window)
        if not wait_until(lambda: not self.desktop.is_shown(mon.window), 5):
            self.fail_here("the window did not go to the tray")
        status, output, _ = self.second_start("second", EXIT_BOUND + EXIT_SLACK)
        self.assertEqual(status, 0, "the second start failed:\n" + output)
        if not wait_until(lambda: self.desktop.is_shown(mon.window) and self.desktop.wm_state(mon.window) == "Normal", 2):
            self.fail_here("the second start did not bring the window out of the tray")
        self.assertEqual(monitors_in(self.desktop), [mon.pid], "more than one monitor in the session")
        windows = self.desktop.search("--name", "^NIMBREL_USB_RS485$")
        self.assertEqual(len(windows), 1, "not one monitor window: %s" % windows)

    def test_a_second_start_passes_on_its_launchers_startup_id(self):
        """The launcher's startup id of a second start reaches the running monitor, which puts
        it on its window as _NET_STARTUP_ID and ends the launch's feedback with the startup
        notification's "remove" message, from the window it brought forward."""
        d = self.desktop
        mon = self.start_monitor()
        listener = StartupMessages(d.display)
        try:
            d.minimise(mon.window)
            if not wait_until(lambda: not d.is_shown(mon.window), 5):
                self.fail_here("the window did not go to the tray")
            cases = [
                ("from the tray, with a startup id", {"DESKTOP_STARTUP_ID": "nimbrel-e2e-%d_TIME4242" % os.getpid()}),
                # Shown already, and a launcher that gave only a token (KDE's on X11 give both).
                ("shown, with a token only", {"XDG_ACTIVATION_TOKEN": "nimbrel e2e \"token\" %d" % os.getpid()}),
            ]
            for what, env in cases:
                launch = next(iter(env.values()))
                status, output, _ = self.second_start("second", EXIT_BOUND + EXIT_SLACK, env)
                self.assertEqual(status, 0, "%s: the second start failed:\n%s" % (what, output))
                if not wait_until(lambda: d.is_shown(mon.window) and d.wm_state(mon.window) == "Normal", 2):
                    self.fail_here("%s: the window did not come forward" % what)
                escaped = "".join("\\" + ch if ch in ' "\\' else ch for ch in launch)
                removed = wait_until(lambda: [m for m in listener.read(0.1) if m[1] == "remove: ID=" + escaped], 3)
                print("\n  %s: %s" % (what, listener.messages))
                self.assertTrue(removed, "%s: no remove message for %r on the root window: %s"
                                % (what, launch, listener.messages))
                self.assertEqual(removed[0][0], mon.window, "%s: the remove message came from another window" % what)
                self.assertIn('"%s"' % launch.replace('"', '\\"'), d.prop(mon.window, "_NET_STARTUP_ID"), what)
        finally:
            listener.close()


class BusLossOnAStatusNotifierTray(DesktopCase):
    """On a StatusNotifierItem tray (lxqt-panel) the icon is an object on the session bus: when
    the bus ends under the window in the tray, no host can show that icon any more, and the
    window comes back rather than being left behind an icon that is nowhere. With a new bus at
    the same address and the panel started again on it, the window goes to that tray again and
    its icon brings it back."""

    TRAY = None

    @classmethod
    def missing(cls):
        return [t for t in LxqtPanel.tools if shutil.which(t) is None]

    @classmethod
    def set_up_desktop(cls):
        cls.host = LxqtPanel(cls.desktop)
        cls.host.start()

    def test_the_window_comes_back_when_the_bus_ends_under_it(self):
        d, mon = self.desktop, self.start_monitor()
        d.minimise(mon.window)
        if not wait_until(lambda: not d.is_shown(mon.window) and self.host.item_of(mon.pid), 5):
            self.fail_here("the window did not go to lxqt-panel's tray")
        d.bus.kill()
        d.bus.wait()
        t_gone = time.monotonic()
        back = wait_until(lambda: d.is_shown(mon.window) and d.wm_state(mon.window) == "Normal", 5)
        print("\n  the window %s %.2f s after the bus ended" % ("back" if back else "still in the tray",
                                                                time.monotonic() - t_gone))
        if not back:
            self.fail_here("the window stayed in a tray whose bus has gone")
        self.assertTrue(mon.running())

        d._start_bus()  # the same address: a path in the desktop's work folder
        self.host.start()  # the panel of the new bus (the old one's ended, or was ended)
        t_panel = time.monotonic()
        # The monitor learns of the new tray from the bus (the watcher's and the host's names
        # coming); until then a minimise leaves the window shown, as with no tray at all.
        def to_tray():
            d.minimise(mon.window)
            return wait_until(lambda: not d.is_shown(mon.window), 0.5)
        docked = wait_until(to_tray, 10, 0.2)
        print("  the window in the new bus's tray %.2f s after its panel was up" % (time.monotonic() - t_panel))
        item = wait_until(lambda: self.host.item_of(mon.pid), 5)
        if not docked or not item:
            self.fail_here("the window did not go to the tray of the new bus (item %s)\n%s"
                           % (item, d.log_text(self.host.name)[-2000:]))
        d.bus_call(item[0], item[1], "org.kde.StatusNotifierItem.Activate", "int32:0", "int32:0")
        if not wait_until(lambda: d.is_shown(mon.window) and d.wm_state(mon.window) == "Normal", 3):
            self.fail_here("the icon on the new bus did not bring the window back")


if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
