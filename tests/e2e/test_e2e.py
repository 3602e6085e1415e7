#!/usr/bin/python3
"""End-to-end tests of nimbrel-monitor on a real X desktop (Xvfb, openbox, trayer), driven as a
user drives it (xdotool) and against the simulated adapter nimbrel-sim.

    tests/e2e/test_e2e.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v] [Class.test]
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import wait_until  # noqa: E402
from harness import (ABOUT_ITEM, ABOUT_TITLE, CLASS_DIR, CYCLE, DEVICE_PREFIX, ERROR, EXIT_BOUND,  # noqa: E402
                     EXIT_ITEM, EXIT_SLACK, SEARCH, SYSTEM_MENU_TAIL, TRAY_MENU, DesktopCase, connected, encode,
                     keys_to_item, namespace_entries, show, use_programs_of)

# The menu entry the package installs.
MENU_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist", "org.nimbrel.Monitor.desktop")

# A changed reading reaches the file after at most: the rest of the current cycle until the next
# request (1 s), the 250 ms until the report is read, the 750 ms pause until the next cycle
# renders it, and one pass of the file writer (about 1.05 s).
FOLLOW = 3.2
# The link going down after a fault, seen in the file: the fault shows at the next request (1 s),
# a stalled read gives up after its 1000 ms bound (plus the 250 ms before it), one writer pass.
LINK_DOWN = 4.0


class DesktopTest(DesktopCase):
    """The desktop with trayer per class; a fresh monitor, runtime directory and sim per test."""

    # --- what the user sees -----------------------------------------------------------------

    def tray_icon(self, timeout=3.0):
        icons = wait_until(lambda: self.desktop.docked_icons(self.mon.pid), timeout)
        if not icons:
            self.fail_here("no tray icon of the monitor docked in the tray host within %.1f s" % timeout)
        return icons[0]

    def to_tray(self):
        self.desktop.minimise(self.mon.window)
        icon = self.tray_icon()
        if not wait_until(lambda: not self.desktop.is_shown(self.mon.window), 2):
            self.fail_here("the window is still shown with its icon in the tray")
        time.sleep(0.3)  # the icon has been embedded; let it settle before it is clicked
        return icon

    def popup(self, known, timeout=2.0):
        """A newly shown window of the monitor (a menu), other than those in known."""
        found = wait_until(lambda: [w for w in self.desktop.visible_windows(self.mon.pid) if w not in known],
                           timeout)
        if not found:
            self.fail_here("no menu appeared")
        time.sleep(0.2)
        return found[0]

    def shown_windows(self):
        return set(self.desktop.visible_windows(self.mon.pid))

    def open_tray_menu(self):
        icon = self.desktop.docked_icons(self.mon.pid) or [self.to_tray()]
        known = self.shown_windows()
        self.desktop.click(*icon[0].centre(), button=3)
        return self.popup(known)

    def open_system_menu(self):
        self.desktop.activate(self.mon.window)
        known = self.shown_windows()
        self.desktop.key("alt+space")
        return self.popup(known)

    # --- ways out ---------------------------------------------------------------------------

    def prepare_way_out(self, way):
        """Everything the user does before the last input; returns that last input."""
        d, w = self.desktop, self.mon.window
        if way in ("Escape", "Return", "alt+F4"):
            d.activate(w)
            return lambda: d.key(way)
        if way == "close box":
            d.activate(w)
            pos = d.close_box(w)
            if pos is None:
                self.fail_here("the window has no frame from the window manager")
            d.run(["xdotool", "mousemove", str(pos[0]), str(pos[1])])
            return lambda: d.run(["xdotool", "click", "1"])
        if way == "system menu":
            self.open_system_menu()
            return lambda: d.key(*keys_to_item(SYSTEM_MENU_TAIL, EXIT_ITEM))
        if way == "tray menu":
            self.open_tray_menu()
            return lambda: d.key(*keys_to_item(TRAY_MENU, EXIT_ITEM))
        raise ValueError(way)

    def check_exit(self, last_input, expect_text):
        """Gives the last input and checks the end: within the bound, a normal exit, the file
        keeping the last text, and nothing of the monitor left in the adapter's namespace."""
        t0 = time.monotonic()
        last_input()
        if self.mon.wait_exit(EXIT_BOUND + EXIT_SLACK - (time.monotonic() - t0)) is None:
            self.fail_here("the monitor still runs %.1f s after the last input" % (time.monotonic() - t0))
        took = time.monotonic() - t0
        self.assertEqual(self.mon.proc.returncode, 0, "the monitor did not end normally\n" + self.describe())
        data = self.mon.read()
        if data != encode(expect_text):
            self.fail_here("after the exit the file holds %s, not the last text %r" % (show(data), expect_text))
        for sim in self.sims:
            self.assertTrue(sim.alive(), "the sim died\n" + self.describe())
            sim.command("list")
            self.check_namespace(sim)
        return took

    def check_namespace(self, sim):
        """Only what the sim made: its device directories with their two FIFOs, and nobody but
        the sim holding a FIFO open."""
        for entry in namespace_entries(sim.root):
            parts = entry.split(os.sep)
            ok = (entry in ("interfaces", CLASS_DIR)
                  or (len(parts) == 3 and parts[2].startswith(DEVICE_PREFIX))
                  or (len(parts) == 4 and parts[2].startswith(DEVICE_PREFIX) and parts[3] in ("PIPE00", "PIPE01")))
            if not ok:
                self.fail_here("leftover in the adapter namespace: " + entry)
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == sim.proc.pid:
                continue
            try:
                fds = os.listdir("/proc/%s/fd" % pid)
            except OSError:
                continue
            for fd in fds:
                try:
                    target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if target.startswith(sim.root):
                    self.fail_here("process %s still holds %s" % (pid, target))

    # --- a monitor with an adapter ----------------------------------------------------------

    def connected_monitor(self, *sim_args, reading=(21, 45, 757), trace=None):
        """A fresh monitor and a sim started with `sim_args`; returns both once the file shows
        `reading` and the monitor holds the adapter's two pipes."""
        mon = self.start_monitor()
        sim = self.start_sim(*sim_args, trace=trace)
        mon.wait_text(connected(*reading), FOLLOW + 1)
        pipes = mon.pipe_fds()
        if len(pipes) != 2:
            self.fail_here("a connected monitor holds the pipes %s" % pipes)
        return mon, sim

    def end_row(self):
        """Stops the monitor and the sims a row of a table started, whatever became of the row."""
        for sim in self.sims:
            sim.stop()
        self.sims = []
        if self.mon:
            self.mon.cleanup()
        self.mon = None

    # --- timing inside the polling cycle -----------------------------------------------------

    def at_cycle_offset(self, sim, offset, answer):
        """Returns when `offset` seconds have passed since the sim read a request that it
        answered with `answer` (a prefix such as "report" or "stall"): with "report", 0.55 s
        falls in the 750 ms pause after the read; with "stall", 0.5 s in the blocked read."""
        start = time.monotonic()
        seen = len(sim.trace_lines())
        while time.monotonic() - start < 5:
            lines = sim.trace_lines()
            fresh = [t for t, _, a in lines[seen:] if a.startswith(answer)]
            if fresh:
                delay = fresh[-1] + offset - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                    return
                seen = len(lines)
            time.sleep(0.01)
        self.fail_here("the sim saw no request answered with %r within 5 s" % answer)


