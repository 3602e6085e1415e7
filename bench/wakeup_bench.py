#!/usr/bin/python3
"""How often each of the monitor's threads wakes while it rests, and what it costs against the
bare Qt dialog (nimbrel-baseline) running beside it: searching (nothing plugged), connected with
the window shown, and connected in the tray (trayer, an XEmbed tray). A wake-up is a context
switch, voluntary or not, counted from /proc/<pid>/task/<tid>/status over the same window for
every thread; the threads are told apart by their names (the file writer names its thread, the
polling worker is the one other thread with the program's own name, Qt names its own). Run by
bench/run.sh --wakeups, which builds the Release programs first:

    bench/wakeup_bench.py --build build/bench [--runs 3] [--seconds 20]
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
from harness import SEARCH, Monitor, Program, Sim, built_program, connected, cpu_ns  # noqa: E402

SETTLE = 2.0
# What the work itself needs a second: connected, the polling worker's request and report and
# the file writer's one pass; searching, the worker's four scans and the writer's pass.
FLOOR = {"searching": 5, "connected, shown": 3, "connected, in the tray": 3}
LIMIT = {"searching": 6, "connected, shown": 3.5, "connected, in the tray": 3.5}


def threads(pid):
    """{tid: (name, (voluntary, involuntary context switches so far))} of a process."""
    result = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        switches = (int(fields["voluntary_ctxt_switches"]), int(fields["nonvoluntary_ctxt_switches"]))
        result[int(tid)] = (fields["Name"].strip(), switches)
    return result


def role(pid, tid, name, program_name):
    if tid == pid:
        return "user interface"
    if name == "nimbrel-file":
        return "status file writer"
    if name == program_name:
        return "polling worker"
    return "Qt: " + name


def window(mon, base, seconds):
    """({role: (wake-ups a second, of which involuntary)}, monitor CPU ns, baseline CPU ns) over
    the same window. An involuntary switch is the thread preempted by another program: a sign of
    a busy machine, not of the monitor's rhythm, but a wake-up all the same."""
    a, ca, ba = threads(mon.pid), cpu_ns(mon.pid), cpu_ns(base.pid)
    time.sleep(seconds)
    b, cb, bb = threads(mon.pid), cpu_ns(mon.pid), cpu_ns(base.pid)
    program_name = a[mon.pid][0]
    rates = {}
    for tid, (name, (vol, invol)) in b.items():
        if tid in a:
            key = role(mon.pid, tid, name, program_name)
            was = rates.get(key, (0, 0))
            invol_rate = (invol - a[tid][1][1]) / seconds
            rates[key] = (was[0] + (vol - a[tid][1][0]) / seconds + invol_rate, was[1] + invol_rate)
    return rates, cb - ca, bb - ba


def measure(build, seconds):
    """{state: (rates, monitor ns, baseline ns)} of one run."""
    with contextlib.ExitStack() as started:  # stopped in reverse: the baseline first, the desktop last
        desktop = Desktop()
        desktop.start()
        started.callback(desktop.stop)
        mon = Monitor(built_program(build, "nimbrel-monitor"), desktop).start()
        started.callback(mon.cleanup)
        sim = Sim(built_program(build, "nimbrel-sim"), mon.runtime_dir, ["--no-plug"], logdir=mon.base)
        started.callback(sim.stop)
        geo = desktop.geometry(mon.window)
        env = desktop.env({"XDG_RUNTIME_DIR": mon.runtime_dir, "QT_QPA_PLATFORM": "xcb"})
        base = Program([built_program(build, "nimbrel-baseline"), "--size", str(geo[2]), str(geo[3])], env,
                       mon.cwd, os.path.join(mon.base, "baseline.log"))
        started.callback(base.kill)
        mon.wait_text(SEARCH, 5)
        time.sleep(SETTLE)
        result = {"searching": window(mon, base, seconds)}
        sim.command("plug")
        mon.wait_text(connected(21, 45, 757), 5)
        time.sleep(SETTLE)
        result["connected, shown"] = window(mon, base, seconds)
        desktop.minimise(mon.window)
        if not wait_until(lambda: desktop.docked_icons(mon.pid) and not desktop.is_shown(mon.window), 5):
            raise RuntimeError("the monitor did not go to the tray")
        time.sleep(SETTLE)
        result["connected, in the tray"] = window(mon, base, seconds)
        return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    missing = missing_tools()
    if missing:
        sys.exit("wakeup_bench: not installed: " + ", ".join(missing))
    build = os.path.abspath(args.build)
    runs = []
    for r in range(args.runs):
        sys.stderr.write("run %d of %d (%g s windows)...\n" % (r + 1, args.runs, args.seconds))
        runs.append(measure(build, args.seconds))
        for state, (rates, m, b) in runs[-1].items():
            print("run %d, %s: %s; monitor %.1f ms, baseline %.1f ms" %
                  (r + 1, state, ", ".join("%s %.2f (%.2f involuntary)" % (k, v[0], v[1])
                                           for k, v in sorted(rates.items())), m / 1e6, b / 1e6),
                  flush=True)

    print()
    print("Wake-ups a second (context switches, voluntary and not), medians of %d runs of %g s:" %
          (args.runs, args.seconds))
    print()
    print("| state | thread | wake-ups a second | of which involuntary | floor (the work's own) | whole process, target |")
    print("| --- | --- | --- | --- | --- | --- |")
    for state in FLOOR:
        roles = sorted({k for run in runs for k in run[state][0]})
        total = statistics.median(sum(v[0] for v in run[state][0].values()) for run in runs)
        invol = statistics.median(sum(v[1] for v in run[state][0].values()) for run in runs)
        for k in roles:
            v = statistics.median(run[state][0].get(k, (0, 0))[0] for run in runs)
            i = statistics.median(run[state][0].get(k, (0, 0))[1] for run in runs)
            print("| %s | %s | %.2f | %.2f | | |" % (state, k, v, i))
        print("| %s | **whole process** | **%.2f** | %.2f | %d | at most %g: %s |" %
              (state, total, invol, FLOOR[state], LIMIT[state], "met" if total <= LIMIT[state] else "NOT MET"))
    print()
    print("| state | monitor CPU (ms) | baseline CPU (ms) | ratio, median (min - max) | target |")
    print("| --- | --- | --- | --- | --- |")
    for state in FLOOR:
        ratios = [run[state][1] / run[state][2] if run[state][2] else float("inf") for run in runs]
        m = statistics.median(run[state][1] for run in runs) / 1e6
        b = statistics.median(run[state][2] for run in runs) / 1e6
        target = "at most 1.2" if state == "connected, shown" else ""
        print("| %s | %.1f | %.1f | %.2f (%.2f - %.2f) | %s |" %
              (state, m, b, statistics.median(ratios), min(ratios), max(ratios), target))
    return 0


if __name__ == "__main__":
    sys.exit(main())
