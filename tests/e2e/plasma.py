"""KDE Plasma 5.27 as its sessions start it, for the desktop tests."""

import os
import shutil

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