class LinkStates(DesktopTest):
    """What the file shows as the adapter comes, changes, fails and goes."""

    def test_search_then_plug_then_follow_readings(self):
        mon = self.start_monitor()
        first = mon.read()
        # The writer may not have made the file yet, or may be between its truncation and write.
        if first not in (None, b"", encode(SEARCH)):
            self.fail_here("first status file text: " + show(first))
        mon.wait_text(SEARCH, 2.5)
        mon.hold_text(SEARCH, 1.5)
        self.assertEqual(self.desktop.wm_state(mon.window), "Normal")
        self.assertTrue(self.desktop.is_shown(mon.window))
        sim = self.start_sim()
        mon.wait_text(connected(21, 45, 757), FOLLOW + 1)
        for cmd, text in (("set temp -5", connected(-5, 45, 757)), ("set hum 100", connected(-5, 100, 757)),
                          ("set press 65535", connected(-5, 100, 65535))):
            sim.command(cmd)
            mon.wait_text(text, FOLLOW)

    # A fault shows within its bound, holds while the fault lasts, and the readings come back
    # once it is mended: (name, sim arguments, readings, fault, text shown, within, held for,
    # mending command, readings back within).
    FAULTS = (
        ("rs485 error", ("--temp", "3"), (3, 45, 757), "set error 0x8000", ERROR, FOLLOW, 1.5, "set error 0",
         FOLLOW),
        ("short report takes the link down until reports are whole", (), (21, 45, 757), "short 10", SEARCH,
         LINK_DOWN, 2, "resume", FOLLOW),
        ("stalled adapter times out", ("--hum", "60"), (21, 60, 757), "stall", SEARCH, LINK_DOWN, 2, "resume",
         LINK_DOWN),
    )

    def test_a_fault_shows_until_it_is_mended(self):
        for name, args, reading, fault, shown, within, held, mend, back in self.FAULTS:
            with self.subTest(fault=name):
                try:
                    mon, sim = self.connected_monitor(*args, reading=reading)
                    sim.command(fault)
                    mon.wait_text(shown, within)
                    mon.hold_text(shown, held)
                    sim.command(mend)
                    mon.wait_text(connected(*reading), back)
                finally:
                    self.end_row()

    def test_unplug_and_plug_under_a_new_device_path(self):
        mon, sim = self.connected_monitor("--instance", "first")
        self.assertTrue(all("#first/" in p for p in mon.pipe_fds()) and len(mon.pipe_fds()) == 2,
                        "open pipes: %s" % mon.pipe_fds())
        sim.command("unplug")
        mon.wait_text(SEARCH, LINK_DOWN)
        if not wait_until(lambda: mon.pipe_fds() == [], 2):
            self.fail_here("pipes of the unplugged adapter still open: %s" % mon.pipe_fds())
        sim.command("set temp 7")
        sim.command("plug second")
        mon.wait_text(connected(7, 45, 757), FOLLOW + 1)
        pipes = mon.pipe_fds()
        self.assertTrue(len(pipes) == 2 and all("#second/" in p for p in pipes), "open pipes: %s" % pipes)

    def test_two_adapters_the_first_in_enumeration_order_wins(self):
        mon = self.start_monitor()
        sim = self.start_sim("--instance", "b_second", "--instance", "a_first")
        sim.command("@a_first set temp 11")
        sim.command("@b_second set temp 22")
        mon.wait_text(connected(11, 45, 757), FOLLOW + 1)
        mon.hold_text(connected(11, 45, 757), 2)
        sim.command("unplug a_first")
        mon.wait_text(connected(22, 45, 757), LINK_DOWN + FOLLOW)

    def test_pipe01_that_cannot_be_opened(self):
        for fault in ("noreader", "missing"):
            with self.subTest(fault=fault):
                self.end_monitors()
                mon = self.start_monitor()
                sim = self.start_sim("--nopipe01", fault)
                # Reopen pending on the first connection: the read pipe alone opens, again and
                # again, and that is no adapter to show: the search state, never the all-zero
                # report as connected.
                mon.wait_text(SEARCH, FOLLOW)
                mon.hold_text(SEARCH, 2)
                sim.command("resume")
                mon.wait_text(connected(21, 45, 757), FOLLOW + 1)
                # PIPE01 is lost while the link is up: the report read last is not shown as if
                # the adapter still answered.
                sim.command("nopipe01 " + fault)
                sim.command("set temp 99")
                mon.wait_text(SEARCH, LINK_DOWN)
                mon.hold_text(SEARCH, 2)
                sim.command("resume")
                mon.wait_text(connected(99, 45, 757), FOLLOW + 1)
                sim.stop()
                self.sims.remove(sim)
                mon.cleanup()


