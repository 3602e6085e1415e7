#!/usr/bin/python3
"""nimbrel-status as the programs people point at the status file use it: the real monitor (on
Qt's offscreen platform) and the simulated adapter write the file; Debian's node_exporter serves
what a watch writes for its textfile collector, scraped over HTTP; jq reads the JSON; the state
turns stale when the monitor is killed. And the bad things that may sit at the path, each with
its message and exit status, never blocking and never giving a reading that was not written.

    tests/e2e/test_status_reader.py --monitor M --sim S --status build/tools/status/nimbrel-status [-v]
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop import wait_until  # noqa: E402
from harness import Program, Sim, connected, encode, parse_paths, tail  # noqa: E402

STATUS = None  # nimbrel-status, from --status
NODE_EXPORTER = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
MAX_AGE = 3  # --max-age of the watches here: the state must turn stale within this plus a second


def status(*args, timeout=5):
    """nimbrel-status run once: (exit status, stdout, stderr); a time-out is a failure (it blocked)."""
    p = subprocess.run([STATUS, *args], capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Workspace(unittest.TestCase):
    """A private directory per test; every process started is ended after it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nimbrel-status-e2e-")
        self.programs = []
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.stop()
        for program in self.programs:
            program.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, name, argv, **env):
        program = Program(argv, dict(os.environ, **env), self.dir, self.path(name + ".log"))
        self.programs.append(program)
        return program

    def logs(self):
        return "\n".join("%s:\n%s" % (p.log, tail(p.log)) for p in self.programs)

    def monitor(self):
        """The monitor offscreen in a directory of its own, with a simulated adapter; returns
        (its program, the sim, its status file) once the file reads the sim's first report."""
        run = self.path("run")
        os.makedirs(run, mode=0o700)
        cwd = self.path("cwd")
        os.makedirs(cwd)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=run)
        monitor = Program([DesktopPaths.monitor], env, cwd, self.path("monitor.log"))
        self.programs.append(monitor)
        sim = Sim(DesktopPaths.sim, run, logdir=self.dir)
        self.sims.append(sim)
        file = os.path.join(cwd, "nimbrel.txt")
        want = encode(connected(21, 45, 757))
        if not wait_until(lambda: _read(file) == want, 15, 0.05):
            self.fail("the monitor's file never read the connected text\n" + self.logs())
        return monitor, sim, file


class DesktopPaths:
    monitor = sim = None


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RealClientsTest(Workspace):
    def start_node_exporter(self, textdir):
        """node_exporter with the textfile collector alone, on a free port of 127.0.0.1; its URL."""
        for attempt in range(3):
            port = free_port()
            exporter = self.start("node-exporter%d" % attempt, [
                NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                "--collector.textfile.directory=" + textdir, "--web.listen-address=127.0.0.1:%d" % port])
            url = "http://127.0.0.1:%d/metrics" % port
            if wait_until(lambda: exporter.p.poll() is not None or scrape(url) is not None, 10):
                if exporter.p.poll() is None:
                    return url
        self.fail("node_exporter did not serve\n" + self.logs())

    @unittest.skipUnless(NODE_EXPORTER, "prometheus-node-exporter is not installed")
    def test_node_exporter_serves_the_watch_and_the_readings_follow_the_adapter(self):
        monitor, sim, file = self.monitor()
        textdir = self.path("textfile")
        os.makedirs(textdir, mode=0o755)
        prom = os.path.join(textdir, "nimbrel.prom")
        watch = self.start("watch", [STATUS, "--watch", "--format", "prometheus", "--max-age", str(MAX_AGE),
                                     "--output", prom, file])
        url = self.start_node_exporter(textdir)

        def served(*lines):
            text = scrape(url) or ""
            return all(line in text.splitlines() for line in lines) and text

        text = wait_until(lambda: served("nimbrel_temperature_celsius 21", "nimbrel_connected 1"), 10)
        self.assertTrue(text, "node_exporter never served the readings:\n%s\n%s" % (scrape(url), self.logs()))
        for line in ("nimbrel_humidity_percent 45", "nimbrel_pressure_mmhg 757", 'nimbrel_state{state="connected"} 1',
                     "node_textfile_scrape_error 0"):
            self.assertIn(line, text.splitlines())

        sim.command("set temp -5")
        self.assertTrue(wait_until(lambda: served("nimbrel_temperature_celsius -5"), 5),
                        "the scrape did not follow set temp -5:\n%s\n%s" % (scrape(url), self.logs()))

        # The monitor dies without a word: its file keeps the last text, and only its age tells.
        os.killpg(monitor.pid, signal.SIGKILL)
        killed = time.monotonic()
        stale = wait_until(lambda: 'nimbrel_state{state="stale"} 1' in (_read(prom) or b"").decode(), MAX_AGE + 3, 0.02)
        took = time.monotonic() - killed
        print("\nstale in the watch's output %.2f s after SIGKILL (--max-age %d)" % (took, MAX_AGE))
        self.assertTrue(stale, "the watch never reported stale\n" + self.logs())
        self.assertLessEqual(took, MAX_AGE + 1)
        text = wait_until(lambda: served('nimbrel_state{state="stale"} 1', "nimbrel_connected 0"), 5)
        self.assertTrue(text, "node_exporter never served the stale state:\n%s" % scrape(url))
        self.assertNotIn("nimbrel_temperature_celsius", text)

        # A watch that ends takes its output with it, so that nothing stale is served as current.
        os.killpg(watch.pid, signal.SIGTERM)
        self.assertIsNotNone(watch.wait_exit(5))
        self.assertEqual(watch.p.returncode, 0)
        self.assertEqual(os.listdir(textdir), [])

    @unittest.skipUnless(shutil.which("jq"), "jq is not installed")
    def test_jq_reads_the_json(self):
        _, sim, file = self.monitor()
        query = '.state == "connected" and .temperature_celsius == 21 and .humidity_percent == 45 ' \
                'and .pressure_mmhg == 757 and (.age_seconds | . >= 0 and . < 5)'
        out = subprocess.run("%s --format json %s | jq -e '%s'" % (STATUS, file, query), shell=True,
                             capture_output=True, text=True, timeout=10)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        sim.command("unplug")
        self.assertTrue(wait_until(lambda: status("--format", "json", file)[0] == 1, 5))
        out = subprocess.run("%s --format json %s | jq -r '.state, .temperature_celsius'" % (STATUS, file),
                             shell=True, capture_output=True, text=True, timeout=10)
        self.assertEqual(out.stdout, "search\nnull\n")


