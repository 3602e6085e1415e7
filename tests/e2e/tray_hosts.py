"""Tray hosts as a user has them, each started in a desktop's own session bus: trayer (XEmbed),
xfce4-panel 4.18 with its Status Tray plugin and lxqt-panel with its Status Notifier plugin
(StatusNotifierItem). Each host knows how to start, how to die as in a crash, and where on the
screen a program's icon is, so that tests click it as a user would. D-Bus is used only to look.
"""

import os
import re
import signal

from desktop import DesktopError, wait_until
from desktop_wait import wait_for_desktop
from pixels import changed_box

WATCHER = "org.kde.StatusNotifierWatcher"

XFCE_PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="icon-size" type="int" value="22"/>
    </property>
  </property>
</channel>
"""

LXQT_PANEL_CONF = """[General]
__userfile__=true
panels=panel1

[panel1]
alignment=-1
desktop=0
position=Top
panelSize=28
iconSize=22
plugins=statusnotifier
width=100
width-percent=true
hidable=false

[statusnotifier]
type=statusnotifier
"""


def pixmaps_of(reply):
    """The (width, height) of each whole image in an IconPixmap reply as dbus-send prints it
    (an array of structs: int32 width, int32 height, array of bytes holding ARGB32 pixels). An
    image counts only when it has a size and its bytes fill it."""
    whole = []
    pattern = r"int32 (\d+)\s+int32 (\d+)\s+array of bytes \[([0-9a-fA-F\s]*)\]"
    for w, h, data in re.findall(pattern, reply):
        w, h = int(w), int(h)
        if w > 0 and h > 0 and len(data.split()) == w * h * 4:
            whole.append((w, h))
    return whole


class TrayHost:
    """One host in a desktop. kind: "xembed" or "sni"."""

    name = None
    kind = None
    tools = []

    def __init__(self, desktop):
        self.desktop = desktop

    def start(self):
        raise NotImplementedError

    def crash(self):
        """The host dies at once (SIGKILL), as in a crash; its tray goes with it."""
        self.desktop.stop_service(self.name, signal.SIGKILL)
        self.wait_gone()

    def wait_gone(self):
        pass

    def icons(self, pid):
        """Screen rectangles (x, y, w, h) of the icons of process pid that the host shows."""
        raise NotImplementedError


class Trayer(TrayHost):
    name = "trayer"
    kind = "xembed"
    tools = ["trayer"]

    def start(self):
        self.desktop.start_tray()

    def crash(self):
        self.desktop.kill_tray()

    def icons(self, pid):
        return [(w.x, w.y, w.w, w.h) for w in self.desktop.docked_icons(pid)]


class StatusNotifierHost(TrayHost):
    kind = "sni"

    def watcher_up(self):
        return WATCHER in self.desktop.bus_names()

    def wait_gone(self):
        if not wait_until(lambda: not self.watcher_up(), 5):
            raise DesktopError("%s's watcher outlived it" % self.name)

    def items(self):
        """The bus names of the items registered with the watcher."""
        out = self.desktop.bus_property(WATCHER, "/StatusNotifierWatcher", WATCHER, "RegisteredStatusNotifierItems")
        return re.findall(r'string "([^"]*)"', out)

    def item_of(self, pid):
        """(service, path) of process pid's item, or None."""
        for item in self.items():
            # "service/path" as KDE's watcher lists an item; GNOME's extension lists "service@path".
            if "@" in item:
                service, _, path = item.partition("@")
            else:
                service, _, path = item.partition("/")
                path = "/" + path if path else "/StatusNotifierItem"
            owner_pid = self._pid_of(service)
            if owner_pid == pid:
                return service, path
        return None

    def _pid_of(self, service):
        out = self.desktop.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + service,
                                    check=False)
        m = re.search(r"uint32 (\d+)", out)
        if m:
            return int(m.group(1))
        # An item registered by its well-known name: the pid is in the name.
        m = re.match(r"org\.kde\.StatusNotifierItem-(\d+)-\d+", service)
        return int(m.group(1)) if m else None

    def item_property(self, pid, name):
        item = self.item_of(pid)
        if item is None:
            return ""
        return self.desktop.bus_property(item[0], item[1], "org.kde.StatusNotifierItem", name)

    panel_class = None

    def panel_window(self):
        ids = self.desktop.search("--onlyvisible", "--classname", "^%s$" % self.panel_class)
        return ids[0] if ids else None

    def panel_rect(self):
        panel = self.panel_window()
        return self.desktop.geometry(panel) if panel is not None else None

    empty = None

    def _settle(self):
        """Remembers the empty panel's pixels, once it has stopped changing: an icon is found
        later as the part of the panel that changed. Taken at the first start only: a host
        started again may show an icon at once."""
        self.rect = wait_for_desktop("%s showed its panel" % self.name, self.panel_rect, 0.1)
        if not self.rect:
            raise DesktopError("%s shows no panel:\n%s" % (self.name, self.desktop.log_text(self.name)))
        if self.empty is not None:
            return
        last = [None]

        def stable():
            now = self.desktop.grab(*self.rect)
            same = now == last[0]
            last[0] = now
            return same

        wait_until(stable, 5, 0.3)
        self.empty = last[0]

    def rebase(self):
        """Takes the panel as it is now, with no icon of the program in it, as the empty panel:
        a full desktop's panel goes on changing after its start (Plasma's)."""
        self.rect = self.panel_rect()
        self.empty = self.desktop.grab(*self.rect)

    def icons(self, pid, drawn_only=False):
        """The host draws the icons itself, inside its panel; with one program's icon in the
        panel, the icon is what changed there since the panel was empty. drawn_only: what the
        panel shows, whether or not the item is still registered (an icon fading out)."""
        if not drawn_only and self.item_of(pid) is None:
            return []
        box = changed_box(self.empty, self.desktop.grab(*self.rect))
        if box is None:
            return []
        return [(self.rect[0] + box[0], self.rect[1] + box[1], box[2], box[3])]


