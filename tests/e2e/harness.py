"""The programs under test as another program sees them: the simulated adapter driven by its
command lines, the monitor in its own current directory and runtime directory, and the status
file read byte for byte; and DesktopCase, the base of the desktop tests. Standard library only.
The desktop tests, the soak test and the benchmarks all start their programs through here."""

import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from desktop import Desktop, missing_tools, popen, wait_until

SEARCH = "USB Nimbrel Search"
ERROR = "Error RS485 Nimbrel"
UNIT = "\u043c\u043c\u0420\u0442.\u0441\u0442."  # the pressure unit: mm, capital Er, t, ., s, t, .
WINDOW_TITLE = "NIMBREL_USB_RS485"
ABOUT_TITLE = "About Nimbrel"


def _adapter_ids():
    """The adapter's vendor id and the product id of its hardware-id text, from the one place the
    code defines them."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "adapter_ids.h")
    with open(header, encoding="utf-8") as f:
        text = f.read()
    vendor = re.search(r"^inline constexpr std::uint16_t kAdapterVendorId = 0x([0-9a-fA-F]+);", text, re.M)
    products = re.search(r"^inline constexpr std::uint16_t kAdapterProductIds\[\] = \{0x([0-9a-fA-F]+)", text, re.M)
    return int(vendor.group(1), 16), int(products.group(1), 16)


# The adapter's device interface class and hardware id, as the driver publishes them.
CLASS_DIR = "interfaces/{3c8f1d2e-5a47-4b9c-9e61-0d2f7b84a5c3}"
VENDOR_ID, PRODUCT_ID = _adapter_ids()
DEVICE_PREFIX = "usb#vid_%04x&pid_%04x#" % (VENDOR_ID, PRODUCT_ID)

def _menus():
    """The tray menu's items and the two strings the dialog adds to the window's menu, as the
    program compiles them in (app/res/resources.cpp): an item's text, None for a separator."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "res", "resources.cpp")
    with open(source, encoding="utf-8") as f:
        text = f.read()

    def unescape(literal):
        return re.sub(r"\\u([0-9A-Fa-f]{4})", lambda m: chr(int(m.group(1), 16)), literal)

    strings = {name: unescape(value) for name, value in re.findall(r'\{(IDS_\w+), u"([^"]*)"\}', text)}
    block = text[text.index("{IDR_TRAYMENU"):]
    block = block[:block.index("false}}}")]
    items = [None if separator == "true" else unescape(label)
             for label, separator in re.findall(r'CMenuItem\{\w+, u"([^"]*)", \{\}, (true|false)\}', block)]
    return items, strings["IDS_ABOUT"], strings["IDS_EXIT"]


TRAY_MENU, ABOUT_ITEM, EXIT_ITEM = _menus()
# The end of the window's menu, after the window manager's items: the dialog appends these.
SYSTEM_MENU_TAIL = [None, ABOUT_ITEM, None, EXIT_ITEM]


