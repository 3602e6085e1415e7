"""GNOME Shell 43 as its sessions run it, for the desktop tests."""

import os
import re
import shutil

from desktop import Desktop, DesktopError, wait_until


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

