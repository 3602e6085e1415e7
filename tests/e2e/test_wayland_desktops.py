#!/usr/bin/python3
"""The monitor on GNOME Shell 43 and KDE Plasma 5.27 as their Wayland sessions run them: the
shell (mutter, kwin_wayland) is the compositor, and the monitor, offered an X display, runs on
its Xwayland. The same stories as on X11 (test_desktops.py) on the same trays, driven through
the compositors' own input paths (mutter's Remote Desktop API, KWin's fake-input protocol: xdotool
reaches only X clients there) and the screen read through their screenshot services.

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
from harness import use_programs_of  # noqa: E402
from pixels import changed_box  # noqa: E402
from plasma import PlasmaWaylandDesktop  # noqa: E402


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


# The desktops: the X11 class that tells the story, the Wayland session it runs on, and what
# the session changes in how the test finds things.
TABLE = [("GnomeWaylandWithAppIndicator", x11.GnomeWithAppIndicator, GnomeWaylandAppIndicatorDesktop, ()),
         ("GnomeWaylandWithoutTray", x11.GnomeWithoutTray, GnomeWaylandDesktop, ()),
         ("PlasmaWayland", x11.Plasma, PlasmaWaylandDesktop, (MenuOnScreen,))]

globals().update((name, type(name, mixins + (story,), {"DESKTOP": session, "__module__": __name__}))
                 for name, story, session, mixins in TABLE)

if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