class XfcePanel(StatusNotifierHost):
    name = "xfce4-panel"
    panel_class = "xfce4-panel"
    tools = ["xfce4-panel"]

    def start(self):
        d = os.path.join(self.desktop.env()["XDG_CONFIG_HOME"], "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "xfce4-panel.xml"), "w") as f:
            f.write(XFCE_PANEL_XML)
        self.desktop.start_service(self.name, ["xfce4-panel", "--disable-wm-check", "--sm-client-disable"],
                                   ready=self.watcher_up, timeout=20)
        self._settle()


class LxqtPanel(StatusNotifierHost):
    name = "lxqt-panel"
    panel_class = "lxqt-panel"
    tools = ["lxqt-panel"]

    def start(self):
        d = os.path.join(self.desktop.env()["XDG_CONFIG_HOME"], "lxqt")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "panel.conf")
        with open(conf, "w") as f:
            f.write(LXQT_PANEL_CONF)
        self.desktop.start_service(self.name, ["lxqt-panel", "--config", conf],
                                   ready=self.watcher_up, timeout=20, env={"QT_QPA_PLATFORM": "xcb"})
        self._settle()


class GnomeShellTray(StatusNotifierHost):
    """The AppIndicator extension's tray in GNOME Shell's top bar (desktop.GnomeAppIndicatorDesktop):
    the shell draws the icons, left of the system menu. It goes as a user takes it away, by
    disabling the extension, and comes back by enabling it again."""

    name = "gnome-shell"
    tools = ["gnome-shell", "gnome-extensions"]
    # The top bar's right half: right of the clock, so that the minute turning changes nothing.
    STRIP = (620, 0, 404, 30)

    def panel_rect(self):
        return self.STRIP

    def start(self):
        ext = self.desktop.EXTENSION
        self.desktop.run(["gnome-extensions", "enable", ext])
        if not wait_for_desktop("%s gave a watcher" % ext, self.watcher_up, 0.1):
            raise DesktopError("enabling %s gave no watcher:\n%s" % (ext, self.desktop.log_text(self.name)))
        self._settle()

    def up(self):
        return self.watcher_up()

    def leave(self):
        """The user disables the extension."""
        self.desktop.run(["gnome-extensions", "disable", self.desktop.EXTENSION])
        self.wait_gone()


class PlasmaTray(StatusNotifierHost):
    """The system tray of Plasma's panel (desktop.PlasmaDesktop): plasmashell hosts the icons,
    kded5 keeps the watcher. plasmashell gone, the watcher stays and goes on answering that a
    host is registered; only the host's own name (org.kde.StatusNotifierHost-<pid>) leaves."""

    name = "plasmashell"
    tools = ["plasmashell", "kded5"]

    def panel_rect(self):
        """The panel's tray part: its right half less the clock (the rightmost 15%)."""
        geo = self.desktop.panel_geometry()
        if geo is None:
            return None
        x, y, w, h = geo
        return x + w // 2, y, w * 35 // 100, h

    def icons(self, pid, drawn_only=False):
        """Plasma's tray redraws its other icons too (the keyboard layout follows the active
        window) and puts a new icon left of them: the icon is the leftmost run of changed
        columns."""
        if not drawn_only and self.item_of(pid) is None:
            return []
        before, now = self.empty, self.desktop.grab(*self.rect)
        columns = [x for x in range(len(now[0])) if any(a[x] != b[x] for a, b in zip(before, now))]
        if not columns:
            return []
        end = 0
        while end + 1 < len(columns) and columns[end + 1] - columns[end] <= 3:
            end += 1
        left, right = columns[0], columns[end]
        rows = [y for y, (a, b) in enumerate(zip(before, now)) if a[left:right + 1] != b[left:right + 1]]
        return [(self.rect[0] + left, self.rect[1] + rows[0], right - left + 1, rows[-1] - rows[0] + 1)]

    def start(self):
        if "plasmashell" not in self.desktop.services or self.desktop.services["plasmashell"].poll() is not None:
            self.desktop.start_plasmashell()
        self._settle()

    def up(self):
        return self.watcher_up() and bool(self.desktop.host_names())

    def wait_gone(self):
        if not wait_until(lambda: not self.desktop.host_names(), 5):
            raise DesktopError("plasmashell's host name outlived it")

    def leave(self):
        """plasmashell ends as in a crash; kded5's watcher stays."""
        self.crash()
