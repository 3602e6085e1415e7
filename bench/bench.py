#!/usr/bin/python3
"""Benchmarks of nimbrel-monitor on a real X desktop (Xvfb, openbox, trayer), side by side with
nimbrel-baseline, a Qt program with the same window and nothing behind it. Prints one table of
medians over the runs. Run by bench/run.sh, which builds the Release programs first:

    bench/bench.py --build build/bench [--runs 5] [--seconds 60] [--quick]

Every figure is taken from outside, as another program sees the monitor: CPU time and peak
resident memory from /proc, the window from the X server, the status file's bytes, the
simulated adapter's request trace. The worker's own timing and allocation figures come from
nimbrel-worker-bench and nimbrel-alloc-bench. Standard library only.
"""

import argparse
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import ClientListWatch, Desktop, missing_tools  # noqa: E402
from harness import Program, Sim, built_program, cpu_ns, cpu_seconds, status_kib, tail  # noqa: E402

SEARCH = "USB Nimbrel Search".encode("utf-16-le")
CONNECTED_PREFIX = "OK   ".encode("utf-16-le")
MONITOR_TITLE = "NIMBREL_USB_RS485"
BASELINE_TITLE = "nimbrel-baseline"
SETTLE = 2.0  # after start-up or connection, before a CPU window opens


def now():
    return time.monotonic()


