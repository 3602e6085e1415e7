#!/usr/bin/python3
"""The tray on the hosts people run, each in a desktop of its own (private session bus, Xvfb,
openbox): trayer (XEmbed), xfce4-panel 4.18 with its Status Tray plugin and lxqt-panel with its
Status Notifier plugin (StatusNotifierItem). On each, as a user does it with the mouse: no host,
then minimise docks the icon, its tooltip and image follow the readings, the host's dying gives
the window back (and its return no icon), the host's activation restores the window, and Exit in
the menu opened from the icon ends the program; a second start brings the running monitor's
window out of the tray and leaves one monitor (second_start.py). D-Bus is used only to look.

    tests/e2e/test_tray_hosts.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import wait_until  # noqa: E402
from harness import (EXIT_BOUND, EXIT_ITEM, EXIT_SLACK, SEARCH, TRAY_MENU, UNIT, DesktopCase, connected,  # noqa: E402
                     keys_to_item, use_programs_of)
from desktop_wait import wait_for_desktop  # noqa: E402
from second_start import SecondStart  # noqa: E402
from tray_hosts import LxqtPanel, Trayer, XfcePanel, pixmaps_of  # noqa: E402
FOLLOW = 3.2  # a changed reading reaches every display within this (see test_e2e.py)
BACK = 4.0    # the icon back after the host returned: a failed change, then the add, a cycle apart


class TrayHostTest:
    """The whole story on one host, on a desktop of its own; a test class takes this and
    DesktopCase, and names the host."""

    HOST = None
    TRAY = None  # the host is the tray

    @classmethod
    def missing(cls):
        return [t for t in cls.HOST.tools if shutil.which(t) is None]

    @classmethod
    def set_up_desktop(cls):
        cls.host = cls.HOST(cls.desktop)
        cls.host.start()

    def setUp(self):
        super().setUp()
        self.start_monitor()
        self.sim = self.start_sim()

    def describe(self):
        return "%s\n%s log:\n%s" % (super().describe(), self.host.name, self.desktop.log_text(self.host.name)[-2000:])

    # --- what the user sees and does ----------------------------------------------------------

    def icon(self, timeout=3.0):
        # An XEmbed host docks the icon as the monitor asks, within the bound. A StatusNotifier
        # host draws the item the monitor registers: the registering is the monitor's part,
        # within the bound; the drawing is the panel's, and takes what it takes on a busy machine.
        if self.host.kind != "sni":
            icons = wait_until(lambda: self.host.icons(self.mon.pid), timeout)
        elif not wait_until(lambda: self.host.item_of(self.mon.pid), timeout, 0.1):
            self.fail_here("the monitor registered no item with %s's watcher within %.1f s" % (self.host.name, timeout))
        else:
            icons = wait_for_desktop("%s drew the icon" % self.host.name, lambda: self.host.icons(self.mon.pid), 0.1)
        if not icons:
            self.fail_here("no icon of the monitor in %s within %.1f s" % (self.host.name, timeout))
        x, y, w, h = icons[0]
        return x + w // 2, y + h // 2

    def to_tray(self):
        self.desktop.minimise(self.mon.window)
        centre = self.icon()
        if not wait_until(lambda: not self.desktop.is_shown(self.mon.window), 2):
            self.fail_here("the window is still shown with its icon in the tray")
        time.sleep(0.3)  # let the host settle its layout before the icon is clicked
        return centre

    def windows(self):
        return set(self.desktop.search("--onlyvisible", "--name", ".*"))

    def tooltip(self):
        """The tooltip's text as the host reads it (StatusNotifierItem)."""
        return self.host.item_property(self.mon.pid, "ToolTip")

    # --- the story ----------------------------------------------------------------------------

    def test_no_host_dock_follow_host_restart_activate_menu_exit(self):
        d, mon = self.desktop, self.mon
        mon.wait_text(connected(21, 45, 757), FOLLOW + 1)

        # No host at all: a minimise leaves the window shown, never lost.
        self.host.crash()
        d.minimise(mon.window)
        time.sleep(1.0)
        if not wait_until(lambda: d.is_shown(mon.window) and d.wm_state(mon.window) == "Normal", 3):
            self.fail_here("without a tray host the minimise lost the window")
        # The host comes: the icon refused then is added by a later cycle, the window stays.
        self.host.start()
        self.icon(BACK)
        self.assertTrue(d.is_shown(mon.window))

        # Minimise docks the icon; its tooltip and image follow the readings.
        centre = self.to_tray()
        self.check_tooltip_follows(centre)

        # The host dies with the window in its tray: the window comes back, shown and normal,
        # and the icon is dropped; the host's return brings no icon, and the next minimise
        # docks it again.
        self.host.crash()
        if not wait_until(lambda: d.is_shown(mon.window) and d.wm_state(mon.window) == "Normal", 3):
            self.fail_here("the window stayed lost with its tray gone (WM_STATE %s)" % d.wm_state(mon.window))
        self.host.start()
        if wait_until(lambda: self.host.icons(mon.pid), BACK):
            self.fail_here("the icon came back with the host while the window is shown")
        centre = self.to_tray()

        # The host's activation restores the window and takes the icon away.
        self.activate(centre)
        if not wait_until(lambda: d.is_shown(mon.window), 2):
            self.fail_here("the host's activation did not restore the window")
        if not wait_until(lambda: not self.host.icons(mon.pid), 2):
            self.fail_here("the icon stayed in %s after the restore" % self.host.name)
        self.assertEqual(d.wm_state(mon.window), "Normal")

        # The menu opens from the icon; its Exit ("Выход") ends the program.
        centre = self.to_tray()
        known = self.windows()
        self.open_menu(centre, known)
        if not wait_until(lambda: self.windows() - known, 2):
            self.fail_here("no menu opened from the icon")
        time.sleep(0.3)
        t0 = time.monotonic()
        d.key(*keys_to_item(TRAY_MENU, EXIT_ITEM))
        if mon.wait_exit(EXIT_BOUND + EXIT_SLACK) is None:
            self.fail_here("the monitor still runs %.1f s after Exit" % (time.monotonic() - t0))
        if mon.proc.returncode != 0:
            self.fail_here("the monitor ended with status %s after Exit" % mon.proc.returncode)
        self.assertFalse(wait_until(lambda: self.host.icons(mon.pid), 0.5), "the icon outlived the program")


