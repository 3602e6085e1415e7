#!/usr/bin/python3
"""The one-monitor claim of a session, where it is hard: a holder of the name that does not
answer (a stopped monitor), and the session bus killed and started again at the same address
under a running monitor. On openbox with trayer, a private session bus and Xvfb.

    tests/e2e/test_session_claim.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import wait_until  # noqa: E402
from harness import EXIT_BOUND, EXIT_SLACK, DesktopCase, tail, use_programs_of  # noqa: E402
from second_start import monitors_in, start_again  # noqa: E402

NAME = "org.nimbrel.Monitor"
HOLDER_BOUND = 1.5  # how long a later start waits for the holder's answer
CLAIM_AGAIN = 2.0   # the running monitor holds its name again this long after the bus is back


class SessionClaimTest(DesktopCase):
    def name_owner(self):
        """The unique name that owns NAME on the session bus now, or None."""
        reply = self.desktop.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.GetNameOwner", "string:" + NAME, check=False)
        for line in reply.splitlines():
            line = line.strip()
            if line.startswith("string "):
                return line.split('"')[1]
        return None

    def second_start(self, name, bound):
        """Starts the program again in the monitor's session; (status, its output, seconds)."""
        second = start_again(self.mon, name)
        try:
            t_end = second.wait_exit(bound)
            if t_end is None:
                self.fail_here("the second start still runs %.1f s after it began\nits output: %s"
                               % (time.monotonic() - second.t_exec, tail(second.log, 2000)))
            with open(second.log, errors="replace") as f:
                output = f.read()
            return second.p.returncode, output, t_end - second.t_exec
        finally:
            second.kill()

    def test_a_holder_that_does_not_answer_fails_the_start_and_says_so(self):
        mon = self.start_monitor()
        self.assertTrue(wait_until(lambda: self.name_owner() is not None, 5), "the monitor never held " + NAME)
        os.kill(mon.pid, signal.SIGSTOP)
        try:
            status, output, elapsed = self.second_start("second", HOLDER_BOUND + EXIT_BOUND)
        finally:
            os.kill(mon.pid, signal.SIGCONT)
        print("\n  a start beside a stopped monitor ended after %.2f s, status %d" % (elapsed, status))
        self.assertNotEqual(status, 0, "a start that did not reach the running monitor reported success")
        lines = [line for line in output.splitlines() if line.strip()]
        self.assertEqual(len(lines), 1, "not one line on stderr:\n" + output)
        self.assertIn("could not be reached", lines[0])
        self.assertEqual(monitors_in(self.desktop), [mon.pid], "a second monitor runs")
        # Woken again, the running monitor answers the next start as before.
        status, output, _ = self.second_start("third", EXIT_BOUND + EXIT_SLACK)
        self.assertEqual(status, 0, output)

    def test_the_claim_outlives_a_restart_of_the_session_bus(self):
        mon = self.start_monitor()
        self.assertTrue(wait_until(lambda: self.name_owner() is not None, 5), "the monitor never held " + NAME)
        bus = self.desktop.bus
        bus.kill()
        bus.wait()
        # While the bus is away, the running monitor holds the lock that starts without a bus
        # take: a start then finds it rather than running a second monitor.
        lock = os.path.join(mon.runtime_dir, NAME + ".lock")
        if not wait_until(lambda: lock in mon.fds().values(), 2):
            self.fail_here("the monitor took no lock when its bus went away")
        status, output, _ = self.second_start("busless", HOLDER_BOUND + EXIT_BOUND)
        self.assertNotEqual(status, 0, "a start that did not reach the running monitor reported success")
        self.assertIn("could not be reached", output)
        self.assertEqual(monitors_in(self.desktop), [mon.pid], "a second monitor runs")

        self.desktop._start_bus()  # the same address: a path in the desktop's work folder
        t_bus = time.monotonic()
        held = wait_until(lambda: self.name_owner() is not None, CLAIM_AGAIN + 3)
        claimed = time.monotonic() - t_bus
        print("\n  %s %s %.2f s after the bus came back" % (NAME, "held again" if held else "not held", claimed))
        self.assertTrue(held, "the running monitor did not hold %s again\n%s" % (NAME, self.describe()))
        self.assertLess(claimed, CLAIM_AGAIN + EXIT_SLACK)
        self.assertTrue(mon.running(), "the monitor ended with its bus")
        self.assertNotIn(lock, mon.fds().values(), "the lock was kept with the bus back")

        # In the tray, then a later start: it reaches the running monitor, which comes back.
        self.desktop.minimise(mon.window)
        if not wait_until(lambda: not self.desktop.is_shown(mon.window), 5):
            self.fail_here("the window did not go to the tray")
        status, output, _ = self.second_start("second", EXIT_BOUND + EXIT_SLACK)
        self.assertEqual(status, 0, "the second start failed:\n" + output)
        if not wait_until(lambda: self.desktop.is_shown(mon.window) and self.desktop.wm_state(mon.window) == "Normal", 2):
            self.fail_here("the second start did not bring the window out of the tray")
        self.assertEqual(monitors_in(self.desktop), [mon.pid], "more than one monitor in the session")
        windows = self.desktop.search("--name", "^NIMBREL_USB_RS485$")
        self.assertEqual(len(windows), 1, "not one monitor window: %s" % windows)


if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
