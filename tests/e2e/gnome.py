"""GNOME Shell 43 as its sessions run it, for the desktop tests."""

import glob
import os
import re
import shutil
import sys
import time

from compositor import CompositorDesktop
from desktop import Desktop, DesktopError, wait_until

try:  # the Wayland session's input and screen need a bus connection of the test's own
    import gi
    gi.require_version("Gio", "2.0")
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, Gio, GLib
except (ImportError, ValueError):
    gi = None


SYSTEM_BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


class GnomeDesktop(Desktop):
    """GNOME Shell 43 as its X11 session runs it (gnome-shell --x11 --replace: window manager,
    panel and, with EXTENSION, the AppIndicator extension's StatusNotifierItem tray), on Xvfb
    with Mesa's software GL. The shell asks the system bus for seats and sessions, so it gets a
    private one of its own. Its settings live in the desktop's own config folder (dconf, started
    by the session bus). Shell and desktop are one: the `tray` argument is ignored, and the test
    never gets trayer here."""

    NAME = "gnome-shell"
    TOOLS = ["gnome-shell", "gnome-extensions", "gsettings"]
    EXTENSION = None  # the id of the tray extension to enable, or None for GNOME as it comes
    APPINDICATOR = "ubuntu-appindicators@ubuntu.com"  # the extension's id on Debian 12

    def __init__(self, tray=None):
        super().__init__(tray=None)
        self.system_bus_address = None

    @classmethod
    def missing(cls):
        gone = [t for t in cls.TOOLS if shutil.which(t) is None]
        if cls.EXTENSION and not os.path.isdir("/usr/share/gnome-shell/extensions/" + cls.EXTENSION):
            gone.append("the GNOME Shell extension " + cls.EXTENSION)
        return gone

    def env(self, extra=None):
        env = super().env(extra)
        if self.system_bus_address:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus_address
        env.setdefault("XDG_CURRENT_DESKTOP", "GNOME")
        env.setdefault("XDG_SESSION_TYPE", "x11")
        # One runtime folder for the whole session: dconf tells its readers of a change there.
        env.setdefault("XDG_RUNTIME_DIR", self.runtime_dir)
        return env

    # How the shell runs: its command line, and when it has taken the screen.
    SHELL = ["gnome-shell", "--x11", "--replace", "--sm-disable"]
    SHARED = ["DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SYSTEM_BUS_ADDRESS"]

    def shell_up(self):
        return self._sel.owner("WM_S0") and "org.gnome.Shell" in self.bus_names()

    def settings(self):
        return [("org.gnome.shell", "enabled-extensions", "[%s]" % ("'%s'" % self.EXTENSION if self.EXTENSION else "")),
                ("org.gnome.shell", "welcome-dialog-last-shown-version", "'999'"),
                ("org.gnome.desktop.notifications", "show-banners", "false")]

    def _start_wm(self):
        self._start_system_bus()
        self.share_with_activated(self.SHARED)
        for schema, key, value in self.settings():
            self.run(["gsettings", "set", schema, key, value])
        env = {"LIBGL_ALWAYS_SOFTWARE": "1", "NO_AT_BRIDGE": "1"}
        t0 = time.monotonic()
        self.start_service(self.NAME, self.SHELL, env=env, ready=self.shell_up, timeout=60)
        self.wm = self.services[self.NAME]
        self.shell_started(time.monotonic() - t0)
        if self.EXTENSION and not wait_until(self.watcher_up, 20):
            raise DesktopError("%s did not start its tray:\n%s" % (self.EXTENSION, self.log_text(self.NAME)))
        # The shell ends its start-up animation on the overview: leave it, as a user does, with
        # Escape, once it is there.
        if not wait_until(self.overview_active, 30, 0.2):
            raise DesktopError("the shell never finished starting:\n" + self.log_text(self.NAME))
        if not wait_until(lambda: self.overview_active() is False or self._escape(), 20, 0.5):
            raise DesktopError("the shell stays in its overview:\n" + self.log_text(self.NAME))

    def shell_started(self, seconds):
        """What the desktop does once its shell has taken the screen (after `seconds`)."""

    def _start_system_bus(self):
        path = os.path.join(self.workdir, "system_bus")
        conf = os.path.join(self.workdir, "system.conf")
        with open(conf, "w") as f:
            f.write(SYSTEM_BUS_CONF % path)
        self.start_service("system-bus", ["dbus-daemon", "--config-file=" + conf, "--nofork", "--nopidfile"],
                           ready=lambda: os.path.exists(path), timeout=10)
        self.system_bus_address = "unix:path=" + path

    def _escape(self):
        self.key("Escape")
        return False

    def overview_active(self):
        """Whether the shell shows its overview; None when it cannot be read."""
        out = self.bus_property("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "OverviewActive")
        m = re.search(r"boolean (true|false)", out)
        return None if not m else m.group(1) == "true"

    def watcher_up(self):
        return "org.kde.StatusNotifierWatcher" in self.bus_names()

    def stop(self):
        self.wm = None  # a service of the desktop: stopped with the others
        super().stop()


class GnomeAppIndicatorDesktop(GnomeDesktop):
    """GNOME Shell with the AppIndicator extension enabled: its StatusNotifierItem tray."""

    EXTENSION = GnomeDesktop.APPINDICATOR


# The keys the tests press, by the names xdotool gives them, as X keysyms.
KEYSYMS = {"super": 0xFFEB, "shift": 0xFFE1, "ctrl": 0xFFE3, "alt": 0xFFE9, "Escape": 0xFF1B,
           "Return": 0xFF0D, "Up": 0xFF52, "Down": 0xFF54, "Next": 0xFF56, "Tab": 0xFF09, "space": 0x20}
BUTTONS = {1: 0x110, 2: 0x112, 3: 0x111}  # BTN_LEFT, BTN_MIDDLE, BTN_RIGHT


class MutterInput:
    """User input as mutter takes it from a remote-desktop tool: a session of its Remote Desktop
    D-Bus API, held open on a connection of its own (mutter ends the session when its caller's
    connection goes). The pointer is moved relative to where it is: the absolute motion needs a
    screen-cast stream, which needs PipeWire."""

    RD = "org.gnome.Mutter.RemoteDesktop"

    def __init__(self, bus_address, size):
        self.size = size
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self._bus = Gio.DBusConnection.new_for_address_sync(bus_address, flags, None, None)
        self._session = self._call("/org/gnome/Mutter/RemoteDesktop", self.RD, "CreateSession", None)[0]
        self._call(self._session, self.RD + ".Session", "Start", None)
        self._call("/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                   GLib.Variant("(su)", ("org.gnome.Screenshot", 4)), dest="org.freedesktop.DBus")

    def _call(self, path, interface, method, args, dest=None):
        reply = self._bus.call_sync(dest or self.RD, path, interface, method, args, None, 0, 5000, None)
        return reply.unpack() if reply else ()

    def _notify(self, method, signature, *args):
        self._call(self._session, self.RD + ".Session", method, GLib.Variant(signature, args))

    def key(self, *keys):
        """Each argument a chord in xdotool's notation ("super+h", "Escape"), pressed in turn."""
        for chord in keys:
            syms = [KEYSYMS.get(k) or ord(k) for k in chord.split("+")]
            for sym in syms:
                self._notify("NotifyKeyboardKeysym", "(ub)", sym, True)
            for sym in reversed(syms):
                self._notify("NotifyKeyboardKeysym", "(ub)", sym, False)
            time.sleep(0.04)

    def move(self, x, y):
        # The pointer pushed into the bottom right corner first, where the screen's edges hold
        # it (the top left one is the shell's hot corner, which opens the overview).
        w, h = self.size
        self._notify("NotifyPointerMotionRelative", "(dd)", 10000.0, 10000.0)
        self._notify("NotifyPointerMotionRelative", "(dd)", float(x - (w - 1)), float(y - (h - 1)))
        # Mutter gives the surface under the pointer its focus on the next frame; a button
        # pressed before that goes to the surface the pointer left.
        time.sleep(0.1)

    def press(self, button=1, repeat=1):
        for i in range(repeat):
            if i:
                time.sleep(0.08)
            self._notify("NotifyPointerButton", "(ib)", BUTTONS[button], True)
            self._notify("NotifyPointerButton", "(ib)", BUTTONS[button], False)

    def screenshot(self, x, y, w, h, path):
        """The screen's pixels in the rectangle, through the shell's screenshot service, which
        answers the screenshot tool's bus name (taken at the start, as gnome-screenshot does)."""
        ok, _ = self._call("/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "ScreenshotArea",
                           GLib.Variant("(iiiibs)", (x, y, w, h, False, path)), dest="org.gnome.Shell.Screenshot")
        if not ok:
            raise DesktopError("the shell took no screenshot of %s" % ((x, y, w, h),))
        pb = GdkPixbuf.Pixbuf.new_from_file(path)
        os.unlink(path)
        data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
        return [[tuple(data[r * stride + c * n:r * stride + c * n + 3]) for c in range(pb.get_width())]
                for r in range(pb.get_height())]

    def close(self):
        try:
            self._call(self._session, self.RD + ".Session", "Stop", None)
        except Exception:
            pass  # the shell has gone first
        self._bus.close_sync(None)


class GnomeWaylandDesktop(CompositorDesktop, GnomeDesktop):
    """GNOME Shell 43 as its Wayland session runs it: the shell is the compositor (headless, one
    virtual monitor, Mesa's software GL) with its Xwayland (compositor.py). Mutter 43 starts
    Xwayland on demand only in a session started by systemd; here it starts with the shell.
    Input through mutter's Remote Desktop API, the screen through the shell's screenshot
    service."""

    SIZE = (1024, 768)
    SHELL = ["gnome-shell", "--wayland", "--headless", "--virtual-monitor", "%dx%d" % SIZE, "--sm-disable",
             "--wayland-display", "wayland-nimbrel"]
    SOCKET = SHELL[-1]
    SHARED = ["WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_SESSION_TYPE"]

    def __init__(self, tray=None):
        super().__init__()
        self.xauthority = None  # the cookie mutter made for its Xwayland

    @classmethod
    def missing(cls):
        gone = super().missing()
        if gi is None:
            gone.append("GObject introspection for Python with Gio and GdkPixbuf (python3-gi)")
        return gone

    def env(self, extra=None):
        # The socket by its path: a client with a runtime folder of its own (the monitor under
        # test) still finds the compositor.
        base = {"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": os.path.join(self.runtime_dir, self.SOCKET)}
        if self.xauthority:
            base["XAUTHORITY"] = self.xauthority
        return super().env(dict(base, **(extra or {})))

    def shell_up(self):
        names = self.bus_names()
        return "org.gnome.Shell" in names and "org.gnome.Mutter.RemoteDesktop" in names and self._x_display()

    def _x_display(self):
        m = re.search(r"Using public X11 display (:\d+)", self.log_text(self.NAME))
        return m.group(1) if m else None

    def shell_started(self, seconds):
        sys.stderr.write("[gnome-shell --wayland up in %.2f s] " % seconds)
        self.display = self._x_display()
        cookies = glob.glob(os.path.join(self.runtime_dir, ".mutter-Xwaylandauth.*"))
        if len(cookies) != 1:
            raise DesktopError("no one cookie of Xwayland's in %s: %s" % (self.runtime_dir, cookies))
        self.xauthority = cookies[0]
        self.share_with_activated(["DISPLAY", "XAUTHORITY"])
        self.input = MutterInput(self.bus_address, self.SIZE)

    def grab(self, x, y, w, h):
        return self.input.screenshot(x, y, w, h, os.path.join(self.workdir, "grab.png"))


class GnomeWaylandAppIndicatorDesktop(GnomeWaylandDesktop):
    EXTENSION = GnomeDesktop.APPINDICATOR

