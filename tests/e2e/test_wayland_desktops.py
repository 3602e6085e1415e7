#!/usr/bin/python3
"""The monitor on GNOME Shell 43 as its Wayland session runs it: the shell is the compositor, and
the monitor, offered an X display, runs on Xwayland. The same story as on X11
(test_desktops.py), with the AppIndicator extension's tray and without a tray, but driven
through the compositor's own input path (mutter's Remote Desktop API, as remote-desktop tools
drive it: xdotool reaches only X clients there) and the screen read through the shell's
screenshot service.

    tests/e2e/test_wayland_desktops.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import test_desktops as x11  # noqa: E402
from gnome import GnomeWaylandAppIndicatorDesktop, GnomeWaylandDesktop  # noqa: E402
from harness import use_programs_of  # noqa: E402

# The desktops, each as the X11 class that tells its story and the Wayland session it runs on.
TABLE = [("GnomeWaylandWithAppIndicator", x11.GnomeWithAppIndicator, GnomeWaylandAppIndicatorDesktop),
         ("GnomeWaylandWithoutTray", x11.GnomeWithoutTray, GnomeWaylandDesktop)]

globals().update((name, type(name, (story,), {"DESKTOP": session, "__module__": __name__}))
                 for name, story, session in TABLE)

if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