class StatusNotifierStory(TrayHostTest):
    def open_menu(self, centre, known):
        self.desktop.click(*centre, button=3)  # the host shows the menu the icon exported

    def activate(self, centre):
        self.desktop.click(*centre)  # one click: the host's Activate

    def check_tooltip_follows(self, centre):
        want = "21oC  45%  757" + UNIT
        if not wait_until(lambda: want in self.tooltip(), 2):
            self.fail_here("the tooltip does not hold the status text: %s" % self.tooltip())
        image = self.host.item_property(self.mon.pid, "IconPixmap")
        if not pixmaps_of(image):
            self.fail_here("the item offers no icon image the host can draw: %s" % image[:300])
        self.sim.command("set temp -5")
        if not wait_until(lambda: "-5oC" in self.tooltip(), FOLLOW):
            self.fail_here("the tooltip did not follow the reading: %s" % self.tooltip())
        self.sim.command("unplug")
        if not wait_until(lambda: SEARCH in self.tooltip(), FOLLOW + 1.5):
            self.fail_here("the tooltip did not show the search: %s" % self.tooltip())
        if not wait_until(lambda: self.host.item_property(self.mon.pid, "IconPixmap") != image, 2):
            self.fail_here("the icon's image did not change with the state")
        self.sim.command("plug")


class XEmbedStory(TrayHostTest):
    def open_menu(self, centre, known):
        # The menu belongs to the right button's release, where the pointer is let go.
        d = self.desktop
        d.run(["xdotool", "mousemove", str(centre[0]), str(centre[1])])
        d.run(["xdotool", "mousedown", "3"])
        try:
            if wait_until(lambda: self.windows() - known, 0.6):
                self.fail_here("the menu opened on the right button's press")
        finally:
            d.run(["xdotool", "mouseup", "3"])

    def activate(self, centre):
        self.desktop.click(*centre)
        time.sleep(0.8)
        self.assertFalse(self.desktop.is_shown(self.mon.window), "a single click restored the window")
        self.desktop.click(*centre, repeat=2)

    def check_tooltip_follows(self, centre):
        # The tooltip is the monitor's own window here: resting the pointer on the icon shows it.
        known = set(self.desktop.visible_windows(self.mon.pid))
        self.desktop.run(["xdotool", "mousemove", str(centre[0]), str(centre[1])])
        if not wait_until(lambda: set(self.desktop.visible_windows(self.mon.pid)) - known, 3):
            self.fail_here("resting on the icon showed no tooltip")
        self.desktop.run(["xdotool", "mousemove", "500", "500"])


class Trayer(XEmbedStory, SecondStart, DesktopCase):
    HOST = Trayer


class Xfce(StatusNotifierStory, SecondStart, DesktopCase):
    HOST = XfcePanel


class Lxqt(StatusNotifierStory, SecondStart, DesktopCase):
    HOST = LxqtPanel


if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