def _own_window_menu():
    """The items the program puts first in the window's menu it shows itself where the window
    manager has none (ShowSystemMenu in platform/qt/qt_dialog_host.cpp), each with the window state
    it can be chosen in: "minimized", "shown", or None for always."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform", "qt",
                          "qt_dialog_host.cpp")
    with open(source, encoding="utf-8") as f:
        text = f.read()
    body = text[text.index("void CQtDialogHost::ShowSystemMenu("):]
    body = body[:body.index("\n}\n")]
    items = re.findall(r'CQtMenuNode::Item\(SC_\w+, QStringLiteral\("([^"]*)"\)(, !?minimized)?\)', body)
    if not items:
        raise ValueError("no items of the window's own menu in " + source)
    when = {"": None, ", minimized": "minimized", ", !minimized": "shown"}
    return [(label, when[state]) for label, state in items]


_OWN_WINDOW_MENU_LEAD = _own_window_menu()


def own_window_menu(minimized):
    """The program's own window menu as it opens with the window minimised or shown: its items
    (None for a separator) and the texts of those greyed out, which the keyboard passes over."""
    state = "minimized" if minimized else "shown"
    return ([label for label, _ in _OWN_WINDOW_MENU_LEAD] + SYSTEM_MENU_TAIL,
            {label for label, when in _OWN_WINDOW_MENU_LEAD if when not in (None, state)})


def keys_to_item(items, text, disabled=()):
    """The keys that choose the item reading `text` in a menu of the program just opened, nothing
    selected yet: Down from the top or Up from the bottom, whichever is shorter (separators and the
    `disabled` items, greyed out, are passed over, as Qt's menus do), then Return. items: the menu's
    items, or only its end (SYSTEM_MENU_TAIL)."""
    if text in disabled:
        raise ValueError("the item %r cannot be chosen: it is greyed out" % text)
    entries = [item for item in items if item is not None and item not in disabled]
    if text not in entries:
        raise ValueError("no item %r in the menu %r" % (text, items))
    at = entries.index(text)
    known_top = items is not SYSTEM_MENU_TAIL
    down, up = at + 1, len(entries) - at
    return (["Down"] * down if known_top and down < up else ["Up"] * up) + ["Return"]


# How long a shutdown may take, however the workers behave: two bounded waits of 500 ms for each
# of the two workers. The slack covers the delivery of the X input and the process's own exit.
EXIT_BOUND = 2.0
EXIT_SLACK = 0.3
CYCLE = 1.0  # a good polling cycle; the file writer's pass is about as long
WRITER_THREAD = "nimbrel-file"  # the name the status file writer gives its thread

_CONNECTED = re.compile("^OK   (-?\\d+)oC  (-?\\d+)%  (\\d+)" + re.escape(UNIT) + "$")


def connected(temp, hum, press):
    return "OK   %doC  %d%%  %d%s" % (temp, hum, press, UNIT)


def encode(text):
    """The file's bytes for a text: UTF-16LE, no byte-order mark, no terminator."""
    return text.encode("utf-16-le")


def classify(data):
    """'empty', 'search', 'error', 'connected' for a whole valid status file, else None."""
    if data == b"":
        return "empty"
    if len(data) % 2:
        return None
    try:
        text = data.decode("utf-16-le")
    except UnicodeDecodeError:
        return None
    if text == SEARCH:
        return "search"
    if text == ERROR:
        return "error"
    if _CONNECTED.match(text):
        return "connected"
    return None


def show(data):
    """Bytes of the status file for a failure message: the text and the hex bytes."""
    if data is None:
        return "(no file)"
    try:
        text = repr(data.decode("utf-16-le"))
    except UnicodeDecodeError:
        text = "(not UTF-16LE)"
    return "%s [%d bytes: %s]" % (text, len(data), data.hex(" "))


def tail(path, limit=4000):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return "(none)"
    text = data[-limit:].decode(errors="replace")
    return text if text.strip() else "(empty)"


class Sim:
    """nimbrel-sim with its namespace below the monitor's runtime directory. Every command line
    gets one answer line; command() returns it and fails on anything but "ok"."""

    def __init__(self, path, runtime_dir, args=(), trace=None, logdir=None):
        self.root = os.path.join(runtime_dir, "nimbrel")
        self.logdir = logdir or tempfile.mkdtemp(prefix="nimbrel-e2e-sim-")
        self.stderr_path = os.path.join(self.logdir, "sim.stderr")
        self.trace = trace
        self.history = []
        argv = [path, "--root", self.root] + list(args)
        if trace:
            argv += ["--trace", trace]
        with open(self.stderr_path, "wb") as err:
            self.proc = popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
        self._buf = b""
        # The sim has plugged its adapters once it answers.
        self.command("list")

    def command(self, line, timeout=5):
        self.history.append(line)
        try:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
        except OSError as e:
            raise AssertionError("nimbrel-sim does not take commands (%s); stderr:\n%s" % (e, tail(self.stderr_path)))
        answer = self._readline(timeout)
        if answer is None or not answer.startswith("ok"):
            raise AssertionError("nimbrel-sim answered %r to %r; stderr:\n%s" % (answer, line, tail(self.stderr_path)))
        return answer

    def _readline(self, timeout):
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 4096)
            if not chunk:
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def next_request(self, answer, timeout=5):
        """Waits for the next request the sim answers with `answer`; the moment it was read."""
        seen = len(self.trace_lines())
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.trace_lines()
            for t, _, a in lines[seen:]:
                if a == answer:
                    return t
            seen = len(lines)
            time.sleep(0.002)
        raise AssertionError("no %r request within %s s\n%s" % (answer, timeout, self.describe()))

    def trace_lines(self):
        """(monotonic seconds, instance, answer) for every request the sim has read."""
        try:
            with open(self.trace) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        result = []
        for line in lines:
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[0].isdigit():
                result.append((int(parts[0]) / 1e6, parts[1], parts[2]))
        return result

    def stop(self):
        """End of input: the sim unplugs its adapters and exits."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=3)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:
                pass
        return self.proc.returncode

    def describe(self):
        return "sim commands: %s\nsim stderr: %s" % (self.history, tail(self.stderr_path))


class Program:
    """A program started in a session of its own, so that its whole group can be ended, with its
    output in a log file. The moment of its start is kept, and its end is read from a pidfd, so
    the moment it ended is exact rather than a poll's."""

    def __init__(self, argv, env, cwd, log):
        self.log = log
        with open(log, "wb") as out:
            self.t_exec = time.monotonic()
            self.p = popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.pidfd = os.pidfd_open(self.p.pid)

    @property
    def pid(self):
        return self.p.pid

    def wait_exit(self, timeout):
        """Blocks on the pidfd; the moment (time.monotonic) the process ended, or None."""
        if self.p.returncode is None and not select.select([self.pidfd], [], [], max(0.0, timeout))[0]:
            return None
        t = time.monotonic()
        self.p.wait()
        return t

    def kill(self):
        """SIGKILL to the program's group if it still runs; then nothing of it is left open."""
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, signal.SIGKILL)
            except OSError:
                pass
            self.p.wait(timeout=5)
        if self.pidfd >= 0:
            os.close(self.pidfd)
            self.pidfd = -1


