#!/usr/bin/python3
"""What the monitor keeps when its tray host leaves and comes back, on each host people run:
trayer (XEmbed), xfce4-panel, lxqt-panel, plasmashell (kded5's watcher stays) and GNOME's
AppIndicator extension (StatusNotifierItem), each on a desktop of its own. One restart is the
window going to the tray, the host leaving (killed as in a crash; the extension disabled), the
window coming back, and the host starting again. After each restart: the monitor's resident size
and its anonymous part (the heap is most of it), its descriptors, and its bus match rules (the
bus daemon's statistics). Prints the figures per restart and, per host, the slope over the
restarts after the first few (KiB a restart, least squares). Run by bench/run.sh --tray-restarts:

    bench/tray_restart_bench.py --build build/bench [--restarts 30] [--hosts trayer,xfce4-panel,...]
        [--heaptrack DIR]

--heaptrack DIR: the monitor runs under heaptrack's preload library, and two heap snapshots
(the monitor killed after restart FROM and after restart TO, two runs) are written to DIR for
`heaptrack_print -d DIR/FROM.gz DIR/TO.gz`.
"""

import argparse
import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop, missing_tools, wait_until  # noqa: E402
from gnome import GnomeAppIndicatorDesktop  # noqa: E402
from harness import Monitor, Sim, built_program, connected, status_kib  # noqa: E402
from plasma import PlasmaDesktop  # noqa: E402
from tray_hosts import GnomeShellTray, LxqtPanel, PlasmaTray, Trayer, XfcePanel  # noqa: E402

WARMUP = 10  # restarts left out of the slope: first uses of code paths, fonts, caches, malloc arenas
SETTLE = 1.0
# name: (desktop, host, how the host leaves)
HOSTS = {
    "trayer": (Desktop, Trayer, lambda host: host.crash()),
    "xfce4-panel": (Desktop, XfcePanel, lambda host: host.crash()),
    "lxqt-panel": (Desktop, LxqtPanel, lambda host: host.crash()),
    "plasmashell": (PlasmaDesktop, PlasmaTray, lambda host: host.leave()),
    "gnome-appindicator": (GnomeAppIndicatorDesktop, GnomeShellTray, lambda host: host.leave()),
}
HEAPTRACK_PRELOAD = "/usr/lib/heaptrack/libheaptrack_preload.so"
HEAPTRACK_INTERPRET = "/usr/lib/heaptrack/libexec/heaptrack_interpret"


def slope(ys):
    """Least-squares slope of ys against 0, 1, 2, ..."""
    n = len(ys)
    if n < 2:
        return 0.0
    mx, my = (n - 1) / 2, sum(ys) / n
    return sum((x - mx) * (y - my) for x, y in enumerate(ys)) / sum((x - mx) ** 2 for x in range(n))


def match_rules(desktop, pid):
    """The match rules the bus daemon holds for the monitor's connection, or None."""
    out = desktop.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Debug.Stats.GetAllMatchRules", check=False)
    for name in re.findall(r'string "(:1\.\d+)"', out):
        owner = desktop.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name, check=False)
        if re.search(r"uint32 %d\b" % pid, owner):
            stats = desktop.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Debug.Stats.GetConnectionStats", "string:" + name,
                                     check=False)
            m = re.search(r'string "MatchRules"\s+variant\s+uint32 (\d+)', stats)
            return int(m.group(1)) if m else None
    return None


class HeaptrackMonitor(Monitor):
    """The monitor with heaptrack's preload library: its allocations stream to an interpreter
    that writes DIR/NAME.gz; the monitor killed, what it still held is the snapshot."""

    def __init__(self, path, desktop, out):
        super().__init__(path, desktop)
        fifo = os.path.join(self.base, "heaptrack.fifo")
        os.mkfifo(fifo, 0o600)
        self.extra_env = {"LD_PRELOAD": HEAPTRACK_PRELOAD, "DUMP_HEAPTRACK_OUTPUT": fifo}
        self.out = open(out, "wb")
        self.interpret = subprocess.Popen("%s < %s | gzip -c" % (HEAPTRACK_INTERPRET, fifo), shell=True,
                                          stdout=self.out, stderr=subprocess.DEVNULL, start_new_session=True)

    def cleanup(self):
        super().cleanup()
        try:
            self.interpret.wait(timeout=60)
        except subprocess.TimeoutExpired:  # the monitor never opened the pipe
            os.killpg(self.interpret.pid, signal.SIGKILL)
            self.interpret.wait()
        self.out.close()


