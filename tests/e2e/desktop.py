"""A real desktop for the end-to-end tests, soak and benchmarks: a private D-Bus session bus
(session.py), Xvfb with the X queries and user input the tests need (xserver.py), the openbox
window manager and (by default) the trayer tray host. GNOME and Plasma are in gnome.py and
plasma.py, the screen's pixels in pixels.py.

What the tests take from here besides the desktop (starting programs, bounded waits, the client
list as it changes) is named below so that they need import only this module for it.
"""

import os
import re
import shutil
import signal
import subprocess

from session import DesktopError, kill_process, popen, processes_with_env, wait_until
from xserver import ClientListWatch, XDesktop

__all__ = ["ClientListWatch", "Desktop", "DesktopError", "missing_tools", "popen", "processes_with_env",
           "wait_until"]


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


def missing_tools():
    return [t for t in REQUIRED_TOOLS if shutil.which(t) is None]


class Desktop(XDesktop):
    """tray: "trayer" starts the XEmbed tray host with the desktop; None leaves the tray to the
    test (a StatusNotifierItem panel started with start_service, or no tray at all)."""

    NAME = "openbox"
    OWN = ("tray", "wm", "bus", "xvfb")

    @classmethod
    def missing(cls):
        """What this desktop needs beyond the tools every desktop uses."""
        return []

    def __init__(self, tray="trayer"):
        super().__init__()
        self.with_tray = tray == "trayer"
        self.wm = None
        self.tray = None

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
        kill_process(self.tray, signal.SIGKILL)
        self.tray = None
        if not wait_until(lambda: not self.tray_owner(), 5):
            raise DesktopError("the tray selection outlived trayer")

    def tray_owner(self):
        return self._sel.owner("_NET_SYSTEM_TRAY_S0")

    def tray_panel(self):
        """The trayer window that holds the docked icons, or None."""
        for wid in self.search("--classname", "^panel$"):
            if '"panel", "trayer"' in self.prop(wid, "WM_CLASS"):
                return wid
        return None

    def docked_icons(self, pid):
        """The viewable windows of process pid embedded in the tray host's panel."""
        panel = self.tray_panel()
        if panel is None:
            return []
        return [w for w in self.tree(panel)
                if '"' in w.klass and self.pid_of(w.wid) == pid and self.is_shown(w.wid)]

