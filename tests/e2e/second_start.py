"""A second start of the monitor in the session of a running one, as a user makes it (the menu
entry clicked twice, an autostart entry and a manual start): the second start brings the
running monitor's window forward, out of the tray too, and ends within 2 s with status 0. The
session keeps one monitor, one icon, and a status file that never shows the search text while
the adapter is connected; the second start never opens the adapter's pipes or the status file.

SecondStart is a mixin for a DesktopCase whose setUp started self.mon with an adapter self.sim
connected, and that has self.host (a tray host of tray_hosts.py) and self.to_tray(); the tray
hosts' tests take it, and any desktop's can."""

import os
import shutil
import threading
import time

from desktop import wait_until
from harness import EXIT_BOUND, EXIT_SLACK, SEARCH, Program, connected, encode, show, tail

FOLLOW = 3.2
SAMPLE = 0.01  # how often the sampler reads the status file


class StatusFileSampler:
    """Reads the status file as another program does, every SAMPLE seconds, on a thread of its
    own, so that nothing the file shows between two of the test's steps is missed."""

    def __init__(self, path):
        self.path = path
        self.counts = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                with open(self.path, "rb") as f:
                    data = f.read()
            except OSError:
                data = None
            self.counts[data] = self.counts.get(data, 0) + 1
            time.sleep(SAMPLE)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.counts


def start_again(mon, name, prefix=()):
    """Starts the monitor's program once more in mon's session and directory; a Program. Under
    a tracer (prefix) the leak checker of a sanitizer build is off: it cannot work under ptrace."""
    env = mon.env()
    if prefix:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return Program(list(prefix) + [mon.path], env, mon.cwd, os.path.join(mon.base, name + ".log"))


def monitors_in(desktop):
    """Pids of nimbrel-monitor processes in the desktop's session."""
    pids = []
    for pid in desktop.leftovers():
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == "nimbrel-monitor":
                    pids.append(pid)
        except OSError:
            pass
    return pids


class SecondStart:
    def hand_over(self, second, bound):
        """Waits for the second start to end; fails unless it ended within bound with status 0."""
        try:
            t_end = second.wait_exit(bound)
            if t_end is None:
                self.fail_here("the second start still runs %.1f s after it began\nits output: %s"
                               % (time.monotonic() - second.t_exec, tail(second.log, 2000)))
            if second.p.returncode != 0:
                self.fail_here("the second start ended with status %s\nits output: %s"
                               % (second.p.returncode, tail(second.log, 2000)))
            return t_end - second.t_exec
        finally:
            second.kill()

    def test_second_start_brings_the_running_monitor_forward(self):
        d, mon = self.desktop, self.mon
        good = connected(21, 45, 757)
        mon.wait_text(good, FOLLOW + 1)
        self.to_tray()
        sampler = StatusFileSampler(mon.file)
        try:
            # From the tray: the window comes back, the icon goes, the second start ends.
            elapsed = self.hand_over(start_again(mon, "second"), EXIT_BOUND + EXIT_SLACK)
            if not wait_until(lambda: d.is_shown(mon.window) and d.wm_state(mon.window) == "Normal", 2):
                self.fail_here("the second start did not bring the window out of the tray")
            if not wait_until(lambda: not self.host.icons(mon.pid), 2):
                self.fail_here("the icon stayed in %s after the window came forward" % self.host.name)
            self.assertEqual(monitors_in(d), [mon.pid], "more than one monitor in the session")

            # With the window shown, a start traced for what it opens: neither the adapter's pipes
            # nor the status file, and no window or icon of its own.
            prefix, trace = (), None
            if shutil.which("strace"):
                trace = os.path.join(mon.base, "second.strace")
                prefix = ("strace", "-f", "-qq", "-e", "trace=%file", "-o", trace)
            self.hand_over(start_again(mon, "third", prefix), 10)
            self.assertTrue(d.is_shown(mon.window), "the window went away")
            if trace:
                with open(trace, errors="replace") as f:
                    opened = [line for line in f if "PIPE0" in line or "nimbrel.txt" in line]
                self.assertFalse(opened, "the second start touched the adapter or the status file:\n"
                                 + "".join(opened[:10]))

            # The window goes to the tray again: one icon, the running monitor's.
            self.to_tray()
            self.assertEqual(monitors_in(d), [mon.pid], "more than one monitor in the session")
            mon.hold_text(good, 1.0)
        finally:
            counts = sampler.stop()
        searched = counts.get(encode(SEARCH), 0)
        strange = {k: v for k, v in counts.items() if k not in (encode(good), b"", encode(SEARCH))}
        if searched or strange:
            self.fail_here("a reader of the status file saw the search text %d times and besides the readings %s"
                           % (searched, ", ".join("%s x%d" % (show(k), v) for k, v in strange.items()) or "nothing"))
        self.assertLess(elapsed, EXIT_BOUND + EXIT_SLACK)
        self.assertEqual(len(mon.pipe_fds()), 2, "the running monitor lost its adapter")

