#!/usr/bin/python3
"""A second start's activation token on Wayland: the monitor runs as a native Wayland client of
a headless sway (QT_QPA_PLATFORM=wayland), a second start is made with XDG_ACTIVATION_TOKEN as
a launcher sets it, and the running monitor hands that token to the compositor when it brings
its window forward (xdg_activation_v1.activate, read from the Wayland library's own trace of
the monitor's requests, WAYLAND_DEBUG). And the window asks for activation only when the
monitor brings it forward: the focus the compositor gives back (swaymsg focus, after a second
client had it) asks for none, once the user has typed in the window (a virtual keyboard, wtype)
and the window has been brought back. The session is test_wayland.py's.

    tests/e2e/test_wayland_activation.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import glob
import os
import re
import shutil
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

    def start_native_monitor(self):
        s = self.session
        monitor_path = s.install(test_wayland.MONITOR)
        monitor = s.start("monitor", [monitor_path], {"QT_QPA_PLATFORM": "wayland", "WAYLAND_DEBUG": "client"},
                          cwd=s.cwd)
        nodes = wait_until(self.monitor_windows, 10, 0.2)
        self.assertTrue(nodes, "no window %s in sway's tree\n%s" % (WINDOW_TITLE, self.describe()))
        self.assertEqual(nodes[0].get("shell"), "xdg_shell", "the monitor runs as a native Wayland client")
        return monitor, monitor_path

    def monitor_log(self):
        with open(os.path.join(self.session.base, "monitor.log"), errors="replace") as f:
            return f.read()

    def second_start(self, path, extra_env):
        second = self.session.start("second", [path], extra_env)
        t_start = time.monotonic()
        try:
            second.wait(timeout=EXIT_BOUND + EXIT_SLACK)
        except subprocess.TimeoutExpired:
            self.fail("the second start still runs %.1f s after it began\n%s"
                      % (time.monotonic() - t_start, self.describe()))
        self.assertEqual(second.returncode, 0, "the second start failed\n" + self.describe())

    def test_a_second_start_hands_its_token_to_the_compositor(self):
        monitor, monitor_path = self.start_native_monitor()
        token = "nimbrel-wayland-token-%d" % os.getpid()
        self.second_start(monitor_path, {"XDG_ACTIVATION_TOKEN": token})
        handed = re.compile(r'xdg_activation_v1@\d+\.activate\("%s", wl_surface@\d+\)' % re.escape(token))
        found = wait_until(lambda: handed.search(self.monitor_log()), 3, 0.1)
        self.assertTrue(found, "the token did not reach the compositor\n" + self.describe())
        print("\n  handed to sway: %s" % found.group(0))
        self.assertIsNone(monitor.poll(), "the monitor ended\n" + self.describe())

    def test_the_focus_given_back_asks_for_no_activation(self):
        s = self.session
        for tool in ("wtype", "zenity"):
            if shutil.which(tool) is None:
                self.skipTest("not installed: " + tool)
        monitor, monitor_path = self.start_native_monitor()
        # A key typed in the window, as a user does before anything else: a keyboard of the seat,
        # kept while the test runs, so that the focus comes and goes as wl_keyboard's enter/leave.
        s.start("keyboard", ["wtype", "-s", "300", "-k", "Shift_L", "-s", "600000"])
        typed = wait_until(lambda: re.search(r"wl_keyboard@\d+\.key\(\d+, \d+, \d+, 1\)", self.monitor_log()), 5, 0.1)
        self.assertTrue(typed, "the key did not reach the monitor\n" + self.describe())
        s.start("other", ["zenity", "--info", "--text=other"], {"GDK_BACKEND": "wayland"})

        def focused(**which):
            return wait_until(lambda: self.nodes(lambda n: n.get("focused") and all(
                n.get(k) == v for k, v in which.items())), 10, 0.1)
        self.assertTrue(focused(app_id="zenity"), "the second client did not take the focus\n" + self.describe())
        requests = re.compile(r"-> xdg_activation_v1@\d+\.(get_activation_token|activate)\(")
        s.swaymsg('[title="%s"]' % WINDOW_TITLE, "focus")
        self.assertTrue(focused(name=WINDOW_TITLE), "the focus did not come back")
        # Brought forward as from the tray (a second start runs the same restore), while it has
        # the focus: sway grants a token only to the focused window.
        self.second_start(monitor_path, {})

        def settled():
            asked = requests.findall(self.monitor_log())
            return asked if asked and asked.count("activate") == asked.count("get_activation_token") else None
        restore = wait_until(settled, 3, 0.1)
        self.assertTrue(restore, "the restore asked the compositor for no activation\n" + self.describe())
        print("\n  the restore's requests: %d" % len(restore))
        for trip in (1, 2):
            enters = len(re.findall(r"wl_keyboard@\d+\.enter\(", self.monitor_log()))
            s.swaymsg('[app_id="zenity"]', "focus")
            self.assertTrue(focused(app_id="zenity"), "the focus did not go to the second client")
            s.swaymsg('[title="%s"]' % WINDOW_TITLE, "focus")
            self.assertTrue(focused(name=WINDOW_TITLE), "the focus did not come back")
            back = wait_until(lambda: len(re.findall(r"wl_keyboard@\d+\.enter\(", self.monitor_log())) > enters, 3, 0.05)
            self.assertTrue(back, "the monitor was not given the keyboard back\n" + self.describe())
            # The requests, when made, follow the focus within milliseconds.
            more = wait_until(lambda: requests.findall(self.monitor_log())[len(restore):], 1, 0.05)
            self.assertFalse(more, "focus return %d asked for activation: %s\n%s" % (trip, more, self.describe()))
        print("  after two focus returns: none more")
        self.assertIsNone(monitor.poll(), "the monitor ended\n" + self.describe())


if __name__ == "__main__":
    test_wayland.MONITOR, test_wayland.SIM, _rest = parse_paths(sys.argv)
    unittest.main(argv=_rest)
