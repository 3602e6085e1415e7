#!/usr/bin/python3
"""What the monitor trusts and refuses, and how a session ends, on a real X desktop (Xvfb,
openbox, trayer) with the real program against nimbrel-sim: a namespace that another user could
have made or changed, two monitors on one adapter, a driver killed under a running link, reports
that lose their framing, and the end of the session by each stop signal and by the X server
going away.

CI runs as root, so "another user" is a uid that nobody has (chown).

    tests/e2e/test_trust.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import Desktop  # noqa: E402
from harness import (CLASS_DIR, DEVICE_PREFIX, EXIT_BOUND, EXIT_SLACK, SEARCH, DesktopCase, Program,  # noqa: E402
                     classify, connected, show, tail, use_programs_of)

STRANGER = 54321  # a uid nobody has: "another user"
FOLLOW = 3.2  # a change reaches the file within this (see test_e2e.py)
LINK_DOWN = 4.0  # a fault takes the link down, seen in the file, within this
GOOD = connected(21, 45, 757)


class TrustTest(DesktopCase):
    """The desktop with trayer per class; here a test may run several monitors."""


def move_aside(path):
    """The real directory or FIFO goes out of the namespace (in it, it could be found itself),
    and a symbolic link to it takes its name."""
    # Beside the namespace's own folder, in the test's directory: never a name shared with
    # another run (the test's directory is itself named /tmp/nimbrel-e2e-...).
    aside = os.path.join(path[:path.rindex("/nimbrel")], "aside")
    os.rename(path, aside)
    os.symlink(aside, path)
    return lambda: (os.unlink(path), os.rename(aside, path))


def chown_away(path):
    st = os.lstat(path)
    os.lchown(path, STRANGER, STRANGER)
    return lambda: os.lchown(path, st.st_uid, st.st_gid)


def chmod_to(path, mode):
    old = os.lstat(path).st_mode & 0o7777
    os.chmod(path, mode)
    return lambda: os.chmod(path, old)


class Namespace(TrustTest):
    def test_what_another_user_could_have_made_shows_no_adapter(self):
        # Each row changes the namespace of a running sim before the monitor starts; the
        # monitor must show the search state and hold it, and connect once it is put right.
        rows = [
            ("root of another user", "", chown_away),
            ("root mode 0755", "", lambda p: chmod_to(p, 0o755)),
            ("root mode 0777", "", lambda p: chmod_to(p, 0o777)),
            ("root a symbolic link", "", move_aside),
            ("interfaces/ mode 0750", "interfaces", lambda p: chmod_to(p, 0o750)),
            ("interfaces/ a symbolic link", "interfaces", move_aside),
            ("class directory of another user", CLASS_DIR, chown_away),
            ("class directory a symbolic link", CLASS_DIR, move_aside),
            ("device directory a symbolic link", CLASS_DIR + "/" + DEVICE_PREFIX + "sim01", move_aside),
            ("PIPE00 of another user", CLASS_DIR + "/" + DEVICE_PREFIX + "sim01/PIPE00", chown_away),
            ("PIPE01 of another user", CLASS_DIR + "/" + DEVICE_PREFIX + "sim01/PIPE01", chown_away),
            ("PIPE00 a symbolic link", CLASS_DIR + "/" + DEVICE_PREFIX + "sim01/PIPE00", move_aside),
        ]
        for name, level, change in rows:
            with self.subTest(name):
                mon = self.start_monitor(start=False)
                sim = self.start_sim()
                restore = change(os.path.join(sim.root, level) if level else sim.root)
                mon.start()
                mon.wait_text(SEARCH, FOLLOW)
                mon.hold_text(SEARCH, 2.5)
                self.assertFalse([p for p in mon.pipe_fds() if p.endswith("PIPE01")],
                                 "a request pipe is open\n" + mon.describe())
                restore()
                mon.wait_text(GOOD, FOLLOW + 1)
                mon.cleanup()
                sim.stop()


class SharedAdapter(TrustTest):
    def test_two_monitors_never_share_one_adapter(self):
        first = self.start_monitor()
        sim = self.start_sim(trace=os.path.join(first.base, "trace"))
        first.wait_text(GOOD, FOLLOW)
        # In one session the second start would only hand over to the first: the second monitor
        # runs in another session of the same user (a desktop and a session bus of its own),
        # where it meets the first on the same adapter.
        other = Desktop(tray=None)
        other.start()
        self.addCleanup(other.stop)
        second = self.start_monitor(runtime_dir=first.runtime_dir, desktop=other)
        second.hold_text(SEARCH, 4)
        first.hold_text(GOOD, 0.1)
        # One exchange a second: only the first monitor asks.
        t_now = time.monotonic()
        count = len([t for t, _, _ in sim.trace_lines() if t >= t_now - 3])
        self.assertLessEqual(count, 4, "more requests than one monitor makes\n" + self.describe())
        # The lock goes with the first monitor: the second takes the adapter over.
        os.kill(first.pid, signal.SIGTERM)
        self.assertIsNotNone(first.wait_exit(EXIT_BOUND + EXIT_SLACK))
        second.wait_text(GOOD, FOLLOW + 1)


class NoSessionBus(TrustTest):
    def test_without_a_session_bus_the_runtime_lock_keeps_one_monitor(self):
        # No session bus (a bare X session, a program started from a shell without one): the
        # lock in the runtime directory decides, and a second start ends at once.
        first = self.start_monitor(start=False)
        first.extra_env = {"DBUS_SESSION_BUS_ADDRESS": "disabled:"}
        first.start()
        self.start_sim()
        first.wait_text(GOOD, FOLLOW)
        second = Program([first.path], first.env(), first.cwd, os.path.join(first.base, "second.log"))
        self.addCleanup(second.kill)
        if second.wait_exit(EXIT_BOUND + EXIT_SLACK) is None:
            self.fail_here("a second start without a session bus still runs")
        # Without a bus the second start cannot bring the first one's window forward: a failure,
        # said on its one line, never a quiet success.
        self.assertNotEqual(second.p.returncode, 0, "a start that could not reach the running monitor succeeded")
        self.assertIn("could not be reached", tail(second.log), "the second start does not say why it ended")
        first.hold_text(GOOD, 2)
        # The lock goes with the first monitor: the next start is the session's monitor.
        os.kill(first.pid, signal.SIGTERM)
        self.assertIsNotNone(first.wait_exit(EXIT_BOUND + EXIT_SLACK))
        third = self.start_monitor(runtime_dir=first.runtime_dir, start=False)
        third.extra_env = first.extra_env
        third.start()
        third.wait_text(GOOD, FOLLOW + 1)


class DriverFaults(TrustTest):
    def test_killed_driver_shows_search_and_its_restart_connects(self):
        mon = self.start_monitor()
        sim = self.start_sim("--temp", "30")
        mon.wait_text(connected(30, 45, 757), FOLLOW)
        sim.proc.kill()
        sim.proc.wait(timeout=5)
        # Its directory is left: PIPE00 opens, PIPE01 does not (nobody reads it).
        self.assertTrue(os.path.isdir(os.path.join(sim.root, CLASS_DIR, DEVICE_PREFIX + "sim01")))
        mon.wait_text(SEARCH, LINK_DOWN)
        mon.hold_text(SEARCH, 3)
        # A driver that starts over the leftover clears it away and publishes anew.
        self.start_sim("--temp", "31")
        mon.wait_text(connected(31, 45, 757), FOLLOW + 1)

    def test_split_and_surplus_reports_cost_one_exchange(self):
        mon = self.start_monitor()
        sim = self.start_sim()
        mon.wait_text(GOOD, FOLLOW)
        # Surplus bytes after a good report: discarded before the next request, never shown.
        sim.command("extra 3 once")
        mon.hold_text(GOOD, 4)
        sim.command("extra 1")
        mon.hold_text(GOOD, 4)
        sim.command("resume")
        # A report split in two, its rest arriving late: the link drops for that exchange and
        # the readings are right again within two exchanges, and stay right.
        sim.command("split 63 once")
        mon.wait_text(SEARCH, LINK_DOWN)
        mon.wait_text(GOOD, 2 + FOLLOW)
        mon.hold_text(GOOD, 4)


class EndOfSession(TrustTest):
    def check_ended(self, mon, sim, t0, status):
        took = mon.wait_exit(EXIT_BOUND + EXIT_SLACK - (time.monotonic() - t0))
        if took is None:
            self.fail("the monitor still runs %.1f s later\n%s" % (time.monotonic() - t0, self.describe()))
        self.assertEqual(mon.proc.returncode, status, self.describe())
        data = mon.read()
        self.assertEqual(classify(data), "connected", "the file is not whole: %s" % show(data))
        # Nothing rewrites it any more, and the sim serves on: the pipes went with the process.
        mtime = os.stat(mon.file).st_mtime_ns
        time.sleep(1.5)
        self.assertEqual(os.stat(mon.file).st_mtime_ns, mtime, "the file is still being written")
        self.assertTrue(sim.alive())
        sim.command("list")

    def test_each_stop_signal_runs_the_shutdown(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                mon = self.start_monitor()
                sim = self.start_sim()
                mon.wait_text(GOOD, FOLLOW)
                t0 = time.monotonic()
                os.kill(mon.pid, sig)
                self.check_ended(mon, sim, t0, 0)

    def test_x_server_gone_under_a_running_monitor(self):
        # A desktop of its own, ended under the monitor as a logout or a crash of the server ends it.
        desktop = Desktop()
        desktop.start()
        try:
            mon = self.start_monitor(desktop=desktop, start=False)
            sim = self.start_sim()
            mon.start()
            mon.wait_text(GOOD, FOLLOW)
            self.assertEqual(len(mon.pipe_fds()), 2)
            t0 = time.monotonic()
            desktop.xvfb.kill()
            self.check_ended(mon, sim, t0, 1)
        finally:
            desktop.stop()


if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
