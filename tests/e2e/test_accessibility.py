#!/usr/bin/python3
"""The monitor window as a screen reader reads it: through AT-SPI, on an accessibility bus that
the test starts in the desktop's private D-Bus session, with the real program on Xvfb against
nimbrel-sim. And the keys that reach the window's menu.

    tests/e2e/test_accessibility.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import importlib.util
import os
import sys
import time
import unittest

AT_SPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
SYSTEM_PYTHON = "/usr/bin/python3"

if importlib.util.find_spec("pyatspi") is None:
    # The bindings come with the system's Python; another interpreter first on PATH lacks them.
    if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and os.access(SYSTEM_PYTHON, os.X_OK):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
# Imported once the desktop's session bus is known: the client finds its bus when it starts.
pyatspi = GLib = None

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import wait_until  # noqa: E402
from harness import WINDOW_TITLE, DesktopCase, connected, use_programs_of  # noqa: E402
FOLLOW = 3.2  # a changed reading is rendered within this (see test_e2e.py)
NAME_CHANGED = "object:property-change:accessible-name"
TEXT_INSERTED = "object:text-changed:insert"
UNIT_SAID = "millimetres of mercury"


class AccessibilityTest(DesktopCase):
    TRAY = None

    @classmethod
    def missing(cls):
        if importlib.util.find_spec("pyatspi") is None or not os.access(AT_SPI_LAUNCHER, os.X_OK):
            return ["python3-pyatspi and at-spi2-core (scripts/setup.sh)"]
        return []

    @classmethod
    def set_up_desktop(cls):
        # The accessibility bus of this session: the launcher owns org.a11y.Bus on the session bus
        # and starts the accessibility bus and its registry; the desktop ends them with the session.
        cls.desktop.start_service("at-spi", [AT_SPI_LAUNCHER, "--launch-immediately"],
                                  ready=lambda: "org.a11y.Bus" in cls.desktop.bus_names())
        # The test is the screen reader: its AT-SPI client must find this session, not the caller's.
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = cls.desktop.bus_address
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        # Qt asks org.a11y.Status whether a reader runs; this says so for every program started.
        os.environ["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        global pyatspi, GLib
        import pyatspi
        from gi.repository import GLib

    def setUp(self):
        super().setUp()
        self.start_monitor()
        self.sim = self.start_sim()
        self.events = []
        self.listening = False

    def tearDown(self):
        if self.listening:
            pyatspi.Registry.deregisterEventListener(self._heard, NAME_CHANGED, TEXT_INSERTED)
        super().tearDown()

    # --- the accessibility tree ---------------------------------------------------------------

    def window(self):
        """The monitor's window as the accessibility bus shows it, or None."""
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None:
                continue
            try:
                if app.get_process_id() != self.mon.pid:
                    continue
                for window in app:
                    if window is not None and window.name == WINDOW_TITLE:
                        self.app_name = app.name
                        return window
            except Exception:  # an application going away while it is read
                continue
        return None

    @staticmethod
    def find(root, predicate):
        found = []
        stack = [root]
        while stack:
            obj = stack.pop()
            if obj is None:
                continue
            if predicate(obj):
                found.append(obj)
            stack.extend(obj[i] for i in range(obj.childCount))
        return found

    def parts(self):
        """(readings panel, [pane texts]) of the window."""
        window = wait_until(self.window, 10, 0.2)
        if window is None:
            self.fail("the window is not on the accessibility bus within 10 s\n" + self.describe())
        panels = self.find(window, lambda o: o.name == "Readings")
        bars = self.find(window, lambda o: o.getRole() == pyatspi.ROLE_STATUS_BAR)
        self.assertEqual(len(panels), 1, "one object reads the readings")
        self.assertEqual(len(bars), 1, "one status bar")
        return panels[0], [bars[0][i].name for i in range(bars[0].childCount)]

    def listen(self):
        pyatspi.Registry.registerEventListener(self._heard, NAME_CHANGED, TEXT_INSERTED)
        self.listening = True

    def _heard(self, event):
        # A pane tells its new name; the readings, a line of text, the text inserted. The
        # announcement of a change is what a screen reader says of it (test_screen_reader.py).
        if event.source is not None and event.source.getRole() == pyatspi.ROLE_NOTIFICATION:
            return
        said = event.any_data if event.type.startswith(TEXT_INSERTED) else event.source.name if event.source else None
        self.events.append((time.monotonic(), said))

    @staticmethod
    def line(panel):
        text = panel.queryText()
        return text.getText(0, text.characterCount)

    def pump(self, seconds, until=None):
        """Serves the bus's events for up to seconds (until until() holds)."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while context.pending():
                context.iteration(False)
            if until is not None and until():
                return True
            time.sleep(0.02)
        return False

    # --- tests --------------------------------------------------------------------------------

    def test_readings_and_panes_are_read_and_changes_announced_once(self):
        self.mon.wait_text(connected(21, 45, 757), 6)
        panel, panes = wait_until(lambda: (lambda p: p if "Nimbrel Connected" in p[1] else None)(self.parts()), 5)
        self.assertEqual(self.line(panel),
                         "Temperature +21 degrees Celsius, Humidity 45 %, Pressure 757 " + UNIT_SAID)
        self.assertEqual(panel.getRole(), pyatspi.ROLE_TEXT)
        self.assertTrue(panel.getState().contains(pyatspi.STATE_READ_ONLY))
        self.assertEqual(wait_until(self.window, 1).getRole(), pyatspi.ROLE_FRAME,
                         "a frame: screen readers look for the status bar of a frame")
        self.assertEqual(panes, ["0", "0", "0", "0", "0", "Nimbrel Connected"])
        self.assertEqual(self.app_name, "Nimbrel Monitor", "the program's name as a reader says it")
        self.assertTrue(panel.getState().contains(pyatspi.STATE_FOCUSABLE), "the readings take the focus")
        self.assertTrue(panel.getState().contains(pyatspi.STATE_FOCUSED), "the window opens on the readings")

        self.listen()
        self.pump(1.0)  # the listener is known to the program before the quiet time counts
        self.events.clear()
        self.pump(3.0)
        self.assertEqual(self.events, [], "nothing changed, yet the bus was told")

        self.sim.command("set temp -5")
        self.assertTrue(self.pump(FOLLOW + 1, lambda: self.events),
                        "no event within %.1f s of set temp -5\n%s" % (FOLLOW + 1, self.describe()))
        self.pump(0.5)
        self.assertEqual([name for _, name in self.events],
                         ["Temperature -5 degrees Celsius, Humidity 45 %, Pressure 757 " + UNIT_SAID],
                         "one change, told once")
        self.assertIn("-5", self.line(panel))

        # A pane announces its own change, read without its centring.
        self.events.clear()
        self.sim.command("set pane 3 -7")
        self.assertTrue(self.pump(FOLLOW + 1, lambda: self.events), "no event for the pane\n" + self.describe())
        self.pump(0.5)
        self.assertEqual([name for _, name in self.events], ["-7"])
        self.assertEqual(self.parts()[1][3], "-7")

        # Unplugged: the placeholders and the search state are read, and announced.
        self.events.clear()
        self.sim.command("unplug")
        self.pump(6, lambda: any(name == "USB Nimbrel Search" for _, name in self.events))
        panel, panes = self.parts()
        self.assertEqual(self.line(panel), "Temperature no reading, Humidity no reading, Pressure no reading")
        self.assertEqual(panes, ["no reading"] * 5 + ["USB Nimbrel Search"])
        self.assertIn("USB Nimbrel Search", [name for _, name in self.events])

    def test_menu_key_and_shift_f10_open_the_windows_menu(self):
        self.desktop.activate(self.mon.window)
        before = set(self.desktop.visible_windows(self.mon.pid))
        for keys in (["Menu"], ["shift+F10"]):
            self.desktop.key(*keys)
            menus = wait_until(lambda: [w for w in self.desktop.visible_windows(self.mon.pid) if w not in before], 3)
            self.assertTrue(menus, "%s opened no menu\n%s" % (keys, self.describe()))
            self.desktop.key("Escape")
            self.assertTrue(wait_until(lambda: set(self.desktop.visible_windows(self.mon.pid)) <= before, 3),
                            "Escape did not close the menu of %s" % keys)
            self.assertTrue(self.mon.running(), "Escape in the menu closes the menu, not the monitor")
        # With no menu open, Escape keeps its meaning: the monitor ends.
        self.desktop.key("Escape")
        self.assertIsNotNone(self.mon.wait_exit(3), "Escape did not end the monitor")


if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