class WaysOut(DesktopTest):
    """Every way of ending the monitor, in every phase of its polling cycle."""

    WAYS = ("Escape", "Return", "alt+F4", "close box", "system menu", "tray menu")

    def run_phase(self, phase):
        if phase == "searching":
            mon = self.start_monitor()
            self.start_sim("--no-plug")
            mon.wait_text(SEARCH, 2.5)
            return SEARCH, lambda: None
        mon, sim = self.connected_monitor(trace=True)
        if phase == "pause":
            return connected(21, 45, 757), lambda: self.at_cycle_offset(sim, 0.55, "report")
        sim.command("stall")
        mon.wait_text(SEARCH, LINK_DOWN)
        return SEARCH, lambda: self.at_cycle_offset(sim, 0.5, "stall")

    def test_every_way_out_in_every_phase(self):
        times = []
        for phase in ("searching", "pause", "stalled read"):
            for way in self.WAYS:
                with self.subTest(phase=phase, way=way):
                    try:
                        text, sync = self.run_phase(phase)
                        last_input = self.prepare_way_out(way)
                        sync()
                        times.append((phase, way, self.check_exit(last_input, text)))
                    finally:
                        self.end_row()
        sys.stderr.write("\nexit times: %s\n" % ", ".join("%s/%s %.2f s" % t for t in times))

    def test_exit_from_the_tray_menu_while_it_is_open_in_a_stalled_read(self):
        _, sim = self.connected_monitor(trace=True)
        self.to_tray()
        self.open_tray_menu()
        sim.command("stall")
        self.mon.wait_text(SEARCH, LINK_DOWN)
        self.at_cycle_offset(sim, 0.5, "stall")
        self.check_exit(lambda: self.desktop.key(*keys_to_item(TRAY_MENU, EXIT_ITEM)), SEARCH)
        self.assertEqual(self.desktop.docked_icons(self.mon.pid), [])

    def open_about_from_system_menu(self):
        self.open_system_menu()
        self.desktop.key(*keys_to_item(SYSTEM_MENU_TAIL, ABOUT_ITEM))
        about = wait_until(lambda: self.desktop.search("--all", "--onlyvisible", "--pid", str(self.mon.pid),
                                                       "--name", "^%s$" % ABOUT_TITLE), 3)
        if not about:
            self.fail_here("no About box")
        return about[0]

    def test_about_box_closes_alone_then_escape_ends(self):
        mon, _ = self.connected_monitor()
        for key in ("Escape", "Return"):
            # The box's own keys close the box, not the monitor.
            about = self.open_about_from_system_menu()
            # The box carries the program's icon, as title bars and task managers show it.
            icon = self.desktop.prop(about, "_NET_WM_ICON")
            self.assertIn("Icon (", icon, "the About box has no icon of its own")
            self.assertEqual(icon, self.desktop.prop(mon.window, "_NET_WM_ICON"), "the About box has another icon")
            self.desktop.activate(about)
            self.desktop.key(key)
            if not wait_until(lambda: not self.desktop.is_shown(about), 2):
                self.fail_here("%s did not close the About box" % key)
            self.assertTrue(mon.running(), "%s in the About box ended the monitor" % key)
        mon.hold_text(connected(21, 45, 757), 1.5)
        self.desktop.activate(mon.window)
        self.check_exit(lambda: self.desktop.key("Escape"), connected(21, 45, 757))


    def test_exit_from_the_tray_menu_while_the_about_box_is_open(self):
        mon, _ = self.connected_monitor()
        self.open_tray_menu()
        self.desktop.key(*keys_to_item(TRAY_MENU, ABOUT_ITEM))
        about = wait_until(lambda: self.desktop.search("--all", "--onlyvisible", "--pid", str(mon.pid),
                                                       "--name", "^%s$" % ABOUT_TITLE), 3)
        if not about:
            self.fail_here("no About box from the tray menu")
        self.assertFalse(self.desktop.is_shown(mon.window), "the About box brought the window back")
        # The icon still answers while the box is open, and its Exit ends the monitor.
        self.open_tray_menu()
        self.check_exit(lambda: self.desktop.key(*keys_to_item(TRAY_MENU, EXIT_ITEM)), connected(21, 45, 757))