class Bench:
    def __init__(self, args):
        self.args = args
        b = os.path.abspath(args.build)
        self.monitor = built_program(b, "nimbrel-monitor")
        self.sim = built_program(b, "nimbrel-sim")
        self.baseline = built_program(b, "nimbrel-baseline")
        self.worker_bench = built_program(b, "nimbrel-worker-bench")
        self.alloc_bench = built_program(b, "nimbrel-alloc-bench")
        for p in (self.monitor, self.sim, self.baseline, self.worker_bench, self.alloc_bench):
            if not os.access(p, os.X_OK):
                sys.exit("bench.py: %s is missing; build with bench/run.sh" % p)
        self.desktop = None
        self.tmp = tempfile.mkdtemp(prefix="nimbrel-bench-")
        self.procs = []
        self.sims = []
        self.samples = {}  # figure -> list of values, one or more per run
        self.size = None

    # --- helpers --------------------------------------------------------------------------

    def add(self, key, value):
        self.samples.setdefault(key, []).append(value)

    def note(self, text):
        if self.args.verbose:
            sys.stderr.write("  %s\n" % text)

    def runtime_dir(self, name):
        d = os.path.join(self.tmp, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(os.path.join(d, "run"), mode=0o700)
        os.chmod(os.path.join(d, "run"), 0o700)
        os.makedirs(os.path.join(d, "cwd"))
        return d

    def start_sim(self, d, *args):
        sim = Sim(self.sim, os.path.join(d, "run"), args, trace=os.path.join(d, "trace.txt"), logdir=d)
        sim.command("resume")  # answered once the adapters are set up
        self.sims.append(sim)
        return sim

    def start(self, argv, d, name):
        env = self.desktop.env({"XDG_RUNTIME_DIR": os.path.join(d, "run"), "QT_QPA_PLATFORM": "xcb"})
        proc = Program(argv, env, os.path.join(d, "cwd"), os.path.join(d, name + ".log"))
        proc.window = None
        self.procs.append(proc)
        return proc

    def visible_window(self, proc, title):
        out = self.desktop.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid), "--name",
                                "^%s$" % title], check=False)
        ids = out.split()
        return int(ids[0]) if ids else None

    def file_bytes(self, d):
        try:
            with open(os.path.join(d, "cwd", "nimbrel.txt"), "rb") as f:
                return f.read()
        except OSError:
            return None

    def wait_file(self, d, pred, timeout):
        """Polls the status file every 2 ms; the moment pred held, or None."""
        deadline = now() + timeout
        while now() < deadline:
            if pred(self.file_bytes(d)):
                return now()
            time.sleep(0.002)
        return None

    def start_monitor(self, d, want_search=False):
        """Starts the monitor; returns it with .window set, and (window s, search text s) after
        exec when want_search (the file's first "USB Nimbrel Search")."""
        watch = ClientListWatch(self.desktop)
        try:
            try:
                os.unlink(os.path.join(d, "cwd", "nimbrel.txt"))  # the last monitor's text
            except FileNotFoundError:
                pass
            mon = self.start([self.monitor], d, "monitor")
            t_window = t_file = None
            deadline = mon.t_exec + 10
            while now() < deadline and (t_window is None or (want_search and t_file is None)):
                if mon.p.poll() is not None:
                    raise RuntimeError("the monitor ended %.3f s after exec, status %s; window %s:\n%s" %
                                       (now() - mon.t_exec, mon.p.returncode, t_window, tail(mon.log)))
                if want_search and t_file is None and self.file_bytes(d) == SEARCH:
                    t_file = now()
                if t_window is None:
                    t_window = self.mapped(watch, mon, MONITOR_TITLE)
                time.sleep(0.002)
        finally:
            watch.stop()
        if mon.window is None:
            raise RuntimeError("the monitor showed no window within 10 s")
        if want_search and t_file is None:
            self.stacks(mon, d)
            raise RuntimeError("the status file never read \"USB Nimbrel Search\" (file: %r)" % self.file_bytes(d))
        startup = (t_window - mon.t_exec, (t_file - mon.t_exec) if t_file else None)
        return mon, startup

    def wait_connected(self, mon, d):
        if self.wait_file(d, lambda x: x is not None and x.startswith(CONNECTED_PREFIX), 10) is None:
            self.stacks(mon, d)
            raise RuntimeError("not connected within 10 s (file: %r, monitor status %s)" %
                               (self.file_bytes(d), mon.p.poll()))

    def stacks(self, proc, d):
        """The threads' stacks of a process that seems stuck, kept with the logs."""
        if shutil.which("gdb") and proc.p.poll() is None:
            with open(os.path.join(d, "stacks.txt"), "w") as out:
                subprocess.run(["gdb", "-p", str(proc.pid), "-batch", "-ex", "thread apply all bt"], stdout=out,
                               stderr=subprocess.STDOUT, timeout=60)

    def start_baseline(self, d):
        if self.size is None:
            raise RuntimeError("no window size measured yet")
        watch = ClientListWatch(self.desktop)
        try:
            base = self.start([self.baseline, "--size", str(self.size[0]), str(self.size[1])], d, "baseline")
            deadline = base.t_exec + 10
            while now() < deadline:
                t = self.mapped(watch, base, BASELINE_TITLE)
                if t:
                    return base, t - base.t_exec
                time.sleep(0.002)
        finally:
            watch.stop()
        raise RuntimeError("the baseline showed no window within 10 s")

    def mapped(self, watch, proc, title):
        """The moment proc's window titled `title` joined the client list, once it is viewable."""
        watch.read()
        for t, wid in watch.new:
            if self.visible_window(proc, title) == wid:
                proc.window = wid
                proc.title = title
                return t
        return None

    def client_size(self, wid):
        out = self.desktop.run(["xwininfo", "-id", str(wid)])
        w = int(re.search(r"Width:\s+(\d+)", out).group(1))
        h = int(re.search(r"Height:\s+(\d+)", out).group(1))
        return w, h

    def escape(self, proc):
        """Esc to the window; seconds from the moment xdotool is started to the process's end.

        The window is activated first and the key typed through XTEST, as a user would. Sent with
        "xdotool key --window <id>" (XSendEvent) instead, the next monitor started on the same
        display, whose window the X server gave the same id, ended by itself within a second in
        about one start in eight: see docs/performance.md."""
        if proc.p.poll() is not None:
            raise RuntimeError("%s ended before Esc (status %s):\n%s" % (proc.log, proc.p.returncode, tail(proc.log)))
        self.desktop.activate(proc.window)
        t0 = now()
        self.desktop.run(["xdotool", "key", "Escape"])
        t_end = proc.wait_exit(5)
        if t_end is None:
            raise RuntimeError("no exit within 5 s of Esc")
        return t_end - t0

    def cpu_window(self, procs, seconds):
        """CPU seconds of each process over the same `seconds`."""
        a = [(cpu_seconds(p.pid), cpu_ns(p.pid)) for p in procs]
        time.sleep(seconds)
        b = [(cpu_seconds(p.pid), cpu_ns(p.pid)) for p in procs]
        return [(y[0] - x[0], (y[1] - x[1]) / 1e9) for x, y in zip(a, b)]

    def reconnect(self, sim, d):
        """From "plug" answered to the connected text in the file."""
        sim.command("plug")
        t0 = now()
        t = self.wait_file(d, lambda b: b is not None and b.startswith(CONNECTED_PREFIX), 10)
        if t is None:
            raise RuntimeError("no connected text within 10 s of plug")
        return t - t0

    def cleanup_run(self):
        for p in self.procs:
            p.kill()
        for s in self.sims:
            s.stop()
        self.procs, self.sims = [], []

    # --- one run ------------------------------------------------------------------------

    def run_once(self, r):
        S = self.args.seconds
        d = self.runtime_dir("run%d" % r)
        sim = self.start_sim(d, "--no-plug")

        # Start-up with no adapter, then the searching window side by side with the baseline.
        mon, (t_win, t_file) = self.start_monitor(d, want_search=True)
        self.add("startup_window", t_win)
        self.add("startup_file", t_file)
        if self.size is None:
            self.size = self.client_size(mon.window)
        bd = self.runtime_dir("base%d" % r)
        base, t_base = self.start_baseline(bd)
        self.add("startup_window_base", t_base)
        time.sleep(SETTLE)
        (m, m_ns), (b, b_ns) = self.cpu_window([mon, base], S)
        self.add("cpu_search", m)
        self.add("cpu_search_base", b)
        self.add("cpu_search_ratio", m_ns / b_ns if b_ns else float("inf"))
        self.add("cpu_search_ns", m_ns)
        self.add("cpu_search_base_ns", b_ns)
        self.note("searching: monitor %.3f s (%.4f), baseline %.3f s (%.4f)" % (m, m_ns, b, b_ns))

        # The adapter appears.
        self.add("reconnect", self.reconnect(sim, d))
        time.sleep(SETTLE)
        t_start = now()
        (m, m_ns), (b, b_ns) = self.cpu_window([mon, base], S)
        t_end = now()
        self.add("cpu_conn", m)
        self.add("cpu_conn_base", b)
        self.add("cpu_conn_ratio", m_ns / b_ns if b_ns else float("inf"))
        self.add("cpu_conn_ns", m_ns)
        self.add("cpu_conn_base_ns", b_ns)
        self.add("cpu_conn_core", m_ns / S)
        hm, hb = status_kib(mon.pid, "VmHWM"), status_kib(base.pid, "VmHWM")
        self.add("hwm", hm)
        self.add("hwm_base", hb)
        self.add("hwm_ratio", hm / hb)
        self.note("connected: monitor %.3f s (%.4f), baseline %.3f s (%.4f); VmHWM %d / %d KiB" %
                  (m, m_ns, b, b_ns, hm, hb))
        reports = [t for t, _, a in sim.trace_lines() if a == "report" and t_start <= t <= t_end]
        periods = [(y - x) * 1000 for x, y in zip(reports, reports[1:])]
        if periods:
            self.add("period_trace", statistics.median(periods))
            self.add("period_trace_max", max(periods))

        # Reconnects: down to the search text, then plug again.
        for _ in range(self.args.reconnects - 1):
            sim.command("unplug")
            if self.wait_file(d, lambda x: x == SEARCH, 10) is None:
                raise RuntimeError("no search text within 10 s of unplug")
            self.add("reconnect", self.reconnect(sim, d))

        # Shutdown in the 750 ms pause after a good report: Esc at 250 + 375 ms after the write.
        time.sleep(1.5)
        t = sim.next_request("report")
        time.sleep(max(0, t + 0.625 - now()))
        self.add("exit_pause", self.escape(mon))
        self.add("exit_base", self.escape(base))

        # Shutdown while searching.
        sim.command("unplug")
        mon, (t_win, t_file) = self.start_monitor(d, want_search=True)
        self.add("startup_window", t_win)
        self.add("startup_file", t_file)
        time.sleep(1.0 + 0.113 * r)
        self.add("exit_search", self.escape(mon))

        # Shutdown in a stalled read: Esc 250 + 400 ms after the unanswered request.
        mon, _ = self.start_monitor(d)
        sim.command("plug")
        self.wait_connected(mon, d)
        sim.command("stall")
        t = sim.next_request("stall")
        time.sleep(max(0, t + 0.65 - now()))
        self.add("exit_stall", self.escape(mon))
        sim.command("resume")

        # Shutdown while the file writer waits between passes: Esc 500 ms after a rewrite.
        mon, _ = self.start_monitor(d)
        self.wait_connected(mon, d)
        path = os.path.join(d, "cwd", "nimbrel.txt")
        m0 = os.stat(path).st_mtime_ns
        deadline = now() + 3
        while now() < deadline and os.stat(path).st_mtime_ns == m0:
            time.sleep(0.001)
        time.sleep(0.5)
        self.add("exit_writer", self.escape(mon))

        self.cleanup_run()

    def worker_timing(self):
        cycles = max(8, self.args.seconds // 2)
        out = subprocess.run([self.worker_bench, str(cycles), self.sim], capture_output=True, text=True,
                             timeout=cycles * 3 + 120).stdout
        fig = {}
        for line in out.splitlines():
            m = re.match(r"(gap|period|stop)\S* .*?\s+(-?[\d.]+)\s+(-?[\d.]+) ms", line)
            if m:
                fig[m.group(1)] = (float(m.group(2)), float(m.group(3)))
        if "gap" not in fig or "period" not in fig:
            raise RuntimeError("nimbrel-worker-bench printed no figures:\n" + out)
        self.add("gap_p99", fig["gap"][1])
        self.add("gap_median", fig["gap"][0])
        self.add("period_bench", fig["period"][0])
        self.note("worker bench: gap %s, period %s, stop %s" % (fig["gap"], fig["period"], fig.get("stop")))

    def allocations(self):
        cycles = max(5, self.args.seconds // 4)
        out = subprocess.run([self.alloc_bench, str(cycles), "--sim", self.sim], capture_output=True, text=True,
                             timeout=cycles * 3 + 60, env=dict(os.environ, QT_QPA_PLATFORM="offscreen")).stdout
        m = re.search(r"allocations per good cycle on the polling worker: median (\d+) min (\d+) max (\d+)", out)
        if not m:
            raise RuntimeError("nimbrel-alloc-bench printed no figure:\n" + out)
        return int(m.group(1)), int(m.group(2)), int(m.group(3))

    # --- the whole benchmark ------------------------------------------------------------

    def run(self):
        missing = missing_tools()
        if missing:
            sys.exit("bench.py: missing %s (bash scripts/setup.sh test installs them)" % ", ".join(missing))
        self.desktop = Desktop()
        self.desktop.start()
        ok = False
        try:
            for r in range(self.args.runs):
                sys.stderr.write("run %d of %d (%d s windows)...\n" % (r + 1, self.args.runs, self.args.seconds))
                try:
                    self.run_once(r)
                finally:
                    self.cleanup_run()
                sys.stderr.write("run %d: worker timing...\n" % (r + 1))
                self.worker_timing()
            ok = True
        finally:
            self.desktop.stop()
            if ok:
                shutil.rmtree(self.tmp, ignore_errors=True)
            else:
                sys.stderr.write("logs kept in %s\n" % self.tmp)
        sys.stderr.write("allocation count...\n")
        self.alloc = self.allocations()
        self.report()

    def med(self, key):
        v = self.samples.get(key)
        return statistics.median(v) if v else float("nan")

    def report(self):
        S = self.args.seconds
        rows = []

        def row(figure, monitor, baseline, value, target, ok):
            rows.append((figure, monitor, baseline, value, target, "yes" if ok else "NO"))

        m, b, r = self.med("cpu_conn"), self.med("cpu_conn_base"), self.med("cpu_conn_ratio")
        core = self.med("cpu_conn_core") * 100
        row("CPU while connected (%d s)" % S, "%.3f s" % m, "%.3f s" % b, "%.2f x, %.3f %% core" % (r, core),
            "<= 1.2 x and < 0.2 % core", r <= 1.2 and core < 0.2)
        m, b, r = self.med("cpu_search"), self.med("cpu_search_base"), self.med("cpu_search_ratio")
        row("CPU while searching (%d s)" % S, "%.3f s" % m, "%.3f s" % b, "%.2f x" % r, "<= 2 x", r <= 2)
        m, b, r = self.med("hwm"), self.med("hwm_base"), self.med("hwm_ratio")
        row("peak RSS (VmHWM)", "%.0f KiB" % m, "%.0f KiB" % b, "%.2f x" % r, "<= 1.2 x", r <= 1.2)
        for key, name in (("exit_search", "searching"), ("exit_pause", "750 ms pause"),
                          ("exit_stall", "stalled read"), ("exit_writer", "file writer waiting")):
            v = self.med(key) * 1000
            base = self.med("exit_base") * 1000 if key == "exit_pause" else None
            row("shutdown, Esc to exit: " + name, "%.0f ms" % v, "%.0f ms" % base if base is not None else "",
                "max %.0f ms" % (max(self.samples[key]) * 1000), "< 100 ms", v < 100)
        v = self.med("startup_window") * 1000
        row("start-up: exec to window mapped", "%.0f ms" % v, "%.0f ms" % (self.med("startup_window_base") * 1000),
            "max %.0f ms" % (max(self.samples["startup_window"]) * 1000), "< 300 ms", v < 300)
        v = self.med("startup_file")
        row("start-up: exec to \"USB Nimbrel Search\" in file", "%.3f s" % v, "",
            "max %.3f s" % max(self.samples["startup_file"]), "< 1.2 s", v < 1.2)
        v = self.med("gap_p99")
        row("gap write end -> read start, p99", "%.2f ms" % v, "", "median %.2f ms" % self.med("gap_median"),
            "250 +- 3 ms", abs(v - 250) <= 3)
        v = self.med("period_trace")
        row("good-cycle period, median (sim trace)", "%.2f ms" % v, "",
            "bench %.2f ms" % self.med("period_bench"), "1000 +- 5 ms", abs(v - 1000) <= 5)
        v = self.med("reconnect")
        row("reconnect: plug -> connected text", "%.3f s" % v, "", "max %.3f s" % max(self.samples["reconnect"]),
            "< 2.3 s", v < 2.3)
        a = self.alloc
        row("heap allocations per good cycle (worker)", "%d" % a[0], "", "min %d max %d" % (a[1], a[2]), "0",
            a[0] == 0)

        head = ("figure", "monitor", "baseline", "ratio / spread", "target", "met")
        widths = [max(len(str(x[i])) for x in rows + [head]) for i in range(len(head))]

        def line(cells):
            return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"

        print("nimbrel-monitor benchmark: median of %d runs, %d s windows, %d reconnects per run" %
              (self.args.runs, S, self.args.reconnects))
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for rw in rows:
            print(line(rw))
        print()
        print("CPU ratios use the threads' schedstat nanoseconds (/proc/<pid>/task/*/schedstat); the CPU "
              "seconds shown are user+sys from /proc/<pid>/stat (%d ticks a second)." % os.sysconf("SC_CLK_TCK"))
        print("Shutdown is timed from the start of \"xdotool key Escape\" (after windowactivate) to the pidfd of the "
              "process becoming readable.")
        print("samples: " + ", ".join("%s=%s" % (k, [round(x, 4) for x in v]) for k, v in sorted(self.samples.items())))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="the Release build directory")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=60, help="length of each CPU window")
    ap.add_argument("--reconnects", type=int, default=3, help="plug -> connected measurements per run")
    ap.add_argument("--quick", action="store_true", help="2 runs of 10 s windows, to try it out")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    if args.quick:
        args.runs, args.seconds = 2, 10
    if args.runs < 1 or args.seconds < 1 or args.reconnects < 1:
        ap.error("--runs, --seconds and --reconnects must be at least 1")
    Bench(args).run()


if __name__ == "__main__":
    main()
