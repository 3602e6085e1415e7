"""KDE Plasma 5.27 as its sessions start it, for the desktop tests."""

import os
import re
import shutil
import socket
import struct
import sys
import time

from compositor import CompositorDesktop
from desktop import Desktop, DesktopError, wait_until


class PlasmaDesktop(Desktop):
    """KDE Plasma 5.27 on X11 as its session starts it: kwin_x11 (compositing off: Xvfb has no
    GL worth the name), kded5 (the StatusNotifierItem watcher lives in one of its modules) and
    plasmashell (panel, task manager and the tray's host). The `tray` argument is ignored."""

    NAME = "Plasma"
    TOOLS = ["kwin_x11", "kded5", "plasmashell"]
    SHELL = "/usr/share/plasma/shells/org.kde.plasma.desktop"

    def __init__(self, tray=None):
        super().__init__(tray=None)

    @classmethod
    def missing(cls):
        gone = [t for t in cls.TOOLS if shutil.which(t) is None]
        if not os.path.isdir(cls.SHELL):
            gone.append("Plasma's desktop shell (plasma-desktop)")
        return gone

    def env(self, extra=None):
        env = super().env(extra)
        for name, value in (("XDG_CURRENT_DESKTOP", "KDE"), ("KDE_FULL_SESSION", "true"),
                            ("KDE_SESSION_VERSION", "5"), ("KWIN_COMPOSE", "N"), ("QT_QPA_PLATFORM", "xcb"),
                            ("XDG_RUNTIME_DIR", self.runtime_dir)):
            env.setdefault(name, value)
        return env

    def _start_wm(self):
        self._start_kwin()
        # KWin's keys work once it has handed them to kglobalaccel5.
        if not wait_until(lambda: "Window Minimize" in self.bus_call(
                "org.kde.kglobalaccel", "/component/kwin", "org.kde.kglobalaccel.Component.shortcutNames",
                check=False), 30, 0.3):
            raise DesktopError("KWin's shortcuts never reached kglobalaccel5:\n" + self.log_text(self.KWIN))
        self.start_kded()
        self.start_plasmashell()
        # The first key of a fresh X server's session reaches no shortcut of KWin's (kglobalaccel5
        # takes its keyboard map then); a plain Shift spends it.
        self.key("shift")

    KWIN = "kwin_x11"
    QPA = "xcb"  # the Qt platform of Plasma's own programs

    def _start_kwin(self):
        # What the bus starts on demand (kglobalaccel5 for KWin's keys, kactivitymanagerd, which
        # plasmashell will not load without) needs the display and the session's variables.
        self.share_with_activated(["DISPLAY", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
                                   "KDE_SESSION_VERSION", "QT_QPA_PLATFORM"])
        self.start_service("kwin_x11", ["kwin_x11", "--replace"], env={"QT_QPA_PLATFORM": "xcb"},
                           ready=lambda: self._sel.owner("WM_S0"), timeout=30)
        self.wm = self.services["kwin_x11"]

    def start_kded(self):
        self.start_service("kded5", ["kded5"], env={"QT_QPA_PLATFORM": self.QPA},
                           ready=lambda: "org.kde.StatusNotifierWatcher" in self.bus_names(), timeout=30)

    def start_plasmashell(self):
        self.start_service("plasmashell", ["plasmashell", "--no-respawn"],
                           env={"QT_QPA_PLATFORM": self.QPA},
                           ready=lambda: self.host_names() and self.shell_drawn(), timeout=90)

    def shell_drawn(self):
        return self.panel_geometry()

    def panel_geometry(self):
        """(x, y, width, height) of Plasma's panel, or None while it is not shown."""
        for wid in self.search("--onlyvisible", "--classname", "^plasmashell$"):
            geo = self.geometry(wid)
            if geo and geo[3] < 100 and geo[2] > 500:  # the panel, not the desktop's own window
                return geo
        return None

    def host_names(self):
        return [n for n in self.bus_names() if n.startswith("org.kde.StatusNotifierHost-")]

    def stop(self):
        self.wm = None
        super().stop()


