"""The X side of a desktop: an Xvfb display, and the X queries and user input the tests need,
done with the ordinary X clients (xdotool, xprop, xwininfo) so that the tests see what a user and
other programs see; what those clients cannot tell (a selection's owner, the screen's pixels)
through libX11.
"""

import ctypes
import ctypes.util
import os
import re
import select
import subprocess
import time

from session import DesktopError, Session, popen, read_first_line

_libc = ctypes.CDLL(None, use_errno=True)


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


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


class XDesktop(Session):
    """A session with an X display of its own (Xvfb); the window manager is the subclass's."""

    OWN = ("bus", "xvfb")

    def __init__(self):
        super().__init__()
        self.xvfb = None
        self._sel = None

    def _stopped(self):
        if self._sel:
            # The display is gone; closing the connection would only report that.
            self._sel = None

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
            number = read_first_line(rfd, self.xvfb, "Xvfb", lambda: self.log_text("xvfb"))
        finally:
            os.close(rfd)
            if wfd >= 0:
                os.close(wfd)
        self.display = ":" + number
        self._sel = _SelectionOwner(self.display)

    def grab(self, x, y, w, h):
        """The screen's pixels in a rectangle, as rows of (r, g, b)."""
        return self._sel.grab(x, y, w, h)

    # --- queries ------------------------------------------------------------------------------

    def search(self, *args):
        """Window ids found by xdotool search with the given criteria."""
        out = self.run(["xdotool", "search"] + list(args), check=False)
        return [int(w) for w in out.split()]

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

    def move_pointer(self, x, y):
        self.run(["xdotool", "mousemove", str(x), str(y)])

    def press(self, button=1):
        """A click where the pointer is."""
        self.run(["xdotool", "click", str(button)])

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


