#!/usr/bin/python3
"""What nimbrel-status costs: a one-shot read (wall time, peak memory, system calls), a watch's
answer to one change of the file (latency, CPU, system calls), and a watch at rest, following
the real monitor (offscreen, against nimbrel-sim) that rewrites the file once a second, and
after the monitor is killed and the state has turned stale (nothing should wake it then). A
wake-up is a context switch of the watch, counted from /proc/<pid>/status. Run by
bench/run.sh --status, which builds the Release programs first:

    bench/status_bench.py --build build/bench [--seconds 60] [--runs 50]
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import wait_until  # noqa: E402
from harness import Program, Sim, built_program, connected, cpu_ns, encode  # noqa: E402


def switches(pid):
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])


def put(path, text):
    with open(path + ".new", "wb") as f:
        f.write(encode(text))
    os.rename(path + ".new", path)


def traced_child(strace):
    """The pid of the program strace runs (its child), once it is there."""
    def child():
        try:
            with open("/proc/%d/task/%d/children" % (strace.pid, strace.pid)) as f:
                return int(f.read().split()[0])
        except (OSError, IndexError):
            return None
    return wait_until(child, 5, 0.001)


def strace_calls(argv, until=None):
    """Total system calls of argv under strace -c; `until(pid)` ends a long-running one."""
    out = tempfile.mktemp(prefix="nimbrel-status-strace-")
    p = subprocess.Popen(["strace", "-c", "-o", out] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if until:
            until(traced_child(p))
        p.wait(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    with open(out) as f:
        text = f.read()
    os.unlink(out)
    total = re.search(r"^\S+\s+\S+\s+\S+\s+(\d+)\s+(?:\d+\s+)?total$", text, re.M)
    return int(total.group(1)) if total else None


def one_shot(status, file, runs):
    """Wall time from Python's side; the peak RSS from GNU time, whose own small process is what
    the program is forked from (a fork of Python would count Python's pages in the peak)."""
    walls, rss = [], []
    for _ in range(runs):
        t = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", status, file], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        walls.append((time.perf_counter() - t) * 1000)
        rss.append(int(p.stderr.split()[-1]))
    calls = strace_calls([status, file]) if shutil.which("strace") else None
    print("one-shot read, %d runs: median %.2f ms wall (min %.2f, max %.2f, GNU time's start included), "
          "peak RSS %d KiB, %s system calls" % (runs, statistics.median(walls), min(walls), max(walls),
                                                statistics.median(rss), calls), flush=True)


def watch_changes(status, work, changes):
    file = os.path.join(work, "changes.txt")
    out = os.path.join(work, "changes.prom")
    put(file, connected(0, 45, 757))
    argv = [status, "--watch", "--format", "prometheus", "--max-age", "3600", "--output", out, file]
    watch = Program(argv, dict(os.environ), work, os.path.join(work, "changes.log"))
    try:
        wait_until(lambda: os.path.exists(out), 5, 0.001)
        latencies, cpu = [], []
        for i in range(1, changes + 1):
            before_ns, before = cpu_ns(watch.pid), os.stat(out).st_ino
            t = time.perf_counter()
            put(file, connected(i, 45, 757))
            wait_until(lambda: os.stat(out).st_ino != before, 5, 0.0002)
            latencies.append((time.perf_counter() - t) * 1000)
            time.sleep(0.05)
            cpu.append((cpu_ns(watch.pid) - before_ns) / 1000)
    finally:
        watch.kill()

    def churn(pid):
        wait_until(lambda: os.path.exists(out), 5, 0.001)
        for i in range(changes):
            put(file, connected(1000 + i, 45, 757))
            time.sleep(0.05)
        os.kill(pid, signal.SIGTERM)

    def idle(pid):
        wait_until(lambda: os.path.exists(out), 5, 0.001)
        os.kill(pid, signal.SIGTERM)
    os.unlink(out)
    calls = None
    if shutil.which("strace"):
        base = strace_calls(argv, idle)
        busy = strace_calls(argv, churn)
        calls = (busy - base) / changes if busy and base else None
    print("a watch's answer to a change, %d changes: median latency %.2f ms (max %.2f), median CPU %.0f us, "
          "%s system calls a change" % (changes, statistics.median(latencies), max(latencies), statistics.median(cpu),
                                        "%.1f" % calls if calls else "?"))


def at_rest(status, sim_path, monitor_path, work, seconds):
    run = os.path.join(work, "run")
    os.makedirs(run, mode=0o700)
    cwd = os.path.join(work, "cwd")
    os.makedirs(cwd)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=run)
    monitor = Program([monitor_path], env, cwd, os.path.join(work, "monitor.log"))
    sim = Sim(sim_path, run, logdir=work)
    file = os.path.join(cwd, "nimbrel.txt")
    out = os.path.join(work, "rest.prom")
    watch = None
    try:
        wait_until(lambda: os.path.exists(file) and open(file, "rb").read() == encode(connected(21, 45, 757)), 15)
        watch = Program([status, "--watch", "--format", "prometheus", "--output", out, file], dict(os.environ), work,
                        os.path.join(work, "rest.log"))
        wait_until(lambda: os.path.exists(out), 5)
        time.sleep(2)
        a, ca = switches(watch.pid), cpu_ns(watch.pid)
        time.sleep(seconds)
        b, cb = switches(watch.pid), cpu_ns(watch.pid)
        print("watch beside the running monitor, %d s: %.2f wake-ups a second (the monitor rewrites once a second), "
              "%.1f us CPU a second" % (seconds, (b - a) / seconds, (cb - ca) / seconds / 1000))
        os.killpg(monitor.pid, signal.SIGKILL)
        wait_until(lambda: 'state="stale"} 1' in open(out).read(), 10, 0.05)
        time.sleep(1)
        a, ca = switches(watch.pid), cpu_ns(watch.pid)
        time.sleep(seconds)
        b, cb = switches(watch.pid), cpu_ns(watch.pid)
        print("watch after the monitor was killed (stale), %d s: %d wake-ups, %.0f us CPU" % (seconds, b - a,
                                                                                            (cb - ca) / 1000))
    finally:
        if watch:
            watch.kill()
        sim.stop()
        monitor.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--runs", type=int, default=50)
    args = parser.parse_args()
    status = built_program(os.path.join(args.build, "tools", "status"), "nimbrel-status")
    work = tempfile.mkdtemp(prefix="nimbrel-status-bench-")
    try:
        file = os.path.join(work, "nimbrel.txt")
        put(file, connected(21, 45, 757))
        one_shot(status, file, args.runs)
        watch_changes(status, work, args.runs)
        at_rest(status, built_program(args.build, "nimbrel-sim"), built_program(args.build, "nimbrel-monitor"), work,
                args.seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
