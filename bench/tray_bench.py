#!/usr/bin/python3
"""What the monitor costs while it rests in the tray, against what it costs shown, on both kinds
of tray: trayer (XEmbed) and xfce4-panel's Status Tray (StatusNotifierItem), each on a desktop of
its own with a private session bus. Over the same windows of N seconds, with the simulated adapter
connected: the monitor's CPU time (its threads' schedstat), the session bus daemon's CPU time, and
the bus connections opened meanwhile by anyone (the bus numbers its connections in order; the
hosts and the reading itself are accounted for). Prints one table; run by bench/run.sh --tray:

    bench/tray_bench.py --build build/bench [--seconds 20] [--runs 3]
"""

import argparse
import contextlib
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop, missing_tools, wait_until  # noqa: E402
from harness import Monitor, Sim, built_program, connected, cpu_ns  # noqa: E402
from tray_hosts import Trayer, XfcePanel  # noqa: E402

SETTLE = 2.0


def window(desktop, mon, seconds):
    """(monitor CPU s, bus daemon CPU s, connections opened by others) over `seconds`."""
    bus = desktop.bus_pid()
    n0 = desktop.bus_serial()
    m0, b0 = cpu_ns(mon.pid), cpu_ns(bus)
    time.sleep(seconds)
    m1, b1 = cpu_ns(mon.pid), cpu_ns(bus)
    n1 = desktop.bus_serial()
    return (m1 - m0) / 1e9, (b1 - b0) / 1e9, n1 - n0 - 1


def measure(host_class, build, seconds):
    with contextlib.ExitStack() as started:  # stopped in reverse: the simulator first, the desktop last
        desktop = Desktop(tray=None)
        desktop.start()
        started.callback(desktop.stop)
        host = host_class(desktop)
        host.start()
        mon = Monitor(built_program(build, "nimbrel-monitor"), desktop).start()
        started.callback(mon.cleanup)
        sim = Sim(built_program(build, "nimbrel-sim"), mon.runtime_dir, logdir=mon.base)
        started.callback(sim.stop)
        mon.wait_text(connected(21, 45, 757), 5)
        time.sleep(SETTLE)
        shown = window(desktop, mon, seconds)
        desktop.minimise(mon.window)
        if not wait_until(lambda: host.icons(mon.pid) and not desktop.is_shown(mon.window), 5):
            raise RuntimeError("the monitor did not go to %s's tray" % host.name)
        time.sleep(SETTLE)
        tray = window(desktop, mon, seconds)
        return shown, tray


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    missing = missing_tools() + [t for t in ("xfce4-panel",) if not os.access("/usr/bin/" + t, os.X_OK)]
    if missing:
        sys.exit("tray_bench: not installed: " + ", ".join(missing))
    build = os.path.abspath(args.build)
    rows = []
    for host_class in (Trayer, XfcePanel):
        runs = [measure(host_class, build, args.seconds) for _ in range(args.runs)]
        med = lambda state, i: statistics.median(r[state][i] for r in runs)  # noqa: E731
        shown_cpu, tray_cpu = med(0, 0), med(1, 0)
        rows.append((host_class.name, "%s (%s)" % (host_class.kind, host_class.name),
                     "%.3f" % shown_cpu, "%.3f" % tray_cpu, "%.2f" % (tray_cpu / shown_cpu if shown_cpu else 0),
                     "%.1f" % (med(0, 2) * 60 / args.seconds), "%.1f" % (med(1, 2) * 60 / args.seconds),
                     "%.3f" % med(0, 1), "%.3f" % med(1, 1)))
        for i, (shown, tray) in enumerate(runs):
            print("%s run %d: shown cpu %.3f s bus %.3f s conns %d | tray cpu %.3f s bus %.3f s conns %d" %
                  ((host_class.name, i + 1) + shown + tray), flush=True)
    print()
    print("Medians of %d runs, %g s windows, simulated adapter connected:" % (args.runs, args.seconds))
    print()
    head = ("tray", "monitor CPU shown (s)", "monitor CPU in tray (s)", "tray / shown",
            "bus connections/min shown", "bus connections/min in tray", "bus daemon CPU shown (s)",
            "bus daemon CPU in tray (s)")
    print("| " + " | ".join(head) + " |")
    print("|" + " --- |" * len(head))
    for row in rows:
        print("| " + " | ".join(row[1:]) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