def scrape(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as r:
            return r.read().decode()
    except OSError:
        return None


# What may sit at the path instead of the monitor's file, and what each gives: exit status and
# a word of the message on stderr. The text output is an empty line for every one of them.
BAD_INPUTS = [
    ("no file", None, 2, "absent: no such file"),
    ("a FIFO without a writer", "fifo", 3, "a FIFO"),
    ("a directory", "dir", 3, "a directory"),
    ("a character device (/dev/zero)", "/dev/zero", 3, "a character device"),
    ("an odd number of bytes", encode("USB Nimbrel Search") + b"x", 3, "odd number of bytes"),
    ("invalid UTF-16 (a lone surrogate)", encode("OK   ") + b"\x00\xd8", 3, "invalid UTF-16"),
    ("UTF-8 instead of UTF-16", "USB Nimbrel Search".encode(), 3, "not a text of the monitor's"),
    ("another program's text", encode("hello\x1b[2J"), 3, "not a text of the monitor's"),
    ("an enormous file (1 GiB, sparse)", "huge", 3, "1073741824 bytes"),
]


class BadInputTest(Workspace):
    def put(self, what):
        path = self.path("nimbrel.txt")
        if what is None:
            return path
        if isinstance(what, bytes):
            with open(path, "wb") as f:
                f.write(what)
        elif what == "fifo":
            os.mkfifo(path)
        elif what == "dir":
            os.mkdir(path)
        elif what == "huge":
            with open(path, "wb") as f:
                f.truncate(1 << 30)
        else:
            return what
        return path

    def test_each_bad_input_gives_its_message_and_status_without_blocking(self):
        rows = []
        for name, what, code, says in BAD_INPUTS:
            with self.subTest(name):
                path = self.put(what)
                started = time.monotonic()
                rc, out, err = status(path)
                took = time.monotonic() - started
                rows.append("| %s | %d | %s |" % (name, rc, err.strip().replace(path, "FILE")))
                self.assertEqual(rc, code, err)
                self.assertIn(says, err)
                self.assertEqual(out, "\n")
                self.assertLess(took, 2)
                rc, out, _ = status("--format", "json", path)
                self.assertEqual(rc, code)
                reading = json.loads(out)
                self.assertEqual([reading[k] for k in ("temperature_celsius", "humidity_percent", "pressure_mmhg")],
                                 [None] * 3)
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                elif os.path.lexists(path) and path.startswith(self.dir):
                    os.unlink(path)
        print("\n" + "\n".join(rows))

    def test_a_file_rewritten_replaced_and_removed_while_read_gives_only_what_was_written(self):
        # Rewritten as the monitor rewrites it (a text of the same length over the old one in
        # place, one of another length after emptying the file), renamed over, and removed. A read
        # that mixed two texts would give readings nobody wrote (12 or 21 from 11 and 22), and one
        # that took the emptied file for the monitor's start-up would say search.
        path = self.path("nimbrel.txt")
        texts = [encode(connected(11, 11, 111)), encode(connected(22, 22, 222)), encode(connected(-3, 33, 333))]
        written = {(11, 11, 111), (22, 22, 222), (-3, 33, 333)}
        with open(path, "wb") as f:
            f.write(texts[0])
        stop = threading.Event()

        def churn():
            for i in range(1, 1 << 62):
                if stop.is_set():
                    return
                if i % 11 == 0:
                    os.unlink(path)
                elif i % 7 == 0:
                    with open(path + ".new", "wb") as f:
                        f.write(texts[i % 3])
                    os.rename(path + ".new", path)
                else:
                    text = texts[i % 3]
                    fd = os.open(path, os.O_WRONLY | os.O_CREAT)
                    if os.fstat(fd).st_size != len(text):
                        os.ftruncate(fd, 0)
                    os.pwrite(fd, text, 0)
                    os.close(fd)

        writer = threading.Thread(target=churn)
        writer.start()
        states = {}
        try:
            for _ in range(200):
                rc, out, err = status("--format", "json", path)
                reading = json.loads(out)
                states[reading["state"]] = states.get(reading["state"], 0) + 1
                if reading["state"] == "connected":
                    got = (reading["temperature_celsius"], reading["humidity_percent"], reading["pressure_mmhg"])
                    self.assertIn(got, written)
                else:
                    self.assertEqual(reading["state"], "absent", err)
        finally:
            stop.set()
            writer.join()
        print("\nstates of 200 reads of a churning file: %s" % states)
        self.assertGreater(states.get("connected", 0), 0)


class WatchTest(Workspace):
    def watch(self, path):
        """A watch of path in JSON; returns a function that waits for its next state."""
        watch = self.start("watch", [STATUS, "--watch", "--format", "json", "--max-age", "1", path])
        lines = []

        def next_state(timeout=3):
            def more():
                with open(watch.log) as f:  # stdout and stderr share the log; the JSON lines are ours
                    got = [json.loads(line) for line in f if line.startswith("{")]
                return got[len(lines)] if len(got) > len(lines) else None
            reading = wait_until(more, timeout, 0.02)
            self.assertTrue(reading, "no further output after %s\n%s" % ([r["state"] for r in lines], self.logs()))
            lines.append(reading)
            return reading["state"]
        next_state.lines = lines
        next_state.program = watch
        return next_state

    def put(self, path, data):
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.rename(path + ".new", path)

    def stop(self, watch):
        os.killpg(watch.pid, signal.SIGTERM)
        self.assertIsNotNone(watch.wait_exit(5))
        self.assertEqual(watch.p.returncode, 0)

    def test_a_watch_follows_a_file_made_later_replaced_removed_and_left_to_go_stale(self):
        path = self.path("nimbrel.txt")
        next_state = self.watch(path)
        self.assertEqual(next_state(), "absent")
        self.put(path, encode(connected(21, 45, 757)))
        self.assertEqual(next_state(), "connected")
        self.assertEqual(next_state.lines[-1]["temperature_celsius"], 21)
        started = time.monotonic()
        self.assertEqual(next_state(), "stale")  # nothing rewrote it within a second
        self.assertLess(time.monotonic() - started, 2.5)
        self.put(path, encode("Error RS485 Nimbrel"))
        self.assertEqual(next_state(), "error")
        os.unlink(path)
        self.assertEqual(next_state(), "absent")
        os.mkfifo(path)
        self.assertEqual(next_state(), "invalid")
        os.unlink(path)
        self.assertEqual(next_state(), "absent")
        self.stop(next_state.program)

    def test_a_watch_of_a_symbolic_link_follows_the_file_it_leads_to(self):
        # The link in one directory, the monitor's file in another, made only later and then
        # rewritten in place as the monitor does; at last the link is pointed elsewhere.
        there = self.path("there")
        os.mkdir(there)
        target = os.path.join(there, "nimbrel.txt")
        link = self.path("nimbrel.txt")
        os.symlink(target, link)
        next_state = self.watch(link)
        self.assertEqual(next_state(), "absent")
        self.put(target, encode(connected(21, 45, 757)))
        self.assertEqual(next_state(), "connected")
        with open(target, "r+b") as f:
            f.write(encode(connected(22, 45, 757)))
        self.assertEqual(next_state(), "connected")
        self.assertEqual(next_state.lines[-1]["temperature_celsius"], 22)
        os.mkfifo(self.path("fifo"))
        os.symlink(self.path("fifo"), link + ".new")
        os.rename(link + ".new", link)
        self.assertEqual(next_state(), "invalid")
        self.stop(next_state.program)


def main():
    global STATUS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--status", required=True, help="the nimbrel-status program")
    options, rest = parser.parse_known_args()
    STATUS = os.path.abspath(options.status)
    DesktopPaths.monitor, DesktopPaths.sim, rest = parse_paths([sys.argv[0]] + rest)
    unittest.main(argv=rest)


if __name__ == "__main__":
    main()
