"""What a desktop whose shell is a Wayland compositor changes for the tests: there is no Xvfb
(the compositor brings its own Xwayland, whose X display the monitor takes as it takes the one
any Wayland session offers, and where the X clients still read the windows), and xdotool reaches
only X clients, not the compositor: keys and the pointer go through the compositor's own input
path for remote or test input (the desktop's `input`), and the screen is read through its
screenshot service (the desktop's grab)."""


class CompositorDesktop:
    """A mixin before an X11 desktop's class: its shell started as the compositor by _start_wm,
    which sets `input` (key(*chords), move(x, y), press(button, repeat), close())."""

    input = None
    # The monitor started as a user of the session starts it: its own choice of Qt platform
    # (X11, through XWayland, since the session offers an X display) is what is tried.
    MONITOR_PLATFORM = None

    def start(self):
        try:
            self._start_bus()
            self._start_wm()
        except BaseException:
            self.stop()
            raise

    def key(self, *keys):
        self.input.key(*keys)

    def click(self, x, y, button=1, repeat=1):
        self.input.move(x, y)
        self.input.press(button, repeat)

    def move_pointer(self, x, y):
        self.input.move(x, y)

    def press(self, button=1):
        self.input.press(button)

    def activate(self, wid):
        """A click on the window's title bar, as a user gives it the focus (an X client's
        activation request without a user's time stamp is one the compositor may refuse)."""
        ext, geo = self.frame_extents(wid), self.geometry(wid)
        if ext and geo:
            self.click(geo[0] + geo[2] // 2, geo[1] - ext[2] // 2)

    def stop(self):
        if self.input:
            self.input.close()
            self.input = None
        super().stop()
