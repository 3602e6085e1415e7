#!/usr/bin/python3
"""How long the monitor takes to end when its session ends from outside the window: each stop
signal, and the X server killed under it. Each way on a desktop of its own (Xvfb, openbox,
trayer), with the monitor connected to nimbrel-sim; prints seconds from the signal to the
process's end, and its exit status.

    bench/session_end.py BUILD_DIR [--runs N]
"""

import argparse
import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop  # noqa: E402
from harness import Monitor, Sim, built_program, connected  # noqa: E402

WAYS = ("SIGTERM", "SIGHUP", "SIGINT", "X server killed")


def end_once(monitor, sim_path, way):
    desktop = Desktop()
    desktop.start()
    try:
        mon = Monitor(monitor, desktop)
        sim = Sim(sim_path, mon.runtime_dir, ())
        try:
            mon.start()
            mon.wait_text(connected(21, 45, 757), 5)
            t0 = time.monotonic()
            if way == "X server killed":
                desktop.xvfb.kill()
            else:
                os.kill(mon.pid, getattr(signal, way))
            t_end = mon.program.wait_exit(5)  # the moment it ended, from its pidfd
            if t_end is None:
                return None, None
            return t_end - t0, mon.proc.returncode
        finally:
            sim.stop()
            mon.cleanup()
    finally:
        desktop.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    monitor = built_program(args.build, "nimbrel-monitor")
    sim = built_program(args.build, "nimbrel-sim")
    for way in WAYS:
        results = [end_once(monitor, sim, way) for _ in range(args.runs)]
        times = [t for t, _ in results if t is not None]
        statuses = sorted({s for _, s in results})
        if len(times) < len(results):
            print("%-16s still running after 5 s in %d of %d runs" % (way, len(results) - len(times), len(results)))
            continue
        print("%-16s median %.3f s, max %.3f s over %d runs; exit status %s"
              % (way, statistics.median(times), max(times), len(times), statuses))


if __name__ == "__main__":
    main()