class Tray(DesktopTest):
    def test_minimise_restore_menu_exit(self):
        mon, _ = self.connected_monitor()
        icon = self.to_tray()
        self.assertNotEqual(self.desktop.wm_state(mon.window), "Normal")
        # A single click does nothing.
        self.desktop.click(*icon.centre())
        time.sleep(1)
        self.assertFalse(self.desktop.is_shown(mon.window), "a single click restored the window")
        self.desktop.click(*icon.centre(), repeat=2)
        if not wait_until(lambda: self.desktop.is_shown(mon.window), 2):
            self.fail_here("a double-click on the tray icon did not restore the window")
        if not wait_until(lambda: not self.desktop.docked_icons(mon.pid), 2):
            self.fail_here("the tray icon stayed after the restore")
        self.assertEqual(self.desktop.wm_state(mon.window), "Normal")
        mon.hold_text(connected(21, 45, 757), 1)
        self.to_tray()
        self.open_tray_menu()
        self.check_exit(lambda: self.desktop.key(*keys_to_item(TRAY_MENU, EXIT_ITEM)), connected(21, 45, 757))

    def test_tray_host_dying_while_the_window_is_in_the_tray_gives_it_back(self):
        mon, _ = self.connected_monitor()
        self.to_tray()
        self.desktop.kill_tray()
        # The window comes back shown and normal, the icon is dropped: the host's return brings
        # no icon, and the next minimise docks it again.
        if not wait_until(lambda: self.desktop.is_shown(mon.window), 2):
            self.fail_here("the window stayed lost with its tray gone")
        self.assertEqual(self.desktop.wm_state(mon.window), "Normal")
        self.desktop.start_tray()
        if wait_until(lambda: self.desktop.docked_icons(mon.pid), 2 * CYCLE + 1.0):
            self.fail_here("the icon came back with the tray while the window is shown")
        mon.hold_text(connected(21, 45, 757), 1)
        icon = self.to_tray()
        time.sleep(0.3)
        self.desktop.click(*icon.centre(), repeat=2)
        if not wait_until(lambda: self.desktop.is_shown(mon.window), 2):
            self.fail_here("the icon docked after the tray's return does not restore the window")

    def test_taskbars_match_the_window_to_its_menu_entry(self):
        # On X11 a taskbar finds a window's menu entry (its name and icon, pinning, grouping) by
        # the entry's StartupWMClass against the class in the window's WM_CLASS, or by the
        # instance there, which is the program's name, against the entry's Exec.
        with open(MENU_ENTRY, encoding="utf-8") as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        mon = self.start_monitor()
        wm_class = re.findall(r'"([^"]*)"', self.desktop.prop(mon.window, "WM_CLASS"))
        self.assertEqual(wm_class, [entry["Exec"].split()[0], entry["StartupWMClass"]])


