#!/usr/bin/python3
"""What a screen reader user hears: Orca itself, in the desktop's private session with its own
accessibility bus and a speech-dispatcher that talks to no sound card, reads the real monitor on
Xvfb against nimbrel-sim. speech-dispatcher's log is the record of speech (each message Orca
queues for the voice): the test asserts the words spoken, not the events on the bus, which were
there all along while Orca dropped them. Orca's debug log is kept for the failure messages.

    tests/e2e/test_screen_reader.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]

Needs orca, speech-dispatcher and at-spi2-core; skips where they are missing.
"""

import html
import os
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import wait_until  # noqa: E402
from harness import ABOUT_ITEM, SYSTEM_MENU_TAIL, DesktopCase, connected, keys_to_item, use_programs_of  # noqa: E402

AT_SPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
FOLLOW = 3.2  # a changed reading is rendered within this (see test_e2e.py)
LINK_DOWN = 4.0  # a silent adapter takes the link down within this
QUIET = 10.0  # how long a steady display is listened to
GATHER = 1.5  # Orca's own delay from the event to speech, with room for a sanitized build

# speech-dispatcher refuses to start without a sound output; ALSA's null device takes the
# audio of its dummy module. The words are in the server's log, written as each message comes.
SPEECHD_CONF = """AudioOutputMethod "alsa"
AudioALSADevice "null"
DefaultModule dummy
AddModule "dummy" "sd_dummy" ""
"""

# Orca's pgrep, narrowed to the processes of the session whose bus address it was started with.
ORCAS_OF_THIS_SESSION = r"""#!/bin/sh
for pid in $(/usr/bin/pgrep "$@"); do
  tr '\0' '\n' < /proc/$pid/environ 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" && echo $pid
done
exit 0
"""

_TAG = re.compile(r"<[^>]*>")
_SPOKEN = re.compile(r"Queueing message \|(.*?)\| with priority", re.S)

READINGS = "Temperature %s degrees Celsius, Humidity %s %%, Pressure %s millimetres of mercury"
NO_READINGS = "Temperature no reading, Humidity no reading, Pressure no reading"


