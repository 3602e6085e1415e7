#!/usr/bin/python3
"""The monitor on the two desktops most people run, each as its session runs it on Xvfb: GNOME
Shell 43 on X11 with the AppIndicator extension and without it, and KDE Plasma 5.27 (kwin_x11,
kded5, plasmashell). Driven as a user drives it, with the desktop's own keys and the tray's own
gestures: the window manager's minimise key sends the window to the tray (or, with no tray,
leaves it where the user can reach it), the host's gesture brings it back, Exit in the tray's
menu ends the program, a tray that goes away while the window waits in it gives the window
back, and a second start brings the running monitor forward and leaves one monitor and one icon
(second_start.py). D-Bus and X properties are only looked at.

    tests/e2e/test_desktops.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import wait_until  # noqa: E402
from desktop_wait import wait_for_desktop  # noqa: E402
from gnome import GnomeAppIndicatorDesktop, GnomeDesktop  # noqa: E402
from harness import (EXIT_BOUND, EXIT_ITEM, EXIT_SLACK, TRAY_MENU, DesktopCase, connected, keys_to_item,  # noqa: E402
                     use_programs_of)
from pixels import changed_box  # noqa: E402
from plasma import PlasmaDesktop  # noqa: E402
from second_start import SecondStart  # noqa: E402
from tray_hosts import WATCHER, GnomeShellTray, PlasmaTray  # noqa: E402

FOLLOW = 3.2  # a reading reaches every display within this (see test_e2e.py)
DOCK = 5.0    # from the minimise key to the monitor's item on the bus (the machine may be busy)


class StateSpy:
    """Every WM_STATE the window goes through, as the window manager sets it (xprop -spy), so
    that a minimise the program undoes at once is still seen."""

    def __init__(self, desktop, wid):
        self.p = subprocess.Popen(["xprop", "-spy", "-id", str(wid), "WM_STATE"], env=desktop.env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def states(self):
        self.p.kill()
        out = self.p.communicate()[0].decode(errors="replace")
        return re.findall(r"window state: (\w+)", out)


class DesktopTest:
    """What every desktop owes its user, on the class's DESKTOP: the window is a normal
    top-level window its window manager offers to minimise, with the template's title, place
    and fixed size."""

    MINIMISE_KEY = None  # the window manager's own key

    def setUp(self):
        super().setUp()
        self.start_monitor()
        self.sim = self.start_sim()

    def minimise_by_key(self):
        d = self.desktop
        d.activate(self.mon.window)
        if not wait_for_desktop("%s gave the window the focus" % d.NAME, lambda: self.active() == self.mon.window):
            self.fail_here("the window did not take the focus")
        d.key(self.MINIMISE_KEY)

    def active(self):
        m = re.search(r"window id # (0x[0-9a-f]+)", self.desktop.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"]))
        return int(m.group(1), 16) if m else None

    def check_normal_window(self):
        d, w = self.desktop, self.mon.window
        types = re.findall(r"_NET_WM_WINDOW_TYPE_\w+", d.prop(w, "_NET_WM_WINDOW_TYPE"))
        self.assertEqual(types[:1], ["_NET_WM_WINDOW_TYPE_NORMAL"], "the window manager reads the first type")
        self.assertNotIn("window id", d.prop(w, "WM_TRANSIENT_FOR"), "a transient window is no window of its own")
        if not wait_for_desktop("%s offered to minimise" % d.NAME,
                                lambda: "_NET_WM_ACTION_MINIMIZE" in d.prop(w, "_NET_WM_ALLOWED_ACTIONS")):
            self.fail_here("%s does not offer to minimise the window: %s"
                           % (d.NAME, d.prop(w, "_NET_WM_ALLOWED_ACTIONS")))
        self.assertNotIn("_NET_WM_ACTION_MAXIMIZE", d.prop(w, "_NET_WM_ALLOWED_ACTIONS"))
        hints = d.run(["xprop", "-id", str(w), "WM_NORMAL_HINTS"])
        lo, hi = (re.search(kind + r" size: (\d+) by (\d+)", hints) for kind in ("minimum", "maximum"))
        self.assertTrue(lo and hi and lo.groups() == hi.groups(), "the size is not fixed: " + hints)


class TrayDesktopTest(DesktopTest):
    """The whole story on a desktop with a StatusNotifierItem tray; the class names its host."""

    HOST = None

    @classmethod
    def set_up_desktop(cls):
        cls.host = cls.HOST(cls.desktop)
        cls.host.start()

    def setUp(self):
        # The test before may have taken the tray away.
        if not self.host.up():
            self.host.start()
        super().setUp()

    def describe(self):
        return "%s\n%s log:\n%s" % (super().describe(), self.desktop.NAME,
                                    self.desktop.log_text(self.host.name)[-2000:])

    def icon(self, timeout=DOCK):
        # The monitor's part, within its bound: its item on the bus. The shell's part, drawing
        # it, takes what it takes (GNOME Shell on software GL, on a busy machine). The icon is
        # taken once the panel has settled: Plasma's tray animates a new icon in, and redraws
        # its neighbours meanwhile.
        if not wait_until(self.offered, timeout, 0.1):
            self.fail_here("the monitor offered no icon within %.1f s (window shown: %s)"
                           % (timeout, self.desktop.is_shown(self.mon.window)))
        last = [None]
        seen = []

        def settled():
            now = self.host.icons(self.mon.pid)
            seen.append(now)
            same = bool(now) and now == last[0]
            last[0] = now
            return now if same else None

        icons = wait_for_desktop("%s drew the icon" % self.desktop.NAME, settled, 0.25)
        if not icons:
            self.fail_here("%s never drew the monitor's icon (window shown: %s, item: %s; seen %s)"
                           % (self.desktop.NAME, self.desktop.is_shown(self.mon.window), self.offered(), seen[-5:]))
        x, y, w, h = icons[0]
        return x + w // 2, y + h // 2

    def to_tray(self):
        # The pointer off the panel first: a button under it is drawn lit.
        self.desktop.move_pointer(500, 500)
        time.sleep(0.3)
        # The panel is taken as empty again only once the last icon is gone from it: the shell
        # may go on drawing an icon whose item has gone (GNOME Shell after a second start), and
        # an empty panel taken with it would hide the next icon, drawn in the same place. If it
        # stays, the empty panel of before serves.
        if self.host.empty is None or wait_for_desktop(
                "%s cleared the panel" % self.desktop.NAME,
                lambda: not self.host.icons(self.mon.pid, drawn_only=True), 0.1, patience=10):
            self.host.rebase()
        t0 = time.monotonic()
        self.minimise_by_key()
        centre = self.icon()
        docked = time.monotonic() - t0
        if not wait_until(lambda: not self.desktop.is_shown(self.mon.window), 2):
            self.fail_here("the window is still shown with its icon in the tray")
        sys.stderr.write("[%s: %s to the icon in %.2f s] " % (self.desktop.NAME, self.MINIMISE_KEY, docked))
        time.sleep(0.3)  # the host settles its layout before the icon is clicked
        return centre

    def offered(self):
        """Whether the monitor offers an icon: its StatusNotifierItem answers on the bus. (The
        watcher may go on listing an item whose object is gone while its connection stays.)"""
        return bool(self.host.item_property(self.mon.pid, "Status"))

    def check_back(self, why):
        d, mon = self.desktop, self.mon
        if not wait_until(lambda: d.is_shown(mon.window) and d.wm_state(mon.window) == "Normal", 3):
            self.fail_here("%s: the window did not come back (map state %s, WM_STATE %s)"
                           % (why, d.map_state(mon.window), d.wm_state(mon.window)))
        if not wait_until(lambda: not self.offered(), 2):
            self.fail_here("%s: the monitor still offers an icon" % why)
        if self.host.up() and not wait_for_desktop("%s took the icon away" % d.NAME,
                                                   lambda: not self.host.icons(mon.pid, drawn_only=True)):
            self.fail_here("%s: the icon stayed in the panel" % why)

    def test_minimise_key_docks_the_gesture_restores_exit_ends(self):
        d, mon = self.desktop, self.mon
        mon.wait_text(connected(21, 45, 757), FOLLOW + 1)

        centre = self.to_tray()
        self.restore(centre)
        self.check_back("the host's restore gesture")
        self.check_normal_window()

        centre = self.to_tray()
        self.open_menu(centre)
        t0 = self.choose_exit()
        if mon.wait_exit(EXIT_BOUND + EXIT_SLACK) is None:
            self.fail_here("the monitor still runs %.1f s after Exit" % (time.monotonic() - t0))
        self.assertEqual(mon.proc.returncode, 0)

    def test_the_tray_leaving_gives_the_window_back(self):
        d = self.desktop
        self.mon.wait_text(connected(21, 45, 757), FOLLOW + 1)
        for leave, come_back, why in self.LEAVINGS:
            with self.subTest(why):
                self.to_tray()
                leave(self)
                self.check_back(why)
                # The tray back, the icon is not: the window stays, and the next minimise asks
                # the tray again.
                come_back(self)
                time.sleep(1.5)
                if self.offered() or not d.is_shown(self.mon.window):
                    self.fail_here("%s: the tray's return brought the icon back (window shown: %s, icon: %s)"
                                   % (why, d.is_shown(self.mon.window), self.offered()))
                self.to_tray()
                self.restore(self.icon())
                self.check_back(why + ", then docked and restored")


    def choose_exit(self):
        """Exit ("Выход") chosen from the keyboard; the moment."""
        t0 = time.monotonic()
        self.desktop.key(*keys_to_item(TRAY_MENU, EXIT_ITEM))
        return t0


class GnomeWithAppIndicator(TrayDesktopTest, SecondStart, DesktopCase):
    DESKTOP = GnomeAppIndicatorDesktop
    HOST = GnomeShellTray
    MINIMISE_KEY = "super+h"
    LEAVINGS = [(lambda self: self.host.leave(), lambda self: self.host.start(), "the extension disabled")]

    def restore(self, centre):
        self.desktop.click(*centre, repeat=2)  # the extension's Activate is the double-click

    def open_menu(self, centre):
        # One click opens the menu the icon exported; the shell draws it in its own window, so it
        # is found as what changed on the screen below the icon.
        area = (centre[0] - 300, centre[1] + 8, 300 + 60, 300)
        area = (max(0, area[0]), area[1], min(area[2], 1024 - max(0, area[0])), area[3])
        before = self.desktop.grab(*area)
        self.desktop.click(*centre)
        box = wait_for_desktop("the shell drew the menu", lambda: changed_box(before, self.desktop.grab(*area)), 0.1)
        if not box:
            self.fail_here("no menu opened from the icon")
        time.sleep(0.5)  # its opening animation
        box = changed_box(before, self.desktop.grab(*area))
        self.menu_box = (area[0] + box[0], area[1] + box[1], box[2], box[3])

    def choose_exit(self):
        # The shell's menu takes no keys from a click's opening, and its rows are the shell's: Exit
        # is clicked where the last item is, a row's height above the menu's bottom edge.
        if [item for item in TRAY_MENU if item is not None][-1] != EXIT_ITEM:
            self.fail("Exit is no longer the tray menu's last item: say where it is in the shell's menu")
        x, y, w, h = self.menu_box
        self.desktop.move_pointer(x + w // 2, y + h - 24)
        time.sleep(0.3)
        t0 = time.monotonic()
        self.desktop.press(1)
        return t0


class Plasma(TrayDesktopTest, SecondStart, DesktopCase):
    DESKTOP = PlasmaDesktop
    HOST = PlasmaTray
    MINIMISE_KEY = "super+Next"  # KWin's "Minimize Window"
    LEAVINGS = [(lambda self: self.host.leave(), lambda self: self.host.start(),
                 "plasmashell ended, kded5's watcher left behind"),
                (lambda self: self.desktop.stop_service("kded5", signal.SIGKILL),
                 lambda self: self.kded_back(), "kded5 (the watcher) ended")]

    def kded_back(self):
        self.desktop.start_kded()
        # plasmashell registers its host again with the new watcher.
        registered = lambda: "true" in self.desktop.bus_property(  # noqa: E731
            WATCHER, "/StatusNotifierWatcher", WATCHER, "IsStatusNotifierHostRegistered")
        if not wait_for_desktop("plasmashell registered with the new watcher", registered, 0.2):
            self.fail_here("plasmashell did not come back to kded5's new watcher")

    def restore(self, centre):
        self.desktop.click(*centre)  # plasmashell's Activate is one click

    def open_menu(self, centre):
        known = set(self.desktop.search("--onlyvisible", "--name", ".*"))
        self.desktop.click(*centre, button=3)
        if not wait_for_desktop("plasmashell showed the menu",
                                lambda: set(self.desktop.search("--onlyvisible", "--name", ".*")) - known, 0.1):
            self.fail_here("no menu opened from the icon")
        time.sleep(0.3)


class GnomeWithoutTray(DesktopTest, DesktopCase):
    """GNOME as it comes has no tray at all: Super+H must still minimise the window (it used to
    be a dialog-type window, which Mutter will not minimise), and the monitor, finding no tray,
    gives it back at once rather than leave it where only the overview finds it."""

    DESKTOP = GnomeDesktop
    MINIMISE_KEY = "super+h"

    def test_minimise_key_minimises_and_the_window_stays_reachable(self):
        d, mon = self.desktop, self.mon
        mon.wait_text(connected(21, 45, 757), FOLLOW + 1)
        spy = StateSpy(d, mon.window)
        time.sleep(0.3)
        self.minimise_by_key()
        time.sleep(1.5)
        states = spy.states()
        self.assertIn("Iconic", states, "Super+H did not minimise the window")
        if not wait_until(lambda: d.is_shown(mon.window) and d.wm_state(mon.window) == "Normal", 3):
            self.fail_here("with no tray the minimise lost the window (WM_STATE %s)" % d.wm_state(mon.window))
        self.check_normal_window()


if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