def dock(desktop, host, mon):
    """Minimise, and wait until the window is hidden and its icon with the host."""
    desktop.minimise(mon.window)
    if host.kind == "xembed":
        docked = lambda: desktop.docked_icons(mon.pid)  # noqa: E731
    else:
        docked = lambda: host.item_property(mon.pid, "Status")  # noqa: E731
    if not wait_until(lambda: docked() and not desktop.is_shown(mon.window), 10, 0.1):
        raise RuntimeError("the monitor did not go to %s's tray" % host.name)


def run(name, build, restarts, heaptrack=None, verbose=True):
    """[(restart, VmRSS, RssAnon, RssFile, RssShmem (KiB), descriptors, match rules)], restart 0 before
    the first."""
    desktop_class, host_class, leave = HOSTS[name]
    rows = []
    with contextlib.ExitStack() as started:  # stopped in reverse: the simulator first, the desktop last
        desktop = desktop_class(tray=None)
        desktop.start()
        started.callback(desktop.stop)
        host = host_class(desktop)
        if not (hasattr(host, "up") and host.up()):
            host.start()
        program = built_program(build, "nimbrel-monitor")
        mon = HeaptrackMonitor(program, desktop, heaptrack) if heaptrack else Monitor(program, desktop)
        mon.start()
        started.callback(mon.cleanup)
        sim = Sim(built_program(build, "nimbrel-sim"), mon.runtime_dir, logdir=mon.base)
        started.callback(sim.stop)
        mon.wait_text(connected(21, 45, 757), 15 if heaptrack else 5)

        def sample(i):
            time.sleep(SETTLE)
            row = ((i, mon.rss_kib()) + tuple(status_kib(mon.pid, f) for f in ("RssAnon", "RssFile", "RssShmem")) +
                   (len(mon.fds()), match_rules(desktop, mon.pid)))
            rows.append(row)
            if verbose:
                print("%s restart %d: VmRSS %d KiB (anonymous %d, file %d, shared memory %d), fds %d, match rules %s"
                      % ((name,) + row), flush=True)

        sample(0)
        for i in range(1, restarts + 1):
            dock(desktop, host, mon)
            time.sleep(0.5)
            leave(host)
            if not wait_until(lambda: desktop.is_shown(mon.window), 10):
                raise RuntimeError("the window did not come back after %s left" % name)
            host.start()
            sample(i)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--restarts", type=int, default=30)
    ap.add_argument("--hosts", default=",".join(HOSTS))
    ap.add_argument("--heaptrack", metavar="DIR")
    ap.add_argument("--from", dest="first", type=int, default=WARMUP)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    hosts = args.hosts.split(",")
    table = []
    for name in hosts:
        desktop_class, host_class, _ = HOSTS[name]
        missing = missing_tools() + desktop_class.missing() + [t for t in host_class.tools if not shutil.which(t)]
        if missing:
            print("%s: skipped, not installed: %s" % (name, ", ".join(missing)), flush=True)
            continue
        if args.heaptrack:
            if not os.access(HEAPTRACK_INTERPRET, os.X_OK):
                sys.exit("tray_restart_bench: heaptrack is not installed")
            os.makedirs(args.heaptrack, exist_ok=True)
            for n in (args.first, args.restarts):
                out = os.path.join(args.heaptrack, "%s-%d.gz" % (name, n))
                run(name, build, n, heaptrack=out)
                print("%s: heap snapshot after restart %d in %s" % (name, n, out), flush=True)
            continue
        t0 = time.monotonic()
        rows = run(name, build, args.restarts)
        tail = [r for r in rows if r[0] >= args.first]
        table.append((name, rows[0][1], rows[-1][1]) + tuple(slope([r[k] for r in tail]) for k in (1, 2, 3, 4)) +
                     ("%d -> %d" % (rows[0][5], rows[-1][5]), "%s -> %s" % (rows[0][6], rows[-1][6]),
                      time.monotonic() - t0))
    if table:
        print()
        print("%d restarts of each host; slopes over restarts %d to %d:" % (args.restarts, args.first, args.restarts))
        print()
        head = ("host", "VmRSS before (KiB)", "VmRSS after (KiB)", "VmRSS KiB/restart", "RssAnon KiB/restart",
                "RssFile KiB/restart", "RssShmem KiB/restart", "descriptors", "match rules", "time (s)")
        print("| " + " | ".join(head) + " |")
        print("|" + " --- |" * len(head))
        for row in table:
            print("| %s | %d | %d | %.1f | %.1f | %.1f | %.1f | %s | %s | %.0f |" % row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
