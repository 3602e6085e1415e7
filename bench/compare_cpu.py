#!/usr/bin/python3
"""The connected monitor's CPU in two builds, measured at the same time: each build's monitor on
a desktop of its own (Xvfb, openbox, trayer) with its own simulated adapter, connected, window
shown, read over the same windows of N seconds (schedstat of all its threads). Load from
elsewhere falls on both alike, so the ratio of the two says whether a change made the monitor
costlier, where a ratio against the baseline window over one short window cannot. Prints one line
per window and the medians:

    bench/compare_cpu.py --before OLD_BUILD --after build/bench [--seconds 20] [--windows 8]

Both builds use the simulated adapter of --after. Per-thread figures are listed in the order
the threads were made (the program's own threads last: polling worker, then status file writer).
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop  # noqa: E402
from harness import Monitor, Sim, built_program, connected  # noqa: E402

SETTLE = 2.0


def thread_ns(pid):
    """{tid: on-CPU nanoseconds} of every thread of the process."""
    result = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                result[int(tid)] = int(f.read().split()[0])
        except OSError:
            pass
    return result


def per_thread_ms(before, after):
    return [(after[t] - before.get(t, 0)) / 1e6 for t in sorted(after)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", required=True, help="build directory of the earlier program")
    ap.add_argument("--after", required=True, help="build directory of the later program")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--windows", type=int, default=8)
    args = ap.parse_args()

    sim_path = built_program(args.after, "nimbrel-sim")
    desktops, monitors, sims = [], [], []
    try:
        for build in (args.before, args.after):
            desktop = Desktop(tray="trayer")
            desktops.append(desktop)
            desktop.start()
            mon = Monitor(built_program(build, "nimbrel-monitor"), desktop).start()
            monitors.append(mon)
            sims.append(Sim(sim_path, mon.runtime_dir, logdir=mon.base))
            mon.wait_text(connected(21, 45, 757), 5)
        time.sleep(SETTLE)
        totals = ([], [])
        for i in range(args.windows):
            a = [thread_ns(m.pid) for m in monitors]
            time.sleep(args.seconds)
            b = [thread_ns(m.pid) for m in monitors]
            threads = [per_thread_ms(x, y) for x, y in zip(a, b)]
            for k in (0, 1):
                totals[k].append(sum(threads[k]))
            print("window %d: before %.2f ms %s, after %.2f ms %s, after/before %.3f" % (
                i + 1, totals[0][-1], [round(v, 2) for v in threads[0]], totals[1][-1],
                [round(v, 2) for v in threads[1]], totals[1][-1] / totals[0][-1]), flush=True)
        ratios = [y / x for x, y in zip(*totals)]
        print("median over %d windows of %g s: before %.2f ms, after %.2f ms, after/before %.3f (min %.3f, max %.3f)" % (
            args.windows, args.seconds, statistics.median(totals[0]), statistics.median(totals[1]),
            statistics.median(ratios), min(ratios), max(ratios)))
    finally:
        for sim in sims:
            sim.stop()
        for mon in monitors:
            mon.cleanup()
        for desktop in desktops:
            desktop.stop()


if __name__ == "__main__":
    main()