def is_pipe_target(target):
    """Whether an /proc/PID/fd link target is one of an adapter's two pipes."""
    if target.endswith(" (deleted)"):
        target = target[:-len(" (deleted)")]
    return target.endswith("/PIPE00") or target.endswith("/PIPE01")


class Monitor:
    """nimbrel-monitor on a desktop, in a fresh current directory, with its own runtime
    directory (mode 0700) so that it sees only the adapters of this test's sim."""

    def __init__(self, path, desktop, runtime_dir=None, cwd=None):
        self.path = path
        self.desktop = desktop
        self.base = tempfile.mkdtemp(prefix="nimbrel-e2e-")
        self.runtime_dir = runtime_dir or os.path.join(self.base, "run")
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)
        os.chmod(self.runtime_dir, 0o700)
        self.cwd = cwd or os.path.join(self.base, "cwd")
        os.makedirs(self.cwd, exist_ok=True)
        self.file = os.path.join(self.cwd, "nimbrel.txt")
        self.stderr_path = os.path.join(self.base, "monitor.stderr")
        self.program = None
        self.proc = None  # its Popen
        self.window = None
        self.seen = []  # distinct file contents in the order they were read
        self.extra_env = {}  # set before start: more of the program's environment

    def env(self):
        own = {"XDG_RUNTIME_DIR": self.runtime_dir}
        if self.desktop.MONITOR_PLATFORM:
            own["QT_QPA_PLATFORM"] = self.desktop.MONITOR_PLATFORM
        return self.desktop.env(dict(own, **self.extra_env))

    def start(self):
        env = self.env()
        self.program = Program([self.path], env, self.cwd, self.stderr_path)
        self.proc = self.program.p
        self.window = wait_until(self._find_window, 10)
        if not self.window:
            raise AssertionError("no window titled %s within 10 s\n%s" % (WINDOW_TITLE, self.describe()))
        return self

    def _find_window(self):
        if self.proc.poll() is not None:
            raise AssertionError("the monitor ended at start-up\n" + self.describe())
        ids = self.desktop.search("--all", "--pid", str(self.proc.pid), "--name", "^%s$" % WINDOW_TITLE)
        return ids[0] if ids else None

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def read(self):
        """The status file's bytes as another program reads them, or None when it cannot be read
        (absent, or not a regular file)."""
        try:
            st = os.stat(self.file)
            if not stat.S_ISREG(st.st_mode):
                return None
            with open(self.file, "rb") as f:
                data = f.read()
        except OSError:
            return None
        if not self.seen or self.seen[-1] != data:
            self.seen.append(data)
        return data

    def wait_text(self, text, timeout):
        """Waits until the file holds exactly the bytes of text."""
        want = encode(text)
        if wait_until(lambda: self.read() == want, timeout, 0.02):
            return
        raise AssertionError("status file did not become %r within %.1f s\n%s" % (text, timeout, self.describe()))

    def hold_text(self, text, duration):
        """The file holds text (or, between truncation and write, nothing) for duration."""
        want = encode(text)
        deadline = time.monotonic() + duration
        while time.monotonic() < deadline:
            data = self.read()
            if data not in (want, b""):
                raise AssertionError("status file left %r: %s\n%s" % (text, show(data), self.describe()))
            time.sleep(0.05)

    def fds(self):
        """Targets of the process's open file descriptors."""
        result = {}
        d = "/proc/%d/fd" % self.pid
        try:
            for n in os.listdir(d):
                try:
                    result[int(n)] = os.readlink(os.path.join(d, n))
                except OSError:
                    pass
        except OSError:
            pass
        return result

    def pipe_fds(self):
        """The adapter pipes the process holds open, including those of an adapter whose directory
        is already gone: the kernel names those "... (deleted)", and a pipe kept open after an
        unplug is exactly what the callers look for."""
        return sorted(t for t in self.fds().values() if is_pipe_target(t))

    def rss_kib(self):
        return status_kib(self.pid, "VmRSS")

    def writer_tid(self, timeout=5):
        """The id of the status file writer's thread, or None when none is found within timeout."""
        def find():
            for tid in os.listdir("/proc/%d/task" % self.pid):
                try:
                    with open("/proc/%d/task/%s/comm" % (self.pid, tid)) as f:
                        if f.read().strip() == WRITER_THREAD:
                            return int(tid)
                except OSError:
                    pass
            return None
        return wait_until(find, timeout)

    def bytes_written_by(self, tid):
        """What the thread has handed to write calls so far (wchar of /proc's io), in bytes."""
        with open("/proc/%d/task/%d/io" % (self.pid, tid)) as f:
            return int(next(line for line in f if line.startswith("wchar:")).split()[1])

    def wait_exit(self, timeout):
        """Seconds until the process ended, or None when it still runs after timeout."""
        t0 = time.monotonic()
        t = self.program.wait_exit(timeout)
        return None if t is None else t - t0

    def stop(self):
        if self.program is not None:
            self.program.kill()

    def cleanup(self):
        self.stop()
        # A FIFO or directory put in place of the file must not keep rmtree from finishing.
        shutil.rmtree(self.base, ignore_errors=True)

    def describe(self):
        seen = "\n  ".join(show(d) for d in self.seen[-8:]) or "(nothing read)"
        rc = None if self.proc is None else self.proc.poll()
        return ("status file now: %s\nstatus file contents seen, oldest first:\n  %s\nmonitor exit status: %s\n"
                "monitor stderr: %s" % (show(self.read()), seen, rc, tail(self.stderr_path)))


