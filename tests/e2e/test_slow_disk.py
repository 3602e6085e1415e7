#!/usr/bin/python3
"""A status file on a disk that stops answering, as a network home directory does when its
server goes away: the file writer's write is held for seconds (strace injects a delay into that
thread's pwrite64 alone), and meanwhile the window must go on following the adapter, the file
must never be left empty or half written, and Esc must still end the monitor within its bound.

    tests/e2e/test_slow_disk.py --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [-v]
"""

import os
import platform
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import popen, wait_until  # noqa: E402
from harness import (EXIT_BOUND, EXIT_SLACK, SEARCH, WRITER_THREAD, DesktopCase, connected, encode,  # noqa: E402
                     panel_colours, show, use_programs_of)

GOOD = connected(21, 45, 757)
PWRITE64 = {"x86_64": 18, "aarch64": 68}.get(platform.machine())
HOLD = 6.0  # how long the held write hangs
SHOWN_WITHIN = 2.5  # an unplug reaches the window within this, however the disk behaves


class SlowDiskTest(DesktopCase):
    TRAY = None

    @classmethod
    def missing(cls):
        return [] if shutil.which("strace") and PWRITE64 else ["strace"]

    def writer_tid(self):
        tid = self.mon.writer_tid()
        if not tid:
            self.fail_here("no thread named %s" % WRITER_THREAD)
        return tid

    def in_write(self, tid):
        try:
            with open("/proc/%d/task/%d/syscall" % (self.mon.pid, tid)) as f:
                return f.read().split()[0] == str(PWRITE64)
        except (OSError, IndexError):
            return False

    def hold_next_write(self, tid, seconds):
        """Traces the writer thread alone and holds its next pwrite64 for `seconds`; returns once
        the write hangs. Only that thread stops: the others never see the tracer."""
        log = os.path.join(self.mon.base, "strace%d.log" % len(self.tracers))
        tracer = popen(["strace", "-qq", "-o", log, "-p", str(tid), "-e", "trace=pwrite64",
                        "-e", "inject=pwrite64:delay_enter=%d:when=1" % int(seconds * 1e6)],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.tracers.append(tracer)
        # The thread writes once a second: within two the write has begun and hangs.
        if not wait_until(lambda: self.in_write(tid), 3, 0.01):
            self.fail_here("the file writer did not reach its write under strace (log %s)" % log)
        return time.monotonic()

    def panel(self):
        return panel_colours(self.desktop, self.mon.window)

    def setUp(self):
        super().setUp()
        self.tracers = []

    def stop_tracers(self):
        for tracer in self.tracers:
            if tracer.poll() is None:
                tracer.terminate()  # strace detaches and lets a held call go on
                try:
                    tracer.wait(5)
                except subprocess.TimeoutExpired:
                    tracer.kill()
                    tracer.wait()

    def tearDown(self):
        self.stop_tracers()
        super().tearDown()

    def test_a_hanging_write_freezes_neither_the_window_nor_the_exit(self):
        mon = self.start_monitor()
        sim = self.start_sim()
        mon.wait_text(GOOD, 5)
        if not wait_until(lambda: self.panel()[0] > 100, 3, 0.1):
            self.fail_here("the readings were not painted blue")
        tid = self.writer_tid()

        t_hold = self.hold_next_write(tid, HOLD)
        sim.command("unplug")
        t_unplug = time.monotonic()
        def searching():
            blue, red = self.panel()
            return blue == 0 and red > 100
        shown = wait_until(searching, SHOWN_WITHIN, 0.1)
        took = time.monotonic() - t_unplug
        if not shown:
            self.fail_here("%.1f s after the unplug, during a hanging write, the window still shows the "
                           "readings (blue, red pixels: %s)" % (took, self.panel()))
        self.assertTrue(self.in_write(tid), "the write no longer hangs: the test proved nothing")
        # The file holds the last whole text: the held write would put the same length in place.
        data = mon.read()
        self.assertEqual(data, encode(GOOD), "during the hang the file holds %s" % show(data))

        # After the hang the file follows again.
        remaining = HOLD - (time.monotonic() - t_hold)
        mon.wait_text(SEARCH, remaining + 3)
        self.stop_tracers()

        # Esc while the next write hangs: the bounded stop gives up on the writer and ends the
        # process all the same. A network file system's wait ends when the process is killed;
        # strace instead keeps the killed thread until its delay is over, so the end is seen where
        # the process ends itself (exit_group: the first thread is gone, a zombie) and strace is
        # then told to let the thread go.
        self.hold_next_write(tid, 30)
        self.desktop.activate(mon.window)
        t0 = time.monotonic()
        self.desktop.key("Escape")
        if not wait_until(lambda: self.ended_itself(mon), EXIT_BOUND + EXIT_SLACK - (time.monotonic() - t0), 0.01):
            self.fail_here("the monitor still runs %.1f s after Esc, its write hanging" % (time.monotonic() - t0))
        self.stop_tracers()
        if mon.wait_exit(2) is None:
            self.fail_here("the monitor's last thread did not end once strace let it go")
        self.assertEqual(mon.proc.returncode, 0, "the monitor did not end normally\n" + self.describe())
        data = mon.read()
        self.assertEqual(data, encode(SEARCH), "after the exit the file holds %s" % show(data))

    def ended_itself(self, mon):
        if mon.proc.poll() is not None:
            return True
        try:
            with open("/proc/%d/stat" % mon.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
        except OSError:
            return True


if __name__ == "__main__":
    unittest.main(argv=use_programs_of(sys.argv))
