#!/usr/bin/python3
"""The monitor on GNOME Shell 43 and KDE Plasma 5.27 as their Wayland sessions run them: the
shell (mutter, kwin_wayland) is the compositor, and the monitor, offered an X display, runs on
its Xwayland. The same stories as on X11 (test_desktops.py) on the same trays, driven through
the compositors' own input paths (mutter's Remote Desktop API, KWin's fake-input protocol: xdotool
reaches only X clients there) and the screen read through their screenshot services. And on
GNOME, the monitor as a Wayland client of its own, in a session that offers it no X display.

    tests/e2e/test_wayland_desktops.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import test_desktops as x11  # noqa: E402
from desktop import wait_until  # noqa: E402
from gnome import GnomeWaylandAppIndicatorDesktop, GnomeWaylandDesktop  # noqa: E402
from harness import (DesktopCase, Monitor, Program, connected, keys_to_item, own_window_menu,  # noqa: E402
                     use_programs_of)
from pixels import changed_box  # noqa: E402
from plasma import PlasmaWaylandDesktop  # noqa: E402
from tray_hosts import GnomeShellTray  # noqa: E402


class MenuOnScreen:
    """A tray menu drawn by a Wayland client of the compositor (plasmashell's), which no X
    client sees: found as what changed on the screen above the icon in the bottom panel."""

    def open_menu(self, centre):
        d = self.desktop
        left = max(0, centre[0] - 300)
        area = (left, max(0, centre[1] - 400), min(600, d.SIZE[0] - left), min(400, centre[1]) - 20)
        before = d.grab(*area)
        d.click(*centre, button=3)
        if not wait_until(lambda: changed_box(before, d.grab(*area)), 3, 0.2):
            self.fail_here("no menu opened from the icon")
        time.sleep(0.3)


class NativeMonitor(Monitor):
    """The monitor in a Wayland session that offers it no X display: it runs as a Wayland client
    of its own, which no X client sees; its window is found on the screen."""

    def env(self):
        env = super().env()
        for name in ("DISPLAY", "XAUTHORITY"):
            env.pop(name, None)
        return env

    def start(self):
        self.program = Program([self.path], self.env(), self.cwd, self.stderr_path)
        self.proc = self.program.p
        return self


class GnomeWaylandNative(x11.DesktopTest, DesktopCase):
    """GNOME Shell on Wayland with the AppIndicator extension and the monitor a native Wayland
    client. xdg-shell has no minimised state, so the shell's own minimise (Super+H) hides the
    window without the monitor knowing: no icon, and the shell's Alt+Tab brings the window back.
    The monitor's own menu's Minimize docks the icon, and the icon's double-click restores."""

    DESKTOP = GnomeWaylandAppIndicatorDesktop
    WORK = (0, 32, 1024, 736)  # the screen below the top bar

    @classmethod
    def set_up_desktop(cls):
        cls.host = GnomeShellTray(cls.desktop)
        cls.host.start()

    def setUp(self):
        DesktopCase.setUp(self)
        self.blank = self.desktop.grab(*self.WORK)
        self.mon = NativeMonitor(self.MONITOR, self.desktop)
        self.mons.append(self.mon)
        self.mon.start()
        self.sim = self.start_sim()
        box = wait_until(lambda: changed_box(self.blank, self.desktop.grab(*self.WORK)), 10, 0.2)
        if not box:
            self.fail_here("no window of the monitor drawn within 10 s")
        time.sleep(0.5)  # the window mapped, its first frame may still come
        box = changed_box(self.blank, self.desktop.grab(*self.WORK))
        self.area = (self.WORK[0] + box[0], self.WORK[1] + box[1], box[2], box[3])

    def drawn(self):
        """Whether the window is on the screen where it first was."""
        x, y, w, h = self.area
        left = self.desktop.grab(x, y, w, h)
        blank = [row[x - self.WORK[0]:x - self.WORK[0] + w] for row in self.blank[y - self.WORK[1]:y - self.WORK[1] + h]]
        return changed_box(blank, left) is not None

    def centre(self):
        x, y, w, h = self.area
        return x + w // 2, y + h // 2

    def test_own_minimise_docks_the_shells_minimise_leaves_alt_tab(self):
        d, mon = self.desktop, self.mon
        mon.wait_text(connected(21, 45, 757), x11.FOLLOW + 1)
        # The monitor's own menu, from a right-click in the window, as it opens while the window
        # is shown (Restore greyed out, which the keys pass over).
        self.host.rebase()
        d.click(*self.centre(), button=3)
        time.sleep(0.7)
        items, greyed = own_window_menu(minimized=False)
        d.key(*keys_to_item(items, "Minimize", greyed))
        icons = wait_until(lambda: self.host.icons(mon.pid), x11.DOCK, 0.25)
        if not icons:
            self.fail_here("the menu's Minimize docked no icon (item: %s)" % bool(self.host.item_of(mon.pid)))
        if not wait_until(lambda: not self.drawn(), 2, 0.2):
            self.fail_here("the window stayed on the screen with its icon in the tray")
        time.sleep(0.3)
        x, y, w, h = icons[0]
        d.click(x + w // 2, y + h // 2, repeat=2)
        if not wait_until(self.drawn, 3, 0.2):
            self.fail_here("the icon's double-click did not bring the window back")
        if not wait_until(lambda: self.host.item_of(mon.pid) is None, 2):
            self.fail_here("the icon stayed after the window came back")

        # The shell's minimise: the window goes, and nothing tells the monitor.
        d.click(x=self.area[0] + self.area[2] // 2, y=self.area[1] + 14)  # its title bar: the focus
        time.sleep(0.3)
        d.key("super+h")
        if not wait_until(lambda: not self.drawn(), 3, 0.2):
            self.fail_here("Super+H left the window on the screen")
        time.sleep(1.0)
        self.assertIsNone(self.host.item_of(mon.pid), "the monitor saw the shell's minimise")
        d.key("alt+Tab")
        if not wait_until(self.drawn, 3, 0.2):
            self.fail_here("Alt+Tab did not bring the window back")
        mon.hold_text(connected(21, 45, 757), 0.5)


# The desktops: the X11 class that tells the story, the Wayland session it runs on, and what
# the session changes in how the test finds things.
TABLE = [("GnomeWaylandWithAppIndicator", x11.GnomeWithAppIndicator, GnomeWaylandAppIndicatorDesktop, ()),
         ("GnomeWaylandWithoutTray", x11.GnomeWithoutTray, GnomeWaylandDesktop, ()),
         ("PlasmaWayland", x11.Plasma, PlasmaWaylandDesktop, (MenuOnScreen,))]

globals().update((name, type(name, mixins + (story,), {"DESKTOP": session, "__module__": __name__}))
                 for name, story, session, mixins in TABLE)

if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