class StatusFileTrouble(DesktopTest):
    def test_directory_not_writable_then_writable(self):
        if os.geteuid() == 0:
            self.skipTest("running as root: permission bits do not stop root's writes")
        mon = self.start_monitor()
        mon.wait_text(SEARCH, 2.5)
        os.remove(mon.file)
        os.chmod(mon.cwd, 0o500)
        try:
            time.sleep(2.5)
            self.assertIsNone(mon.read())
            self.assertTrue(mon.running())
        finally:
            os.chmod(mon.cwd, 0o700)
        mon.wait_text(SEARCH, 1.5)
        self.check_exit_by_escape(SEARCH)

    def test_file_replaced_by_a_directory_or_a_fifo(self):
        for kind in ("directory", "fifo"):
            with self.subTest(kind=kind):
                self.mon = None
                mon = self.start_monitor()
                mon.wait_text(SEARCH, 2.5)
                os.remove(mon.file)
                if kind == "directory":
                    os.mkdir(mon.file)
                else:
                    os.mkfifo(mon.file)
                time.sleep(2.5)
                self.assertTrue(mon.running(), "the monitor ended\n" + self.describe())
                sim = self.start_sim("--temp", "5")
                time.sleep(0.5)
                if kind == "directory":
                    os.rmdir(mon.file)
                else:
                    os.remove(mon.file)
                # Written again as soon as it can be: the writer retries every 50 ms.
                mon.wait_text(connected(5, 45, 757), FOLLOW + 1)
                self.check_exit_by_escape(connected(5, 45, 757))
                sim.stop()
                self.sims.remove(sim)
                mon.cleanup()

    def check_exit_by_escape(self, text):
        self.desktop.activate(self.mon.window)
        self.check_exit(lambda: self.desktop.key("Escape"), text)


if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
