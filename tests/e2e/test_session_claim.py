#!/usr/bin/python3
"""The one-monitor claim of a session, where it is hard: a holder of the name that does not
answer (a stopped monitor). On openbox with trayer, a private session bus and Xvfb.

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


if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
