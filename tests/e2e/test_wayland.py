#!/usr/bin/python3
"""The monitor in a Wayland session: sway on its headless backend with XWayland, a private D-Bus
session and, when it runs, waybar as the StatusNotifierItem tray host. The monitor is started as
a user of that session would start it (no QT_QPA_PLATFORM) and must run as an X11 client through
XWayland, show its window and keep its status file.

sway refuses to run as root: run as root, the test creates a throw-away system user for the
session and removes it at the end; run as another user, it runs the session as that user. Every
process of the session is ended by its id at the end (each carries the session's runtime folder).

Waybar also runs nimbrel-status as a custom module, and must show the readings it gives.

    tests/e2e/test_wayland.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim
        [--status build/tools/status/nimbrel-status] [-v]
"""

import argparse
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import processes_with_env, wait_until  # noqa: E402
from harness import WINDOW_TITLE, connected, encode, keys_to_item, own_window_menu, parse_paths, tail  # noqa: E402

MONITOR = SIM = STATUS = None
REQUIRED = ["sway", "swaymsg", "Xwayland", "dbus-daemon", "dbus-send", "setpriv", "xdotool"]

SWAY_CONFIG = """xwayland force
output HEADLESS-1 resolution 1024x768
exec sh -c 'printf "%s\\n" "$DISPLAY" > {session}.tmp && mv {session}.tmp {session}'
"""

WAYBAR_CONFIG = {"layer": "top", "position": "top", "height": 24, "modules-left": [], "modules-center": [],
                 "modules-right": ["tray"], "tray": {"icon-size": 16, "spacing": 4}}
# The texts of waybar's labels, as a screen reader reads them (AT-SPI), one a line.
WAYBAR_LABELS = """import pyatspi
def walk(node):
    if node.getRoleName() == "label":
        print(node.name)
    for child in node:
        walk(child)
for app in pyatspi.Registry.getDesktop(0):
    if app.name == "waybar":
        walk(app)
"""