class ScreenReaderTest(DesktopCase):
    TRAY = None

    @classmethod
    def missing(cls):
        return [what for what, ok in (("orca", shutil.which("orca")),
                                      ("speech-dispatcher", shutil.which("speech-dispatcher")),
                                      ("at-spi2-core", os.access(AT_SPI_LAUNCHER, os.X_OK))) if not ok]

    @classmethod
    def set_up_desktop(cls):
        d = cls.desktop
        d.start_service("at-spi", [AT_SPI_LAUNCHER, "--launch-immediately"],
                        ready=lambda: "org.a11y.Bus" in d.bus_names())
        # The voice's own runtime folder (its socket) and settings, both in the desktop's folder.
        run = os.path.join(d.workdir, "speech-run")
        conf = os.path.join(d.workdir, "speechd")
        prefs = os.path.join(d.workdir, "orca")
        os.makedirs(run, mode=0o700)
        os.makedirs(conf)
        os.makedirs(prefs)
        with open(os.path.join(conf, "speechd.conf"), "w") as f:
            f.write(SPEECHD_CONF)
        env = {"XDG_RUNTIME_DIR": run}
        socket = os.path.join(run, "speech-dispatcher", "speechd.sock")
        cls.log = os.path.join(conf, "speech-dispatcher.log")
        d.start_service("speechd", ["speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", conf,
                                    "--log-level", "5", "--log-dir", conf],
                        ready=lambda: os.path.exists(socket), env=env)
        cls.orca_log = os.path.join(d.workdir, "orca-debug.out")
        d.start_service("orca", ["orca", "--debug-file", cls.orca_log, "--user-prefs", prefs],
                        ready=lambda: "Screen reader on." in cls.spoken_in(cls.read_log()), timeout=30,
                        env=dict(env, PATH=cls.orcas_of_this_session(d.workdir)))

    @staticmethod
    def orcas_of_this_session(workdir):
        """A PATH for Orca whose pgrep sees only the Orca processes on this desktop's session bus.
        Orca refuses to start beside "another screen reader process ... for this session", but
        looks for one among all of the user's processes (pgrep -u UID -x orca): desktop tests run
        side by side, or the user's own Orca, would stop this one."""
        bindir = os.path.join(workdir, "orca-bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "pgrep"), "w") as f:
            f.write(ORCAS_OF_THIS_SESSION)
        os.chmod(os.path.join(bindir, "pgrep"), 0o755)
        return bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")

    @classmethod
    def read_log(cls, path=None):
        try:
            with open(path or cls.log, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    @staticmethod
    def spoken_in(text):
        """The messages of a log as said: Orca sends SSML with a mark before each word."""
        return [html.unescape(_TAG.sub("", m)) for m in _SPOKEN.findall(text)]

    def setUp(self):
        super().setUp()
        self.mark = len(self.read_log())

    # --- what Orca said ------------------------------------------------------------------------

    def said(self):
        """The utterances since the last mark, in order."""
        return self.spoken_in(self.read_log()[self.mark:])

    def listen(self, action=None):
        """Marks the log (what was said so far is done with), then does action."""
        self.mark = len(self.read_log())
        if action is not None:
            action()

    def hear(self, predicate, timeout, what):
        """Waits for an utterance that predicate accepts; returns it. Then listens a while longer,
        so that a second utterance of the same change would be caught."""
        found = wait_until(lambda: [u for u in self.said() if predicate(u)], timeout, 0.1)
        if not found:
            self.fail_here("Orca did not say %s within %.1f s; it said %r" % (what, timeout, self.said()))
        time.sleep(GATHER)
        return found[0]

    def fail_here(self, message):
        orca = self.read_log(self.orca_log).splitlines()
        super().fail_here(message + "\n--- orca's debug log, last lines:\n" + "\n".join(orca[-40:]))

    def spoken_once(self, text, timeout, what):
        """Waits until text has been said, then checks it was said in one utterance alone."""
        self.hear(lambda u: text in u, timeout, what)
        said = self.said()
        self.assertEqual(len([u for u in said if text in u]), 1, "%s spoken more than once: %r" % (what, said))
        return said

    # --- the test -------------------------------------------------------------------------------

    def test_what_a_screen_reader_user_hears(self):
        # One monitor throughout, as a user has it; each step is checked on its own (subTest), so
        # that one that fails leaves the next to show what it shows.
        mon = self.start_monitor()
        with self.subTest("focus"):
            # The window (openbox focuses it as it maps) and then the readings, once, in words.
            self.hear(lambda u: u.startswith("Readings read only text"), 10, "the focused readings")
            said = self.said()
            self.assertIn("NIMBREL_USB_RS485 frame.", said, "the window is read as the main window it is")
            self.assertEqual([u for u in said if "Temperature" in u], [NO_READINGS + "."],
                             "on focus the readings are read once, in words")

        with self.subTest("the adapter comes"):
            self.listen()
            sim = self.start_sim()
            said = self.spoken_once(READINGS % ("+21", 45, 757), FOLLOW + 3, "the connected adapter's readings")
            self.assertIn("Nimbrel Connected", " ".join(said))

        for command, text in (("set temp -5", READINGS % (-5, 45, 757)),
                              ("set pane 3 -7", "-7"),
                              ("unplug", "USB Nimbrel Search"),
                              ("plug", READINGS % (-5, 45, 757)),
                              ("stall", "USB Nimbrel Search"),  # a silent adapter
                              ("resume", READINGS % (-5, 45, 757)),
                              ("set error 0x8000", "Error RS485 Nimbrel"),
                              ("set error 0", READINGS % (-5, 45, 757))):
            with self.subTest(command):
                self.listen(lambda: sim.command(command))
                said = self.spoken_once(text, LINK_DOWN + GATHER + 3, "the change of %r" % command)
                if command in ("unplug", "stall", "set error 0x8000"):
                    self.assertIn(NO_READINGS, " ".join(said), "the placeholders in words")

        with self.subTest("quiet"):
            self.listen()
            time.sleep(QUIET)
            self.assertEqual(self.said(), [], "spoken while nothing changed")

        with self.subTest("flat review"):
            # Keypad minus enters flat review, keypad 8 (KP_Up) reads the current line.
            self.listen(lambda: self.desktop.key("KP_Subtract"))
            self.hear(lambda u: u == "Entering flat review.", 5, "flat review")
            self.listen(lambda: self.desktop.key("KP_Up"))
            self.hear(lambda u: "Temperature" in u, 5, "the reviewed line")
            sim.command("set hum 80")
            time.sleep(FOLLOW + GATHER)
            self.listen(lambda: self.desktop.key("KP_Up"))
            self.assertEqual(self.hear(lambda u: "Temperature" in u, 5, "the reviewed line"),
                             READINGS % (-5, 80, 757), "flat review reads the current values")
            self.listen(lambda: self.desktop.key("KP_Subtract"))
            self.hear(lambda u: u == "Leaving flat review.", 5, "the end of flat review")

        with self.subTest("status bar"):
            # Orca key + keypad Enter, twice: the status bar of the window, pane by pane.
            self.listen(lambda: self.desktop.key("Insert+KP_Enter", "Insert+KP_Enter"))
            self.hear(lambda u: u.startswith("statusbar"), 5, "the status bar")
            said = self.said()
            bar = said[[u.startswith("statusbar") for u in said].index(True):]
            self.assertEqual(bar[:7], ["statusbar.", "0.", "0.", "0.", "-7.", "0.", "Nimbrel Connected."])

        with self.subTest("About box"):
            # Opened from the window's menu, it says the adapter's serial number.
            sim.command("set serial 12 34 56 78")
            time.sleep(FOLLOW)
            self.listen(lambda: self.desktop.key("shift+F10"))
            time.sleep(1)
            self.desktop.key(*keys_to_item(SYSTEM_MENU_TAIL, ABOUT_ITEM))
            about = self.hear(lambda u: "About Nimbrel" in u, 5, "the About box")
            self.assertIn("s/n - 12.34.56 - 78", about)
            self.desktop.key("Escape")
            self.assertTrue(mon.running())

if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