class PlasmaWaylandDesktop(CompositorDesktop, PlasmaDesktop):
    """KDE Plasma 5.27 as its Wayland session starts it: kwin_wayland is the compositor (on a
    virtual framebuffer, compositing on Mesa's software GL) with its Xwayland, whose X display the
    monitor takes as it takes the one any Wayland session offers; kded5 and plasmashell are its
    Wayland clients. kwin_wayland runs from a copy of the program without its file capability
    (cap_sys_resource, which a container's bounding set may lack, so that the system's binary
    does not start); KWIN_WAYLAND_NO_PERMISSION_CHECKS offers the fake-input protocol and the
    screenshot service to the test, which drives the session through them."""

    SIZE = (1024, 768)
    SOCKET = "wayland-nimbrel"
    TOOLS = ["kwin_wayland", "kded5", "plasmashell"]

    def env(self, extra=None):
        # Plasma's own programs are told their platform where they start (start_kded,
        # start_plasmashell); the session's environment carries none.
        # The socket by its path: a client with a runtime folder of its own (the monitor under
        # test) still finds the compositor.
        wayland = os.path.join(self.runtime_dir, self.SOCKET)
        env = super().env(dict({"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": wayland, "KWIN_COMPOSE": "O2"},
                               **(extra or {})))
        if "QT_QPA_PLATFORM" not in (extra or {}):
            env.pop("QT_QPA_PLATFORM", None)
        return env

    def _x_display(self):
        """KWin's Xwayland display: the X lock file that names the compositor's pid."""
        kwin = self.services.get("kwin_wayland")
        for name in os.listdir("/tmp"):
            m = re.match(r"\.X(\d+)-lock$", name)
            try:
                with open(os.path.join("/tmp", name)) as f:
                    owner = int(f.read().strip() or 0)
            except (OSError, ValueError):
                continue
            if m and kwin and owner == kwin.pid:
                return ":" + m.group(1)
        return None

    KWIN = "kwin_wayland"
    QPA = "wayland"

    def _start_kwin(self):
        bindir = os.path.join(self.workdir, "bin")
        os.makedirs(bindir)
        kwin = os.path.join(bindir, "kwin_wayland")  # the name KWin's own platform plugin asks for
        shutil.copy(shutil.which("kwin_wayland"), kwin)
        self.share_with_activated(["WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
                                   "KDE_SESSION_VERSION", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"],
                                  {"QT_QPA_PLATFORM": self.QPA})
        t0 = time.monotonic()
        self.start_service("kwin_wayland", [kwin, "--virtual", "--xwayland", "--no-lockscreen", "--socket", self.SOCKET,
                                            "--width", str(self.SIZE[0]), "--height", str(self.SIZE[1])],
                           env={"KWIN_WAYLAND_NO_PERMISSION_CHECKS": "1", "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS": "1",
                                "LIBGL_ALWAYS_SOFTWARE": "1"},
                           ready=lambda: self._x_display() and os.path.exists(os.path.join(self.runtime_dir, self.SOCKET)),
                           timeout=60)
        self.wm = self.services["kwin_wayland"]
        self.display = self._x_display()
        sys.stderr.write("[kwin_wayland up in %.2f s] " % (time.monotonic() - t0))
        self.share_with_activated(["DISPLAY"])
        self.input = FakeInput(os.path.join(self.runtime_dir, self.SOCKET))

    PANEL = 44  # the height of Plasma's panel as it comes, along the screen's bottom edge

    def panel_geometry(self):
        return 0, self.SIZE[1] - self.PANEL, self.SIZE[0], self.PANEL

    def start_kded(self):
        # Now and then (about one start in ten here, more on a loaded machine) kded5 on Wayland
        # stops at its start with its main thread in a poll without end, before its watcher is on
        # the bus; the same start again goes through. A few times, each said.
        t0 = time.monotonic()
        for attempt in range(1, self.KDED_ATTEMPTS + 1):
            try:
                self.start_service("kded5", ["kded5"], env={"QT_QPA_PLATFORM": self.QPA},
                                   ready=lambda: "org.kde.StatusNotifierWatcher" in self.bus_names(), timeout=15)
                return
            except DesktopError:
                if attempt == self.KDED_ATTEMPTS:
                    raise
                sys.stderr.write("[kded5 stalled at its start; started again after %.1f s] " % (time.monotonic() - t0))

    KDED_ATTEMPTS = 4

    def shell_drawn(self):
        """The panel drawn: the middle of its bottom row no longer the compositor's black (the
        tray's host then waits for the panel to settle)."""
        row = self.grab(self.SIZE[0] // 3, self.SIZE[1] - 3, self.SIZE[0] // 3, 1)[0]
        return (0, 0, 0) not in row

    def grab(self, x, y, w, h):
        return kwin_screenshot(self.bus_address, x, y, w, h)


# The keys the tests press, by the names xdotool gives them, as Linux input key codes.
KEYCODES = {"super": 125, "shift": 42, "ctrl": 29, "alt": 56, "Escape": 1, "Return": 28, "Up": 103,
            "Down": 108, "Next": 109, "Tab": 15, "space": 57, "h": 35}
BUTTONS = {1: 0x110, 2: 0x112, 3: 0x111}  # BTN_LEFT, BTN_MIDDLE, BTN_RIGHT


class FakeInput:
    """KWin's fake-input protocol (org_kde_kwin_fake_input, version 4), spoken on a Wayland
    connection of its own: the requests are few and fixed, so the wire format is written here
    rather than taken from a Wayland binding for Python."""

    AUTHENTICATE, BUTTON, MOTION_ABSOLUTE, KEY = 0, 2, 9, 10

    def __init__(self, socket_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(socket_path)
        self.next_id = 2
        self.registry = self._new_id()
        self._send(1, 1, struct.pack("<I", self.registry))  # wl_display.get_registry
        globals_ = self._roundtrip()
        name = next((n for n, iface, _ in globals_ if iface == "org_kde_kwin_fake_input"), None)
        if name is None:
            raise DesktopError("KWin offers no fake-input protocol")
        self.fake = self._new_id()
        self._send(self.registry, 0, struct.pack("<I", name) + _wl_string("org_kde_kwin_fake_input")
                   + struct.pack("<II", 4, self.fake))  # wl_registry.bind
        self._send(self.fake, self.AUTHENTICATE, _wl_string("nimbrel tests") + _wl_string("the desktop tests"))
        self._roundtrip()

    def _new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def _send(self, obj, opcode, payload):
        self.sock.sendall(struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload)

    def _roundtrip(self):
        """Waits for the compositor to have handled every request so far; the registry's
        globals seen meanwhile, as (name, interface, version)."""
        done = self._new_id()
        self._send(1, 0, struct.pack("<I", done))  # wl_display.sync
        seen, buf = [], b""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise DesktopError("KWin closed the fake-input connection")
            buf += chunk
            while len(buf) >= 8:
                obj, word = struct.unpack("<II", buf[:8])
                size, opcode = word >> 16, word & 0xFFFF
                if len(buf) < size:
                    break
                body, buf = buf[8:size], buf[size:]
                if obj == self.registry and opcode == 0:
                    name, length = struct.unpack("<II", body[:8])
                    iface = body[8:8 + length - 1].decode()
                    seen.append((name, iface, struct.unpack("<I", body[8 + (length + 3) // 4 * 4:][:4])[0]))
                elif obj == 1 and opcode == 0:
                    raise DesktopError("Wayland protocol error: %r" % body)
                elif obj == done:
                    return seen

    def key(self, *keys):
        """Each argument a chord in xdotool's notation ("super+Next", "Escape"), pressed in turn."""
        for chord in keys:
            codes = [KEYCODES[k] for k in chord.split("+")]
            for code in codes:
                self._send(self.fake, self.KEY, struct.pack("<II", code, 1))
            for code in reversed(codes):
                self._send(self.fake, self.KEY, struct.pack("<II", code, 0))
            self._roundtrip()
            time.sleep(0.04)

    def move(self, x, y):
        self._send(self.fake, self.MOTION_ABSOLUTE, struct.pack("<ii", x * 256, y * 256))
        self._roundtrip()

    def press(self, button=1, repeat=1):
        for i in range(repeat):
            if i:
                time.sleep(0.08)
            self._send(self.fake, self.BUTTON, struct.pack("<II", BUTTONS[button], 1))
            self._send(self.fake, self.BUTTON, struct.pack("<II", BUTTONS[button], 0))
            self._roundtrip()

    def close(self):
        self.sock.close()


def _wl_string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


def kwin_screenshot(bus_address, x, y, w, h):
    """The screen's pixels in the rectangle as rows of (r, g, b), through KWin's screenshot
    service (org.kde.KWin.ScreenShot2), which writes the image into a pipe it is handed."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(bus_address, flags, None, None)
    rfd, wfd = os.pipe()
    try:
        fds = Gio.UnixFDList.new()
        index = fds.append(wfd)
        os.close(wfd)
        wfd = -1
        reply, _ = bus.call_with_unix_fd_list_sync(
            "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureArea",
            GLib.Variant("(iiuua{sv}h)", (x, y, w, h, {}, index)), None, 0, 10000, fds, None)
        del fds
        info = reply.unpack()[0]
        data = b""
        while True:
            chunk = os.read(rfd, 1 << 20)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(rfd)
        if wfd >= 0:
            os.close(wfd)
        bus.close_sync(None)
    width, height, stride = info["width"], info["height"], info["stride"]
    # Format_ARGB32 / RGB32 and their premultiplied kin: B, G, R, A in memory.
    return [[(data[r * stride + c * 4 + 2], data[r * stride + c * 4 + 1], data[r * stride + c * 4])
             for c in range(width)] for r in range(height)]
