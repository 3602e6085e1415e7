#!/usr/bin/python3
"""The monitor window on a high-resolution screen (QT_SCALE_FACTOR 2 and 1.5), read back from the
real X server: the readings are drawn at the screen's resolution, not enlarged from a drawing at
1x, and no light seam lies between the readings and their black frame.

    tests/e2e/test_hidpi.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
        [--save-2x docs/monitor-2x.png]
"""

import ctypes
import ctypes.util
import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import wait_until  # noqa: E402
from harness import DesktopCase, connected, use_programs_of  # noqa: E402

SAVE_2X = None


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Picture:
    """A window's pixels as the X server holds them: rows of (r, g, b)."""

    def __init__(self, width, height, rows):
        self.width, self.height, self.rows = width, height, rows

    @classmethod
    def of_window(cls, display, wid):
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        dpy = x.XOpenDisplay(display.encode())
        try:
            attrs = (ctypes.c_int * 64)()  # XWindowAttributes begins with x, y, width, height
            x.XGetWindowAttributes(dpy, wid, attrs)
            width, height = attrs[2], attrs[3]
            image = x.XGetImage(dpy, wid, 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
            if not image or image.contents.bits_per_pixel != 32:
                raise AssertionError("cannot read the window's pixels")
            stride = image.contents.bytes_per_line
            data = ctypes.string_at(image.contents.data, stride * height)
            x.XDestroyImage(image)
        finally:
            x.XCloseDisplay(dpy)
        rows = []
        for y in range(height):
            line = data[y * stride:y * stride + 4 * width]
            rows.append([(line[i + 2], line[i + 1], line[i]) for i in range(0, len(line), 4)])
        return cls(width, height, rows)

    def save_png(self, path):
        raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in self.rows)

        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

    def black_box(self):
        """(left, top, right, bottom) of the readings' black frame: rows and columns mostly black."""
        def black(p):
            return max(p) < 16
        def longest_run(indices):
            runs, start = [], None
            for i, n in enumerate(indices):
                if start is None or n != indices[i - 1] + 1:
                    start = n
                runs.append((n - start, start, n))
            return max(runs)[1:]
        # The longest run: the status bar's pane borders are dark lines across most of the width.
        top, bottom = longest_run([y for y in range(self.height) if sum(black(p) for p in self.rows[y]) > self.width // 2])
        left, right = longest_run([x for x in range(self.width)
                                   if sum(black(self.rows[y][x]) for y in range(top, bottom + 1)) > (bottom - top) // 2])
        return left, top, right, bottom

    def mixed_blocks(self, left, top, right, bottom, background):
        """Of the 2 x 2 blocks of the area that hold more than background, how many are not of one
        colour: none where a drawing at 1x was enlarged pixel for pixel."""
        blocks = mixed = 0
        for y in range(top - top % 2, bottom - 1, 2):
            for x in range(left - left % 2, right - 1, 2):
                a, b = self.rows[y][x:x + 2]
                c, d = self.rows[y + 1][x:x + 2]
                same = a == b == c == d
                if same and a == background:
                    continue
                blocks += 1
                mixed += 0 if same else 1
        return mixed, blocks


class HighDpiTest(DesktopCase):
    TRAY = None

    def shot(self, scale):
        """The connected monitor's window at scale ("Xft.dpi 192": the X resource desktops set for
        2x, else QT_SCALE_FACTOR), and (frame, status bar area) in it."""
        if scale.startswith("Xft.dpi"):
            dpi = scale.split()[1]
            self.desktop.run(["xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                              "Xft.dpi:\t%s\n" % dpi])
            self.addCleanup(self.desktop.run, ["xprop", "-root", "-remove", "RESOURCE_MANAGER"])
        else:
            os.environ["QT_SCALE_FACTOR"] = scale
        self.end_monitors()
        try:
            mon = self.start_monitor()
        finally:
            os.environ.pop("QT_SCALE_FACTOR", None)
        self.start_sim()
        mon.wait_text(connected(21, 45, 757), 6)
        # The window has painted what the file says once the readings are blue on black.
        def painted():
            picture = Picture.of_window(self.desktop.display, mon.window)
            box = picture.black_box()
            blue = sum(1 for row in picture.rows[box[1]:box[3]] for p in row if p[2] > 150 and p[0] < 80)
            return (picture, box) if blue > 100 else None
        got = wait_until(painted, 5, 0.2)
        self.assertTrue(got, "the readings were not painted\n" + mon.describe())
        return got

    def check(self, scale):
        picture, (left, top, right, bottom) = self.shot(scale)
        # The status bar lies over the bottom of the frame, as the window's layout has it: the
        # frame's own edges are its top, left and right ones, down to where the bar begins.
        while bottom > top and max(max(picture.rows[bottom][left]), max(picture.rows[bottom][right])) > 60:
            bottom -= 1
        # The frame's outer three device pixels on those sides, and the panel's edges inside: black.
        ring = [(x, y) for y in range(top, bottom + 1) for x in range(left, right + 1)
                if min(x - left, right - x, y - top) < 3]
        light = [(x, y) for x, y in ring if max(picture.rows[y][x]) > 60]
        self.assertEqual(light[:10], [], "a light seam along the readings' frame at %s" % scale)

        panel = picture.mixed_blocks(left + 3, top + 3, right - 3, bottom - 3, (0, 0, 0))
        # The status bar below the frame: dark text on the window's light background.
        bar_top = bottom + (picture.height - bottom) // 3
        background = picture.rows[picture.height - 2][picture.width - 2]
        bar = picture.mixed_blocks(2, bar_top, picture.width - 2, picture.height - 3, background)
        label = scale if scale.startswith("Xft") else scale + "x"
        sys.stderr.write("\n%s: readings %d of %d 2x2 blocks not of one colour (%.0f %%), status bar %d of %d (%.0f %%)\n"
                         % (label, panel[0], panel[1], 100.0 * panel[0] / max(1, panel[1]), bar[0], bar[1],
                            100.0 * bar[0] / max(1, bar[1])))
        return picture, panel, bar

    def test_2x_readings_are_sharp_without_seam(self):
        for scale in ("2", "Xft.dpi 192"):
            with self.subTest(scale=scale):
                picture, panel, bar = self.check(scale)
                self.assertGreater(panel[1], 200, "the readings hold text")
                self.assertGreater(bar[1], 50, "the status bar holds text")
                # Pixel-doubled text has no such block at all; text drawn at 2x about as many as the bar's.
                self.assertGreater(panel[0] / panel[1], 0.5 * bar[0] / bar[1])
                if SAVE_2X and scale == "2":
                    picture.save_png(SAVE_2X)

    def test_1_5x_without_seam(self):
        self.check("1.5")


def main():
    global SAVE_2X
    rest = use_programs_of(sys.argv)
    if "--save-2x" in rest:
        i = rest.index("--save-2x")
        SAVE_2X = os.path.abspath(rest[i + 1])
        del rest[i:i + 2]
    unittest.main(argv=rest)


if __name__ == "__main__":
    main()
