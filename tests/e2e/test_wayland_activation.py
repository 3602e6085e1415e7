#!/usr/bin/python3
"""A second start's activation token on Wayland: the monitor runs as a native Wayland client of
a headless sway (QT_QPA_PLATFORM=wayland), a second start is made with XDG_ACTIVATION_TOKEN as
a launcher sets it, and the running monitor hands that token to the compositor when it brings
its window forward (xdg_activation_v1.activate, read from the Wayland library's own trace of
the monitor's requests, WAYLAND_DEBUG). The session is test_wayland.py's.

    tests/e2e/test_wayland_activation.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import glob
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import wait_until  # noqa: E402
from harness import EXIT_BOUND, EXIT_SLACK, WINDOW_TITLE, parse_paths  # noqa: E402
import test_wayland  # noqa: E402
from test_wayland import SwayCase  # noqa: E402


def qt_wayland_missing():
    return not glob.glob("/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so")


class WaylandActivationTest(SwayCase):
    def missing_requirements(self):
        return ["qt6-wayland"] if qt_wayland_missing() else []

    def describe(self):
        s = self.session
        return "\n".join("%s: %s" % (p.log_name, s.log(p.log_name)[-3000:]) for p in s.procs
                         if p.log_name in ("monitor", "second", "sway"))

    def test_a_second_start_hands_its_token_to_the_compositor(self):
        s = self.session
        monitor_path = s.install(test_wayland.MONITOR)
        monitor = s.start("monitor", [monitor_path], {"QT_QPA_PLATFORM": "wayland", "WAYLAND_DEBUG": "client"},
                          cwd=s.cwd)

        nodes = wait_until(self.monitor_windows, 10, 0.2)
        self.assertTrue(nodes, "no window %s in sway's tree\n%s" % (WINDOW_TITLE, self.describe()))
        self.assertEqual(nodes[0].get("shell"), "xdg_shell", "the monitor runs as a native Wayland client")

        token = "nimbrel-wayland-token-%d" % os.getpid()
        second = s.start("second", [monitor_path], {"XDG_ACTIVATION_TOKEN": token})
        t_start = time.monotonic()
        try:
            second.wait(timeout=EXIT_BOUND + EXIT_SLACK)
        except subprocess.TimeoutExpired:
            self.fail("the second start still runs %.1f s after it began\n%s"
                      % (time.monotonic() - t_start, self.describe()))
        self.assertEqual(second.returncode, 0, "the second start failed\n" + self.describe())
        handed = re.compile(r'xdg_activation_v1@\d+\.activate\("%s", wl_surface@\d+\)' % re.escape(token))
        log = os.path.join(s.base, "monitor.log")

        def activated():
            with open(log, errors="replace") as f:
                return handed.search(f.read())
        found = wait_until(activated, 3, 0.1)
        self.assertTrue(found, "the token did not reach the compositor\n" + self.describe())
        print("\n  handed to sway: %s" % found.group(0))
        self.assertIsNone(monitor.poll(), "the monitor ended\n" + self.describe())


if __name__ == "__main__":
    test_wayland.MONITOR, test_wayland.SIM, _rest = parse_paths(sys.argv)
    unittest.main(argv=_rest)
