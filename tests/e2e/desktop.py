"""A real desktop for the end-to-end tests, soak and benchmarks: a private D-Bus session bus,
Xvfb, the openbox window manager and (by default) the trayer tray host, plus the X queries and
user input the tests need, done with the ordinary X clients (xdotool, xprop, xwininfo) so that the
tests see what a user and other programs see.

Every program started here runs in the desktop's own session bus (DBUS_SESSION_BUS_ADDRESS is set
for it, so nothing autolaunches a bus of its own) with its own XDG config and cache folders. Every
wait is bounded, and stop() ends every process started here, including those the bus started by
activation (found by the bus address in their environment).
"""

import ctypes
import ctypes.util
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

# Openbox with the default theme's title buttons and only the bindings the tests use: Alt+F4
# closes through the window manager, and Alt+Space is left to the application (its own system
# menu), where openbox's default configuration would open openbox's client menu instead. No
# unmodified binding on the "Frame" context: openbox would then grab every click on the tray
# host's frame, and double-clicks would no longer reach the docked icons.
OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <theme><name>Clearlooks</name><titleLayout>NLIMC</titleLayout></theme>
  <desktops><number>1</number></desktops>
  <keyboard>
    <keybind key="A-F4"><action name="Close"/></keybind>
  </keyboard>
  <mouse>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Close">
      <mousebind button="Left" action="Click"><action name="Close"/></mousebind>
    </context>
    <context name="Iconify">
      <mousebind button="Left" action="Click"><action name="Iconify"/></mousebind>
    </context>
  </mouse>
</openbox_config>
"""

TRAYER_ARGS = ["--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
               "--transparent", "false", "--SetDockType", "true"]

REQUIRED_TOOLS = ["dbus-daemon", "dbus-send", "Xvfb", "openbox", "trayer", "xdotool", "xprop", "xwininfo"]


class DesktopError(RuntimeError):
    pass


_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """For Popen's preexec_fn: the child gets SIGKILL when the test process dies, so that no
    X server, window manager or program under test outlives a harness that was killed."""
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def popen(args, **kwargs):
    return subprocess.Popen(args, preexec_fn=die_with_parent, start_new_session=True, **kwargs)


def missing_tools():
    return [t for t in REQUIRED_TOOLS if shutil.which(t) is None]


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it returns a true value or timeout seconds pass; returns the last
    value (false on time-out)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def write_png(path, rows):
    """Rows of (r, g, b) tuples as an 8-bit RGB PNG file."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + bytes(v for px in row for v in px) for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def changed_box(before, after):
    """(x, y, w, h) of the pixels that differ between two grabs of one rectangle, or None."""
    xs, ys = [], []
    for y, (row_a, row_b) in enumerate(zip(before, after)):
        for x, (a, b) in enumerate(zip(row_a, row_b)):
            if a != b:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None
    return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