class Session:
    """sway, its XWayland and a session bus, run as `user` in a folder of their own."""

    def __init__(self):
        self.created_user = None
        if os.geteuid() == 0:
            name = "nimbrel-wl-%d" % os.getpid()
            subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                            "--shell", "/usr/sbin/nologin", name], check=True, capture_output=True)
            self.created_user = name
            entry = pwd.getpwnam(name)
        else:
            entry = pwd.getpwuid(os.getuid())
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.base = tempfile.mkdtemp(prefix="nimbrel-wl-")
        os.chmod(self.base, 0o755)  # the programs under test must be reachable for the user
        self.home = self.mkdir("home")
        self.runtime = self.mkdir("run")  # XDG_RUNTIME_DIR: the sockets and the adapters' namespace
        self.cwd = self.mkdir("cwd")
        self.procs = []
        self.bus = self.display = self.wayland = self.swaysock = None

    def mkdir(self, name):
        path = os.path.join(self.base, name)
        os.mkdir(path, 0o700)
        os.chown(path, self.uid, self.gid)
        return path

    def write(self, name, text):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, self.uid, self.gid)
        return path

    def env(self, extra=None):
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.home, "XDG_RUNTIME_DIR": self.runtime,
               "XDG_CONFIG_HOME": os.path.join(self.home, ".config"), "LANG": "C.UTF-8",
               "DBUS_SESSION_BUS_ADDRESS": self.bus or "disabled:"}
        if self.wayland:
            env.update({"WAYLAND_DISPLAY": self.wayland, "XDG_SESSION_TYPE": "wayland", "SWAYSOCK": self.swaysock})
        if self.display:
            env["DISPLAY"] = self.display
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"):  # sanitizer runs
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra or {})
        return env

    def install(self, path):
        """A copy of a program the session's user can run, wherever the build put it."""
        bindir = os.path.join(self.base, "bin")
        os.makedirs(bindir, mode=0o755, exist_ok=True)
        copy = os.path.join(bindir, os.path.basename(path))
        shutil.copy2(path, copy)
        os.chmod(copy, 0o755)
        return copy

    def start(self, name, argv, extra_env=None, **kwargs):
        """Starts argv as the session's user; it gets SIGKILL should this test die."""
        wrapped = ["setpriv", "--pdeathsig", "KILL", "--"] + argv
        if self.created_user:
            wrapped[1:1] = ["--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--clear-groups"]
        with open(os.path.join(self.base, name + ".log"), "wb") as log:
            proc = subprocess.Popen(wrapped, env=self.env(extra_env), cwd=kwargs.pop("cwd", self.home),
                                    stdout=kwargs.pop("stdout", log), stderr=subprocess.STDOUT,
                                    start_new_session=True, **kwargs)
        proc.log_name = name
        self.procs.append(proc)
        return proc

    def log(self, name):
        return tail(os.path.join(self.base, name + ".log"))

    def open(self):
        bus_socket = os.path.join(self.runtime, "bus")
        self.start("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus_socket])
        if not wait_until(lambda: os.path.exists(bus_socket), 10):
            raise AssertionError("the session bus did not start:\n" + self.log("dbus"))
        self.bus = "unix:path=" + bus_socket
        session = os.path.join(self.home, "session")
        config = self.write("sway.config", SWAY_CONFIG.format(session=session))
        self.start("sway", ["sway", "-c", config],
                   {"WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"})
        if not wait_until(lambda: os.path.exists(session), 15, 0.1):
            raise AssertionError("sway with XWayland did not start within 15 s:\n" + self.log("sway"))
        with open(session) as f:
            self.display = f.read().strip()
        self.wayland = next(n for n in os.listdir(self.runtime) if n.startswith("wayland-") and not n.endswith(".lock"))
        self.swaysock = next(os.path.join(self.runtime, n) for n in os.listdir(self.runtime) if n.startswith("sway-ipc."))

    def run(self, argv):
        """Runs argv as the session's user; its standard output as text."""
        proc = self.start(argv[0], argv, stdout=subprocess.PIPE)
        out, _ = proc.communicate(timeout=10)
        return out.decode(errors="replace")

    def bus_property(self, dest, path, interface, name):
        return self.run(["dbus-send", "--session", "--print-reply", "--dest=" + dest, path,
                         "org.freedesktop.DBus.Properties.Get", "string:" + interface, "string:" + name])

    def swaymsg(self, *args):
        return json.loads(self.run(["swaymsg", "--raw"] + list(args)) or "null")

    def processes(self):
        """Pids of the processes of this session: every one has its runtime folder in its environment."""
        return [p for p in processes_with_env("XDG_RUNTIME_DIR=" + self.runtime, self.uid) if p != os.getpid()]

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except OSError:
                    pass
        for proc in self.procs:
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                pass
        # What sway started (XWayland, its exec) and anything left: ended by their ids.
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in self.processes():
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            if wait_until(lambda: not self.processes(), 3):
                break
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=3)
        shutil.rmtree(self.base, ignore_errors=True)
        if self.created_user:
            subprocess.run(["userdel", self.created_user], capture_output=True)


def find_nodes(node, predicate):
    found = [node] if predicate(node) else []
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        found += find_nodes(child, predicate)
    return found


class SwayCase(unittest.TestCase):
    """A test in a headless sway session of its own, self.session; skipped where a tool it needs
    is not installed or there is no user to run sway as."""

    def missing_requirements(self):
        """What else the test needs that is not installed, by name (for a case to extend)."""
        return []

    def setUp(self):
        missing = [t for t in REQUIRED if shutil.which(t) is None] + self.missing_requirements()
        if missing:
            self.skipTest("not installed: " + ", ".join(missing))
        try:
            self.session = Session()
        except (subprocess.CalledProcessError, OSError) as e:
            self.skipTest("no user to run sway as (sway refuses root): %s" % e)
        self.addCleanup(self.session.close)
        self.session.open()

    def nodes(self, predicate):
        """The nodes of sway's tree that predicate holds for."""
        tree = self.session.swaymsg("-t", "get_tree")
        return find_nodes(tree, predicate) if tree else []

    def monitor_windows(self):
        """The monitor's windows in sway's tree, found by their title."""
        return self.nodes(lambda n: n.get("name") == WINDOW_TITLE)


