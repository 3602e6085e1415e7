#!/usr/bin/python3
"""Soak run: nimbrel-monitor on a real desktop against nimbrel-sim presenting a random fault
every few seconds, for M minutes.

    tests/e2e/soak.py --minutes 2 --monitor build/nimbrel-monitor --sim build/tools/nimbrel-sim [--seed N]

It checks that the monitor neither crashes nor hangs (the file keeps being rewritten, Esc at the
end ends it within the shutdown bound), that every read of the status file by a second process
gives one whole valid text, that the file follows what the sim was told, and that open file
descriptors and resident memory do not grow. It prints its figures and exits 0 when all hold.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import Desktop, missing_tools, popen, wait_until  # noqa: E402
from harness import (ERROR, EXIT_BOUND, EXIT_SLACK, SEARCH, Monitor, Sim, classify, connected,  # noqa: E402
                     encode, is_pipe_target, show)

SETTLE = 6.0          # a fault or its end reaches the file within this (see the e2e tests' bounds)
RSS_GROWTH_KIB = 5 * 1024


def reader_main(path, stop_path):
    """The second program: reads the status file as fast as it reasonably can until stop_path
    appears, then prints what it saw as JSON."""
    counts = {}
    bad = []
    reads = 0
    while not os.path.exists(stop_path):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            data = None
        if data is not None:
            reads += 1
            kind = classify(data)
            counts[kind or "invalid"] = counts.get(kind or "invalid", 0) + 1
            if kind is None and len(bad) < 10:
                bad.append(data.hex(" "))
        time.sleep(0.003)
    print(json.dumps({"reads": reads, "counts": counts, "bad": bad}))


def fd_split(mon):
    """(count of descriptors other than the adapter's pipes and the status file, the pipes)."""
    targets = list(mon.fds().values())
    pipes = sorted(t for t in targets if is_pipe_target(t))
    others = [t for t in targets if not is_pipe_target(t) and not t.endswith("/nimbrel.txt")]
    return len(others), pipes


class Model:
    """What the sim has been told, and so what the file must show once it has settled."""

    def __init__(self):
        self.plugged = True
        self.fault = None  # "short" or "stall"
        self.error = 0
        self.temp, self.hum, self.press = 21, 45, 757

    def expected(self):
        if not self.plugged or self.fault:
            return SEARCH
        if self.error:
            return ERROR
        return connected(self.temp, self.hum, self.press)

    def next_command(self, rng):
        choice = rng.choice(["unplug", "plug", "short", "stall", "resume", "error", "readings", "readings"])
        if choice == "unplug":
            self.plugged = False
            return "unplug"
        if choice == "plug":
            self.plugged = True
            return "plug"
        if choice == "short":
            self.fault = "short"
            return "short %d" % rng.randint(1, 63)
        if choice == "stall":
            self.fault = "stall"
            return "stall"
        if choice == "resume":
            self.fault = None
            return "resume"
        if choice == "error":
            self.error = rng.choice([0, 0, 1, 0x8000, 0xFFFF])
            return "set error %d" % self.error
        field = rng.choice(["temp", "hum", "press"])
        value = rng.randint(0, 65535) if field == "press" else rng.randint(-32768, 32767)
        setattr(self, field, value)
        return "set %s %d" % (field, value)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=2)
    ap.add_argument("--monitor")
    ap.add_argument("--sim")
    ap.add_argument("--seed", type=int)
    ap.add_argument("--reader", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.reader:
        reader_main(*args.reader)
        return 0
    for name in ("monitor", "sim"):
        p = getattr(args, name)
        if not p or not os.access(p, os.X_OK):
            ap.error("--%s must name the built program" % name)
    missing = missing_tools()
    if missing:
        print("soak: skipped, desktop tools not installed: " + ", ".join(missing))
        return 0
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    print("soak: %.1f minutes, seed %d" % (args.minutes, seed), flush=True)

    failures = []
    desktop = Desktop()
    mon = sim = reader = None
    try:
        desktop.start()
        mon = Monitor(os.path.abspath(args.monitor), desktop).start()
        sim = Sim(os.path.abspath(args.sim), mon.runtime_dir, logdir=mon.base)
        model = Model()
        stop_path = os.path.join(mon.base, "reader.stop")
        reader = popen([sys.executable, os.path.abspath(__file__), "--reader", mon.file, stop_path],
                       stdout=subprocess.PIPE)
        mon.wait_text(model.expected(), SETTLE)
        time.sleep(1.5)
        # The fewest of a few looks, so that a directory open for one scan is not the baseline.
        base_fds = None
        for _ in range(5):
            n = fd_split(mon)[0]
            base_fds = n if base_fds is None else min(base_fds, n)
            time.sleep(0.1)
        start = time.monotonic()
        end = start + args.minutes * 60
        rss_mark = start + min(60.0, args.minutes * 30)
        rss_base = None
        rss_samples = []
        fd_max = base_fds
        commands = 0
        settle_times = []
        while time.monotonic() < end:
            cmd = model.next_command(rng)
            sim.command(cmd)
            commands += 1
            t0 = time.monotonic()
            want = model.expected()
            if not wait_until(lambda: mon.read() == encode(want), SETTLE, 0.02):
                failures.append("after %r the file shows %s, not %r" % (cmd, show(mon.read()), want))
            else:
                settle_times.append(time.monotonic() - t0)
            if not mon.running():
                failures.append("the monitor ended (status %s)" % mon.proc.returncode)
                break
            # The file keeps being rewritten: its modification time moves within two passes.
            try:
                m0 = os.stat(mon.file).st_mtime_ns
                if not wait_until(lambda: os.stat(mon.file).st_mtime_ns != m0, 2.5, 0.02):
                    failures.append("the status file was not rewritten for 2.5 s")
            except OSError as e:
                failures.append("status file: %s" % e)
            others, pipes = fd_split(mon)
            fd_max = max(fd_max, others)
            # A leak stays; a directory the worker has open for one scan is gone a moment later.
            if others > base_fds and not wait_until(lambda: fd_split(mon)[0] <= base_fds, 1.0):
                failures.append("%d descriptors besides the pipes, baseline %d: %s"
                                % (fd_split(mon)[0], base_fds, sorted(mon.fds().values())))
            if want != SEARCH and not wait_until(lambda: len(fd_split(mon)[1]) == 2, 1.5):
                failures.append("connected with the pipes %s open" % pipes)
            if not model.plugged and not wait_until(lambda: not fd_split(mon)[1], 2):
                failures.append("unplugged, yet the pipes %s are open" % fd_split(mon)[1])
            rss = mon.rss_kib()
            rss_samples.append(rss)
            if rss_base is None and time.monotonic() >= rss_mark:
                rss_base = rss
            time.sleep(rng.uniform(0.5, 2.5))
        # The end: the adapter answering again, then Esc.
        for cmd in ("plug", "resume", "set error 0"):
            sim.command(cmd)
        model.plugged, model.fault, model.error = True, None, 0
        if not wait_until(lambda: mon.read() == encode(model.expected()), SETTLE, 0.02):
            failures.append("the file did not come back to %r at the end" % model.expected())
        rss_end = mon.rss_kib()
        desktop.activate(mon.window)
        t0 = time.monotonic()
        desktop.key("Escape")
        took = mon.wait_exit(EXIT_BOUND + EXIT_SLACK)
        if took is None:
            failures.append("Esc did not end the monitor within %.1f s" % (EXIT_BOUND + EXIT_SLACK))
        else:
            took = time.monotonic() - t0
            if mon.proc.returncode != 0:
                failures.append("the monitor ended with status %s" % mon.proc.returncode)
        open(stop_path, "w").close()
        out, _ = reader.communicate(timeout=10)
        seen = json.loads(out)
        if seen["counts"].get("invalid"):
            failures.append("%d reads of the file were not one whole valid text, e.g. %s"
                            % (seen["counts"]["invalid"], seen["bad"][:3]))
        if seen["reads"] == 0:
            failures.append("the second program could not read the file once")
        growth = None if rss_base is None or rss_end is None else rss_end - rss_base
        if growth is not None and growth >= RSS_GROWTH_KIB:
            failures.append("resident memory grew by %d KiB after the first minute" % growth)

        print("soak: %d faults presented; the file followed %d of them, in (median %s, max %s) s" % (
            commands, len(settle_times),
            "%.2f" % sorted(settle_times)[len(settle_times) // 2] if settle_times else "-",
            "%.2f" % max(settle_times) if settle_times else "-"))
        print("soak: second reader: %d reads, %s" % (seen["reads"], seen["counts"]))
        print("soak: descriptors besides the pipes: baseline %d, max %d" % (base_fds, fd_max))
        print("soak: VmRSS: %s KiB at the mark, %s KiB at the end, growth %s KiB (bound %d), min %s max %s" % (
            rss_base, rss_end, growth, RSS_GROWTH_KIB,
            min(r for r in rss_samples if r) if rss_samples else "-",
            max(r for r in rss_samples if r) if rss_samples else "-"))
        print("soak: exit by Esc took %s" % ("%.2f s" % took if took is not None else "too long"))
    except Exception as e:  # report what the run saw, whatever broke
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        if reader and reader.poll() is None:
            reader.kill()
            reader.wait()
        if failures and mon:
            print(mon.describe())
        if failures and sim:
            print(sim.describe())
        if sim:
            sim.stop()
        if mon:
            mon.cleanup()
        desktop.stop()
    for f in failures:
        print("soak: FAIL: " + f)
    print("soak: %s" % ("FAILED" if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