class _SelectionOwner:
    """XGetSelectionOwner through libX11: none of the command-line clients shows who owns a
    selection, and the tray host's readiness is exactly the ownership of _NET_SYSTEM_TRAY_S0."""

    def __init__(self, display):
        name = ctypes.util.find_library("X11")
        if not name:
            raise DesktopError("libX11 not found")
        x = ctypes.CDLL(name)
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetSelectionOwner.restype = ctypes.c_ulong
        x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._x = x
        self._dpy = x.XOpenDisplay(display.encode())
        if not self._dpy:
            raise DesktopError("cannot open display " + display)

    def grab(self, x, y, w, h):
        """The screen's pixels in the rectangle, as rows of (r, g, b) tuples (24-bit TrueColor)."""
        x11 = self._x
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.c_void_p
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XSync(self._dpy, 0)
        image = x11.XGetImage(self._dpy, x11.XDefaultRootWindow(self._dpy), x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise DesktopError("XGetImage failed")
        try:
            ximage = _XImage.from_address(image)
            raw = ctypes.string_at(ximage.data, ximage.bytes_per_line * h)
            step = ximage.bits_per_pixel // 8
            return [[(raw[r * ximage.bytes_per_line + c * step + 2], raw[r * ximage.bytes_per_line + c * step + 1],
                      raw[r * ximage.bytes_per_line + c * step]) for c in range(w)] for r in range(h)]
        finally:
            libc_free = _libc.free
            libc_free.argtypes = [ctypes.c_void_p]
            data = _XImage.from_address(image).data
            libc_free(data)
            libc_free(ctypes.c_void_p(image))

    def owner(self, selection):
        atom = self._x.XInternAtom(self._dpy, selection.encode(), 0)
        return self._x.XGetSelectionOwner(self._dpy, atom)

    def close(self):
        if self._dpy:
            self._x.XCloseDisplay(self._dpy)
            self._dpy = None


class Window:
    """A window as xwininfo -tree shows it: id, WM_CLASS text, absolute geometry."""

    def __init__(self, wid, klass, x, y, w, h):
        self.wid, self.klass, self.x, self.y, self.w, self.h = wid, klass, x, y, w, h

    def centre(self):
        return self.x + self.w // 2, self.y + self.h // 2

    def __repr__(self):
        return "Window(0x%x %s %dx%d+%d+%d)" % (self.wid, self.klass, self.w, self.h, self.x, self.y)


_TREE_LINE = re.compile(r'^\s*(0x[0-9a-f]+) .*?: \((.*?)\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)\s*$')


def _read_line(rfd, proc, what, log_text, timeout=15):
    """The first line a starting program writes to rfd (Xvfb's display, the bus's address)."""
    text = b""
    deadline = time.monotonic() + timeout
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([rfd], [], [], left)[0]:
            raise DesktopError("%s did not report within %d s:\n%s" % (what, timeout, log_text()))
        chunk = os.read(rfd, 256)
        if not chunk:
            raise DesktopError("%s ended before reporting (exit %s):\n%s" % (what, proc.poll(), log_text()))
        text += chunk
    return text.decode().strip()


def processes_with_env(entry, uid=None):
    """Pids of the processes of user uid (this user when None) whose environment holds entry
    ("NAME=value")."""
    want = entry.encode() + b"\0"
    uid = os.getuid() if uid is None else uid
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.stat("/proc/" + name).st_uid != uid:
                continue
            with open("/proc/%s/environ" % name, "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if environ.startswith(want) or b"\0" + want in environ:
            found.append(int(name))
    return found


class Desktop:
    """tray: "trayer" starts the XEmbed tray host with the desktop; None leaves the tray to the
    test (a StatusNotifierItem panel started with start_service, or no tray at all)."""

    NAME = "openbox"

    @classmethod
    def missing(cls):
        """What this desktop needs beyond the tools every desktop uses."""
        return []

    def __init__(self, tray="trayer"):
        self.workdir = tempfile.mkdtemp(prefix="nimbrel-e2e-desktop-")
        self.with_tray = tray == "trayer"
        self.display = None
        self.bus_address = None
        self.bus = None
        self.xvfb = None
        self.wm = None
        self.tray = None
        self.services = {}  # name -> Popen, in start order
        self._sel = None
        self._logs = []
        for d in ("config", "cache", "data"):
            os.makedirs(os.path.join(self.workdir, d), exist_ok=True)
        # The session's runtime folder, for desktops whose programs share one (GNOME, Plasma).
        self.runtime_dir = os.path.join(self.workdir, "runtime")
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)

    # --- life cycle -------------------------------------------------------------------------

    def start(self):
        try:
            self._start_bus()
            self._start_xvfb()
            self._start_wm()
            if self.with_tray:
                self.start_tray()
        except BaseException:
            self.stop()
            raise

    def stop(self):
        for name in reversed(list(self.services)):
            self.stop_service(name)
        for proc in (self.tray, self.wm, self.bus, self.xvfb):
            _kill(proc)
        self.tray = self.wm = self.bus = self.xvfb = None
        # What the bus started by activation (xfconfd, the accessibility bus) and anything a test
        # forgot: every process of this session carries the bus's address in its environment.
        self.end_leftovers()
        if self._sel:
            # The display is gone; closing the connection would only report that.
            self._sel = None
        for f in self._logs:
            f.close()
        self._logs = []
        shutil.rmtree(self.workdir, ignore_errors=True)

    def leftovers(self):
        """Pids of processes still running in this desktop's session bus."""
        if not self.bus_address:
            return []
        return [p for p in processes_with_env("DBUS_SESSION_BUS_ADDRESS=" + self.bus_address) if p != os.getpid()]

    def end_leftovers(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = self.leftovers()
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            if not pids or wait_until(lambda: not self.leftovers(), 2):
                return

    def env(self, extra=None):
        env = dict(os.environ)
        for name in ("DBUS_SESSION_BUS_PID", "DBUS_SESSION_BUS_WINDOWID", "SESSION_MANAGER",
                     "XDG_SESSION_ID", "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS"):
            env.pop(name, None)
        if self.display:
            env["DISPLAY"] = self.display
        # Set for every program of the desktop, so that none of them autolaunches a bus of its own.
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address or "disabled:"
        env["XDG_CONFIG_HOME"] = os.path.join(self.workdir, "config")
        env["XDG_CACHE_HOME"] = os.path.join(self.workdir, "cache")
        env["XDG_DATA_HOME"] = os.path.join(self.workdir, "data")
        env.update(extra or {})
        return env

    # --- the session bus ----------------------------------------------------------------------

    def _start_bus(self):
        # A socket path chosen here, not an abstract one: unique to this desktop, so that its
        # processes can be found by it, and gone with the work folder.
        address = "unix:path=" + os.path.join(self.workdir, "bus")
        rfd, wfd = os.pipe()
        try:
            self.bus = popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                              "--print-address=%d" % wfd],
                             pass_fds=[wfd], env=self.env({"DBUS_SESSION_BUS_ADDRESS": address}),
                             stdin=subprocess.DEVNULL, stdout=self._log("dbus"), stderr=subprocess.STDOUT)
            os.close(wfd)
            wfd = -1
            _read_line(rfd, self.bus, "dbus-daemon", lambda: self.log_text("dbus"))
        finally:
            os.close(rfd)
            if wfd >= 0:
                os.close(wfd)
        self.bus_address = address

    def bus_call(self, dest, path, method, *args, check=True):
        """A method call on the session bus (dbus-send --print-reply); the reply as text."""
        return self.run(["dbus-send", "--session", "--print-reply", "--dest=" + dest, path, method] + list(args),
                        check=check)

    def bus_names(self):
        out = self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames",
                            check=False)
        return re.findall(r'string "([^"]*)"', out)

    def bus_property(self, dest, path, interface, name):
        """A property's reply as dbus-send prints it, or "" when it cannot be read."""
        return self.bus_call(dest, path, "org.freedesktop.DBus.Properties.Get", "string:" + interface,
                             "string:" + name, check=False)

    def bus_serial(self):
        """The number of the unique name the bus gives a new connection now (":1.N"): the bus
        numbers its connections in order, so two readings tell how many were opened between
        them (the reading's own connection included)."""
        out = self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId")
        m = re.search(r"destination=:1\.(\d+)", out)
        if not m:
            raise DesktopError("no unique name in the bus's reply: " + out)
        return int(m.group(1))

    def share_with_activated(self, names):
        """Gives the programs the bus starts on demand these variables of the desktop's env()
        (the bus itself was started before the display existed)."""
        env = self.env()
        pairs = ",".join("%s,%s" % (n, env[n]) for n in names if n in env)
        self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.UpdateActivationEnvironment", "dict:string:string:" + pairs)

    def bus_pid(self):
        return None if self.bus is None else self.bus.pid

    # --- services of the session (tray hosts, the accessibility bus, ...) ------------------------

    def start_service(self, name, argv, ready=None, timeout=10, env=None):
        """Starts argv in this desktop's session under name, and waits until ready() is true (when
        given). stop() ends it; so does stop_service(name)."""
        if name in self.services:
            self.stop_service(name)
        proc = popen(argv, env=self.env(env), stdin=subprocess.DEVNULL, stdout=self._log(name),
                     stderr=subprocess.STDOUT)
        self.services[name] = proc
        if ready is not None and not wait_until(lambda: proc.poll() is None and ready(), timeout):
            raise DesktopError("%s was not ready within %d s (exit %s):\n%s" % (name, timeout, proc.poll(),
                                                                                  self.log_text(name)))
        return proc

    def stop_service(self, name, sig=signal.SIGTERM):
        _kill(self.services.pop(name, None), sig)

    def _log(self, name):
        f = open(os.path.join(self.workdir, name + ".log"), "wb")
        self._logs.append(f)
        return f

    def log_text(self, name):
        try:
            with open(os.path.join(self.workdir, name + ".log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def _start_xvfb(self):
        rfd, wfd = os.pipe()
        try:
            self.xvfb = popen(
                ["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                 "-noreset"],
                pass_fds=[wfd], stdin=subprocess.DEVNULL, stdout=self._log("xvfb"),
                stderr=subprocess.STDOUT)
            os.close(wfd)
            wfd = -1
            number = _read_line(rfd, self.xvfb, "Xvfb", lambda: self.log_text("xvfb"))
        finally:
            os.close(rfd)
            if wfd >= 0:
                os.close(wfd)
        self.display = ":" + number
        self._sel = _SelectionOwner(self.display)

    def _start_wm(self):
        rc = os.path.join(self.workdir, "rc.xml")
        with open(rc, "w") as f:
            f.write(OPENBOX_RC)
        self.wm = popen(["openbox", "--sm-disable", "--config-file", rc], env=self.env(),
                        stdin=subprocess.DEVNULL, stdout=self._log("openbox"), stderr=subprocess.STDOUT)
        if not wait_until(lambda: self._sel.owner("WM_S0") and self._wm_check(), 10):
            raise DesktopError("openbox did not take the screen within 10 s:\n" + self.log_text("openbox"))

    def _wm_check(self):
        out = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        m = re.search(r"window id # (0x[0-9a-f]+)", out)
        return bool(m) and "Openbox" in self.run(["xprop", "-id", m.group(1), "_NET_WM_NAME"], check=False)

    def start_tray(self):
        self.tray = popen(["trayer"] + TRAYER_ARGS, env=self.env(), stdin=subprocess.DEVNULL,
                          stdout=self._log("trayer"), stderr=subprocess.STDOUT)
        if not wait_until(lambda: self.tray_owner() and self.tray_panel(), 10):
            raise DesktopError("trayer did not own the tray within 10 s:\n" + self.log_text("trayer"))

    def kill_tray(self):
        """The tray host dies (SIGKILL, as in a crash): the tray selection goes with it."""
        _kill(self.tray, signal.SIGKILL)
        self.tray = None
        if not wait_until(lambda: not self.tray_owner(), 5):
            raise DesktopError("the tray selection outlived trayer")

    def tray_owner(self):
        return self._sel.owner("_NET_SYSTEM_TRAY_S0")

    def grab(self, x, y, w, h):
        """The screen's pixels in a rectangle, as rows of (r, g, b)."""
        return self._sel.grab(x, y, w, h)

    # --- queries ------------------------------------------------------------------------------

    def run(self, args, check=True, timeout=10):
        """Runs an X client on this display; returns its standard output as text."""
        try:
            r = subprocess.run(args, env=self.env(), stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=timeout)
        except subprocess.TimeoutExpired:
            raise DesktopError("%s did not finish within %s s" % (args[0], timeout))
        if check and r.returncode != 0:
            raise DesktopError("%s failed (%d): %s" % (" ".join(args), r.returncode,
                                                       r.stderr.decode(errors="replace")))
        return r.stdout.decode(errors="replace")

    def search(self, *args):
        """Window ids found by xdotool search with the given criteria."""
        out = self.run(["xdotool", "search"] + list(args), check=False)
        return [int(w) for w in out.split()]

    def tray_panel(self):
        """The trayer window that holds the docked icons, or None."""
        for wid in self.search("--classname", "^panel$"):
            if '"panel", "trayer"' in self.prop(wid, "WM_CLASS"):
                return wid
        return None

    def tree(self, wid):
        """Every window below wid, with its WM_CLASS and absolute geometry."""
        out = self.run(["xwininfo", "-tree", "-id", str(wid)], check=False)
        result = []
        for line in out.splitlines():
            m = _TREE_LINE.match(line)
            if m:
                result.append(Window(int(m.group(1), 16), m.group(2), int(m.group(5)), int(m.group(6)),
                                     int(m.group(3)), int(m.group(4))))
        return result

    def prop(self, wid, name):
        return self.run(["xprop", "-id", str(wid), name], check=False)

    def pid_of(self, wid):
        m = re.search(r"= (\d+)", self.prop(wid, "_NET_WM_PID"))
        return int(m.group(1)) if m else None

    def map_state(self, wid):
        """'IsViewable', 'IsUnMapped', 'IsUnviewable', or None when the window does not exist."""
        out = self.run(["xwininfo", "-id", str(wid)], check=False)
        m = re.search(r"Map State: (\w+)", out)
        return m.group(1) if m else None

    def wm_state(self, wid):
        """ICCCM WM_STATE: 'Normal', 'Iconic', 'Withdrawn', or None when the property is absent."""
        m = re.search(r"window state: (\w+)", self.prop(wid, "WM_STATE"))
        return m.group(1) if m else None

    def is_shown(self, wid):
        return self.map_state(wid) == "IsViewable"

    def docked_icons(self, pid):
        """The viewable windows of process pid embedded in the tray host's panel."""
        panel = self.tray_panel()
        if panel is None:
            return []
        return [w for w in self.tree(panel)
                if '"' in w.klass and self.pid_of(w.wid) == pid and self.is_shown(w.wid)]

    def visible_windows(self, pid):
        """Viewable top-level windows (menus, dialogs) of process pid."""
        return [w for w in self.search("--all", "--onlyvisible", "--pid", str(pid), "--name", ".*")]

    # --- user input ---------------------------------------------------------------------------

    def activate(self, wid):
        self.run(["xdotool", "windowactivate", "--sync", str(wid)], check=False, timeout=5)

    def key(self, *keys):
        self.run(["xdotool", "key", "--delay", "40"] + list(keys))

    def click(self, x, y, button=1, repeat=1):
        self.run(["xdotool", "mousemove", str(x), str(y)])
        self.run(["xdotool", "click", "--repeat", str(repeat), "--delay", "80", str(button)])

    def minimise(self, wid):
        self.run(["xdotool", "windowminimize", "--sync", str(wid)], check=False, timeout=5)

    def frame_extents(self, wid):
        """(left, right, top, bottom) of the window manager's frame around wid, or None."""
        m = re.search(r"= (\d+), (\d+), (\d+), (\d+)", self.prop(wid, "_NET_FRAME_EXTENTS"))
        return tuple(int(g) for g in m.groups()) if m else None

    def geometry(self, wid):
        """(x, y, width, height) of wid in root coordinates."""
        out = self.run(["xwininfo", "-id", str(wid)], check=False)
        vals = [re.search(p + r":\s+(-?\d+)", out) for p in
                ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")]
        return tuple(int(v.group(1)) for v in vals) if all(vals) else None

    def close_box(self, wid):
        """Where the close button of wid's title bar is: the right end of the title bar, whose
        buttons are squares as high as the title bar's inner part (titleLayout ends with C)."""
        ext, geo = self.frame_extents(wid), self.geometry(wid)
        if not ext or not geo:
            return None
        left, right, top, _ = ext
        x, y, w, _ = geo
        return x + w + right - top // 2 - 1, y - top // 2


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

    def _start_wm(self):
        self._start_system_bus()
        self.share_with_activated(["DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SYSTEM_BUS_ADDRESS"])
        settings = [("org.gnome.shell", "enabled-extensions", "[%s]" % ("'%s'" % self.EXTENSION if self.EXTENSION else "")),
                    ("org.gnome.shell", "welcome-dialog-last-shown-version", "'999'"),
                    ("org.gnome.desktop.notifications", "show-banners", "false")]
        for schema, key, value in settings:
            self.run(["gsettings", "set", schema, key, value])
        env = {"LIBGL_ALWAYS_SOFTWARE": "1", "NO_AT_BRIDGE": "1"}
        self.start_service(self.NAME, ["gnome-shell", "--x11", "--replace", "--sm-disable"], env=env,
                           ready=lambda: self._sel.owner("WM_S0") and "org.gnome.Shell" in self.bus_names(),
                           timeout=60)
        self.wm = self.services[self.NAME]
        if self.EXTENSION and not wait_until(self.watcher_up, 20):
            raise DesktopError("%s did not start its tray:\n%s" % (self.EXTENSION, self.log_text(self.NAME)))
        # The shell ends its start-up animation on the overview: leave it, as a user does, with
        # Escape, once it is there.
        if not wait_until(self.overview_active, 30, 0.2):
            raise DesktopError("the shell never finished starting:\n" + self.log_text(self.NAME))
        if not wait_until(lambda: self.overview_active() is False or self._escape(), 20, 0.5):
            raise DesktopError("the shell stays in its overview:\n" + self.log_text(self.NAME))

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
        env = {"QT_QPA_PLATFORM": "xcb"}
        # What the bus starts on demand (kglobalaccel5 for KWin's keys, kactivitymanagerd, which
        # plasmashell will not load without) needs the display and the session's variables.
        self.share_with_activated(["DISPLAY", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
                                   "KDE_SESSION_VERSION", "QT_QPA_PLATFORM"])
        self.start_service("kwin_x11", ["kwin_x11", "--replace"], env=env,
                           ready=lambda: self._sel.owner("WM_S0"), timeout=30)
        self.wm = self.services["kwin_x11"]
        # KWin's keys work once it has handed them to kglobalaccel5.
        if not wait_until(lambda: "Window Minimize" in self.bus_call(
                "org.kde.kglobalaccel", "/component/kwin", "org.kde.kglobalaccel.Component.shortcutNames",
                check=False), 30, 0.3):
            raise DesktopError("KWin's shortcuts never reached kglobalaccel5:\n" + self.log_text("kwin_x11"))
        self.start_kded()
        self.start_plasmashell()
        # The first key of a fresh X server's session reaches no shortcut of KWin's (kglobalaccel5
        # takes its keyboard map then); a plain Shift spends it.
        self.key("shift")

    def start_kded(self):
        self.start_service("kded5", ["kded5"], env={"QT_QPA_PLATFORM": "xcb"},
                           ready=lambda: "org.kde.StatusNotifierWatcher" in self.bus_names(), timeout=30)

    def start_plasmashell(self):
        self.start_service("plasmashell", ["plasmashell", "--no-respawn"],
                           env={"QT_QPA_PLATFORM": "xcb"},
                           ready=lambda: self.host_names() and self.search("--onlyvisible", "--classname",
                                                                           "^plasmashell$"), timeout=90)

    def host_names(self):
        return [n for n in self.bus_names() if n.startswith("org.kde.StatusNotifierHost-")]

    def stop(self):
        self.wm = None
        super().stop()


class ClientListWatch:
    """The window manager's client list as it changes (xprop -spy on the root window): the
    moment a window is managed, which openbox does as it maps it, read without polling."""

    def __init__(self, desktop):
        self.p = subprocess.Popen(["xprop", "-root", "-spy", "_NET_CLIENT_LIST"], env=desktop.env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buf = b""
        self.known = set()
        self.new = []  # (moment, window id) of windows that joined the list
        self.read(0.5)  # the list as it is now
        self.known.update(w for _, w in self.new)
        self.new = []

    def read(self, timeout=0.0):
        fd = self.p.stdout.fileno()
        while select.select([fd], [], [], timeout)[0]:
            t = time.monotonic()
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            self.buf += chunk
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                for w in re.findall(rb"0x[0-9a-f]+", line):
                    wid = int(w, 16)
                    if wid not in self.known:
                        self.known.add(wid)
                        self.new.append((t, wid))
            timeout = 0.0

    def stop(self):
        self.p.kill()
        self.p.wait()


def _kill(proc, sig=signal.SIGTERM):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, sig)
    except OSError:
        proc.send_signal(sig)
    try:
        proc.wait(timeout=3)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            proc.kill()
        proc.wait(timeout=3)