class WaylandTest(SwayCase):
    def describe(self):
        s = self.session
        return "\n".join("%s: %s" % (p.log_name, s.log(p.log_name)) for p in s.procs
                         if p.log_name not in ("swaymsg", "dbus-send", "xdotool"))

    def test_runs_through_xwayland_with_its_window_status_file_and_tray(self):
        s = self.session
        waybar = None
        if shutil.which("waybar"):
            bar = WAYBAR_CONFIG
            if STATUS:  # the module the user's guide gives, beside the tray
                module = {"exec": "%s --watch --format waybar %s" % (s.install(STATUS), os.path.join(s.cwd, "nimbrel.txt")),
                          "return-type": "json"}
                bar = dict(bar, **{"modules-right": ["custom/nimbrel", "tray"], "custom/nimbrel": module})
            config = s.write("waybar.json", json.dumps(bar))
            waybar = s.start("waybar", ["waybar", "-c", config])
            # waybar's tray is the session's StatusNotifierWatcher and host.
            wait_until(lambda: waybar.poll() is None and "tray" in s.log("waybar").lower(), 5)
        sim = s.start("sim", [s.install(SIM), "--root", os.path.join(s.runtime, "nimbrel")], stdin=subprocess.PIPE)
        monitor = s.start("monitor", [s.install(MONITOR)], cwd=s.cwd)

        status = os.path.join(s.cwd, "nimbrel.txt")

        def read():
            try:
                with open(status, "rb") as f:
                    return f.read()
            except OSError:
                return None
        want = encode(connected(21, 45, 757))
        if not wait_until(lambda: read() == want, 10, 0.1):
            self.fail("the status file did not become the readings (%r)\n%s" % (read(), self.describe()))
        self.assertIsNone(monitor.poll(), "the monitor ended\n" + self.describe())

        window = self.monitor_windows
        nodes = wait_until(window, 5, 0.2)
        self.assertTrue(nodes, "no window %s in sway's tree\n%s" % (WINDOW_TITLE, self.describe()))
        self.assertEqual(nodes[0].get("shell"), "xwayland", "the monitor runs as an X11 client")
        self.assertEqual(nodes[0].get("pid"), monitor.pid)
        # Its content is drawn: the window has its fixed size, not an empty surface.
        self.assertGreater(nodes[0]["rect"]["width"] * nodes[0]["rect"]["height"], 0)

        if waybar is None or waybar.poll() is not None:
            sim.stdin.close()
            self.skipTest("no StatusNotifierItem host (waybar) runs headless here:\n" + self.describe())
        if STATUS:
            labels = s.write("waybar_labels.py", WAYBAR_LABELS)
            shown = wait_until(lambda: "21\u00b0C 45% 757 mmHg" in s.run(["python3", labels]).splitlines(), 10, 0.5)
            self.assertTrue(shown, "waybar does not show nimbrel-status's text: %r\n%s" % (
                s.run(["python3", labels]), self.describe()))
        # sway has no minimise of its own: the window's menu, from the keyboard, is the user's way;
        # with no window manager's menu it is the program's own, opened with the window shown.
        items, greyed = own_window_menu(minimized=False)
        s.run(["xdotool", "search", "--name", "^%s$" % WINDOW_TITLE, "windowfocus", "--sync",
               "key", "--delay", "100", "Menu"] + keys_to_item(items, "Minimize", greyed))
        items = wait_until(lambda: re.findall(r'string "([^"/]+)(/[^"]*)"', s.bus_property(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "RegisteredStatusNotifierItems")), 5, 0.2)
        self.assertTrue(items, "no icon in the tray after Minimize\n" + self.describe())
        self.assertTrue(wait_until(lambda: not window(), 3, 0.2), "the window is still shown with its icon in the tray")
        service, path = items[0]
        tooltip = wait_until(lambda: (lambda t: t if "21oC" in t else None)(
            s.bus_property(service, path, "org.kde.StatusNotifierItem", "ToolTip")), 3, 0.2)
        self.assertTrue(tooltip, "the icon's tooltip does not hold the readings\n" + self.describe())
        # What the host names the icon by, for its users and their screen readers.
        self.assertIn('string "Nimbrel Monitor"', s.bus_property(service, path, "org.kde.StatusNotifierItem", "Title"))
        self.assertIsNone(monitor.poll())
        sim.stdin.close()
        sim.stdin.close()


if __name__ == "__main__":
    _parser = argparse.ArgumentParser(add_help=False)
    _parser.add_argument("--status")
    _options, _rest = _parser.parse_known_args()
    STATUS = _options.status and os.path.abspath(_options.status)
    MONITOR, SIM, _rest = parse_paths([sys.argv[0]] + _rest)
    unittest.main(argv=_rest)