def panel_colours(desktop, window):
    """(blue, red) pixels in the monitor's window: the readings are drawn blue, the search
    placeholders red."""
    x, y, w, h = desktop.geometry(window)
    rows = desktop.grab(x, y, w, h)
    blue = sum(1 for row in rows for p in row if p[2] > 150 and p[0] < 80 and p[1] < 80)
    red = sum(1 for row in rows for p in row if p[0] > 150 and p[1] < 80 and p[2] < 80)
    return blue, red


def status_kib(pid, field):
    """A size from /proc/<pid>/status in KiB (VmRSS, VmHWM), or None when it cannot be read."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    """User and system CPU seconds of the whole process, in the clock ticks /proc/<pid>/stat
    counts (what top and ps show); cpu_ns is finer."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime (fields 14 and 15)


def cpu_ns(pid):
    """CPU time of a whole process in nanoseconds, summed over its threads' schedstat."""
    total = 0
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def built_program(build, name):
    """Where a build folder has one of the programs: the monitor in app/, the drivers in tools/,
    the benchmarks' programs in bench/."""
    for sub in ("app", "tools", "bench", os.path.join("bench", "baseline"), ""):
        path = os.path.join(build, sub, name)
        if os.access(path, os.X_OK) and os.path.isfile(path):
            return os.path.abspath(path)
    return os.path.abspath(os.path.join(build, name))


def namespace_entries(root):
    """Every path below the namespace root, relative to it."""
    result = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            result.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(result)


def parse_paths(argv):
    """--monitor PATH and --sim PATH (or NIMBREL_MONITOR / NIMBREL_SIM); returns (monitor, sim,
    remaining argv)."""
    monitor = os.environ.get("NIMBREL_MONITOR")
    sim = os.environ.get("NIMBREL_SIM")
    rest = [argv[0]]
    i = 1
    while i < len(argv):
        a = argv[i]
        if a in ("--monitor", "--sim") and i + 1 < len(argv):
            if a == "--monitor":
                monitor = argv[i + 1]
            else:
                sim = argv[i + 1]
            i += 2
            continue
        rest.append(a)
        i += 1
    for name, p in (("--monitor", monitor), ("--sim", sim)):
        if not p or not os.access(p, os.X_OK):
            sys.exit("%s: %s is not an executable program (give %s PATH)" % (argv[0], p, name))
    return os.path.abspath(monitor), os.path.abspath(sim), rest


