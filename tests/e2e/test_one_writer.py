#!/usr/bin/python3
"""One writer per status file, whatever the sessions: two logins of one user (two X servers, two
session buses) share the runtime directory and, when both autostart the monitor in the home
directory, the working directory. Each session has its monitor; one adapter (nimbrel-sim). The
first monitor has the adapter and the file; the second shows its own state (the search, as the
adapter is taken) in its own window and leaves the file alone, so a reader of the file sees only
the readings. When the first ends, the second takes the file over within 2 s.

    tests/e2e/test_one_writer.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import Desktop, wait_until  # noqa: E402
from harness import (EXIT_BOUND, EXIT_SLACK, DesktopCase, connected, encode, panel_colours, show,  # noqa: E402
                     use_programs_of)
from second_start import StatusFileSampler  # noqa: E402

GOOD = connected(21, 45, 757)
FOLLOW = 3.2  # a change reaches the file within this (see test_e2e.py)
SAMPLED = 15.0  # how long the reader reads the file while both monitors run
TAKE_OVER = 2.0  # the second monitor writes the file within this of the first one's end


class OneWriterTest(DesktopCase):
    TRAY = None

    def panel_shows(self, mon, readings):
        """Waits until mon's window shows the readings (blue) or the search placeholders (red)."""
        def shown():
            blue, red = panel_colours(mon.desktop, mon.window)
            return blue > 100 and red == 0 if readings else blue == 0 and red > 100
        if not wait_until(shown, FOLLOW, 0.1):
            self.fail_here("the window of monitor %d does not show %s (blue, red pixels: %s)"
                           % (mon.pid, "the readings" if readings else "the search",
                              panel_colours(mon.desktop, mon.window)))

    def test_two_sessions_share_one_file_and_one_writes_it(self):
        first = self.start_monitor()
        self.start_sim()
        first.wait_text(GOOD, FOLLOW)
        other = Desktop(tray=None)
        other.start()
        self.addCleanup(other.stop)
        second = self.start_monitor(runtime_dir=first.runtime_dir, desktop=other, cwd=first.cwd)
        # The adapter is the first one's: the second shows the search in its own window.
        self.panel_shows(second, readings=False)

        # What the second's writer thread has written so far: it writes nothing but the file
        # (a sanitizer's runtime may have written a few bytes of its own at the thread's start).
        writer = second.writer_tid()
        if not writer:
            self.fail_here("the second monitor has no status file writer")
        written = second.bytes_written_by(writer)
        sampler = StatusFileSampler(first.file)
        try:
            time.sleep(SAMPLED)
        finally:
            counts = sampler.stop()
        reads = sum(counts.values())
        print("\n%d reads of the status file in %.0f s with both monitors running: %s"
              % (reads, SAMPLED, ", ".join("%s x%d" % (show(k), v) for k, v in counts.items())))
        others = {k: v for k, v in counts.items() if k != encode(GOOD)}
        if others:
            self.fail_here("besides the readings, a reader of the status file saw %s"
                           % ", ".join("%s x%d" % (show(k), v) for k, v in others.items()))
        self.assertTrue(first.running() and second.running(), "a monitor ended\n" + self.describe())
        self.assertEqual(second.bytes_written_by(writer), written, "the second monitor wrote the file")
        self.panel_shows(second, readings=False)

        # The first ends, and the second writes the file (its writer thread's first bytes) within
        # the bound of that end: as soon as the first's writer has let it go, which may be a
        # little before its process is gone.
        os.kill(first.pid, signal.SIGTERM)
        t_end = t_write = None
        deadline = time.monotonic() + EXIT_BOUND + EXIT_SLACK + TAKE_OVER + 1
        while (t_end is None or t_write is None) and time.monotonic() < deadline:
            if t_write is None and second.bytes_written_by(writer) > written:
                t_write = time.monotonic()
            if t_end is None:
                t_end = first.program.wait_exit(0.005)  # the moment it ended, from its pidfd
            else:
                time.sleep(0.005)
        if t_end is None:
            self.fail_here("the first monitor did not end after SIGTERM")
        if t_write is None:
            self.fail_here("the second monitor had not written the status file %.1f s after the first one ended"
                           % (time.monotonic() - t_end))
        took = t_write - t_end
        print("the second monitor wrote the status file %.3f s %s the first one ended"
              % (abs(took), "after" if took >= 0 else "before"))
        self.assertLessEqual(took, TAKE_OVER, "the second monitor took too long to take the file over")
        # It takes the adapter over too, and the file and its window follow it.
        second.wait_text(GOOD, FOLLOW + 1)
        self.panel_shows(second, readings=True)


if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