class DesktopCase(unittest.TestCase):
    """The base of the desktop tests: one desktop per class, the programs of each test.

    The desktop (Xvfb, openbox and a private session bus; trayer too unless TRAY is None) starts
    before the class's first test and stops after its last, and no process of its session may
    outlive it. A class that needs more on its desktop (a tray host, the accessibility bus) adds
    it in set_up_desktop and names its tools in missing(). A test starts its monitors and
    simulated adapters with start_monitor and start_sim: they are ended after it, and what they
    did is printed when it fails. The programs are the ones the command line names (main)."""

    MONITOR = SIM = None  # set by main() for every class
    TRAY = "trayer"
    # The desktop the class runs on: Desktop (openbox), or one whose shell is window manager and
    # tray at once (desktop.GnomeDesktop, GnomeAppIndicatorDesktop, PlasmaDesktop), where TRAY
    # does not apply. Any scenario runs on any of them.
    DESKTOP = Desktop
    desktop = None

    @classmethod
    def missing(cls):
        """What the class needs beyond the desktop's tools that is not installed."""
        return []

    @classmethod
    def set_up_desktop(cls):
        """What the class adds to its desktop once it runs."""

    @classmethod
    def setUpClass(cls):
        missing = missing_tools() + cls.DESKTOP.missing() + cls.missing()
        if missing:
            raise unittest.SkipTest("not installed: " + ", ".join(missing))
        cls.desktop = cls.DESKTOP(tray=cls.TRAY)
        cls.desktop.start()
        try:
            cls.set_up_desktop()
        except BaseException:
            cls.desktop.stop()  # tearDownClass does not run after a failed setUpClass
            raise

    @classmethod
    def tearDownClass(cls):
        desktop, cls.desktop = cls.desktop, None
        if desktop is None:
            return
        bus = desktop.bus_pid()
        desktop.stop()
        leftovers = desktop.leftovers()
        assert not leftovers, "processes left behind: %s" % leftovers
        assert bus is None or not os.path.exists("/proc/%d" % bus), "the session bus outlived the desktop"

    def setUp(self):
        self.mon = None  # the monitor started last
        self.mons = []
        self.sims = []
        # A test may have ended the tray host; the next one starts with the desktop whole.
        if self.desktop.with_tray and (self.desktop.tray is None or self.desktop.tray.poll() is not None):
            self.desktop.start_tray()

    def tearDown(self):
        if self._failed():
            sys.stderr.write("\n--- %s\n%s\n" % (self.id(), self.describe()))
        for sim in self.sims:
            sim.stop()
        for mon in self.mons:
            mon.cleanup()

    def _failed(self):
        result = getattr(self._outcome, "result", None)
        if result is None:
            return False
        return any(test is self for test, _ in list(result.failures) + list(result.errors))

    def describe(self):
        return "\n".join([m.describe() for m in self.mons] + [s.describe() for s in self.sims])

    def fail_here(self, message):
        self.fail("%s\n%s" % (message, self.describe()))

    def start_monitor(self, runtime_dir=None, desktop=None, start=True, cwd=None):
        """A monitor on this class's desktop (or on `desktop`), started unless start is False;
        it becomes self.mon. runtime_dir, cwd: another monitor's, to share them."""
        self.mon = Monitor(self.MONITOR, desktop or self.desktop, runtime_dir=runtime_dir, cwd=cwd)
        self.mons.append(self.mon)
        return self.mon.start() if start else self.mon

    def end_monitors(self):
        """Ends the monitors the test started so far: a session has one monitor at a time, and
        a start beside a running one only brings that one's window forward."""
        for mon in self.mons:
            mon.stop()

    def start_sim(self, *args, mon=None, trace=None):
        """A simulated adapter with `args` for `mon` (self.mon by default), its log beside the
        monitor's. trace: a path for its trace, or True for one beside its log."""
        mon = mon or self.mon
        assert mon is not None, "start the monitor first"
        if trace is True:
            trace = os.path.join(mon.base, "trace%d" % len(self.sims))
        sim = Sim(self.SIM, mon.runtime_dir, args, trace=trace or None, logdir=mon.base)
        self.sims.append(sim)
        return sim



def use_programs_of(argv):
    """Takes --monitor PATH and --sim PATH (parse_paths) for every DesktopCase; returns the rest
    of argv, for unittest.main."""
    DesktopCase.MONITOR, DesktopCase.SIM, rest = parse_paths(argv)
    return rest
