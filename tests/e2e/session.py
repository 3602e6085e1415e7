"""A desktop session's own processes: a private D-Bus session bus, the services started in it
(window managers, shells, panels, tray hosts), their logs, and the helpers every desktop and test
uses to start programs, wait for them and find what they left behind.

Every program started here runs in the session's own bus (DBUS_SESSION_BUS_ADDRESS is set for
it, so nothing autolaunches a bus of its own) with its own XDG config and cache folders. Every
wait is bounded, and stop() ends every process started here, including those the bus started by
activation (found by the bus address in their environment).
"""

import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time


class DesktopError(RuntimeError):
    pass


_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """For Popen's preexec_fn: the child gets SIGKILL when the test process dies, so that no
    X server, window manager or program under test outlives a harness that was killed."""
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def popen(args, **kwargs):
    return subprocess.Popen(args, preexec_fn=die_with_parent, start_new_session=True, **kwargs)


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it returns a true value or timeout seconds pass; returns the last
    value (false on time-out)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def read_first_line(rfd, proc, what, log_text, timeout=15):
    """The first line a starting program writes to rfd (Xvfb's display, the bus's address)."""
    text = b""
    deadline = time.monotonic() + timeout
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([rfd], [], [], left)[0]:
            raise DesktopError("%s did not report within %d s:\n%s" % (what, timeout, log_text()))
        chunk = os.read(rfd, 256)
        if not chunk:
            raise DesktopError("%s ended before reporting (exit %s):\n%s" % (what, proc.poll(), log_text()))
        text += chunk
    return text.decode().strip()


def processes_with_env(entry, uid=None):
    """Pids of the processes of user uid (this user when None) whose environment holds entry
    ("NAME=value")."""
    want = entry.encode() + b"\0"
    uid = os.getuid() if uid is None else uid
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.stat("/proc/" + name).st_uid != uid:
                continue
            with open("/proc/%s/environ" % name, "rb") as f:
                environ = f.read()
        except OSError:
            continue
        if environ.startswith(want) or b"\0" + want in environ:
            found.append(int(name))
    return found


def kill_process(proc, sig=signal.SIGTERM):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, sig)
    except OSError:
        proc.send_signal(sig)
    try:
        proc.wait(timeout=3)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            proc.kill()
        proc.wait(timeout=3)


class Session:
    """A private session bus and the services of one desktop, in a work folder of its own."""

    # The processes of the session itself, in the order stop() ends them (after the services).
    OWN = ("bus",)
    # The Qt platform the tests give the monitor, or None for the monitor's own choice.
    MONITOR_PLATFORM = "xcb"

    def __init__(self):
        self.workdir = tempfile.mkdtemp(prefix="nimbrel-e2e-desktop-")
        self.display = None  # the X display the session offers, once there is one
        self.bus_address = None
        self.bus = None
        self.services = {}  # name -> Popen, in start order
        self._logs = []
        for d in ("config", "cache", "data"):
            os.makedirs(os.path.join(self.workdir, d), exist_ok=True)
        # The session's runtime folder, for desktops whose programs share one (GNOME, Plasma).
        self.runtime_dir = os.path.join(self.workdir, "runtime")
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)

    def stop(self):
        for name in reversed(list(self.services)):
            self.stop_service(name)
        for name in self.OWN:
            kill_process(getattr(self, name))
            setattr(self, name, None)
        # What the bus started by activation (xfconfd, the accessibility bus) and anything a test
        # forgot: every process of this session carries the bus's address in its environment.
        self.end_leftovers()
        self._stopped()
        for f in self._logs:
            f.close()
        self._logs = []
        shutil.rmtree(self.workdir, ignore_errors=True)

    def _stopped(self):
        """What a desktop lets go of once its processes have ended."""

    def leftovers(self):
        """Pids of processes still running in this desktop's session bus."""
        if not self.bus_address:
            return []
        return [p for p in processes_with_env("DBUS_SESSION_BUS_ADDRESS=" + self.bus_address) if p != os.getpid()]

    def end_leftovers(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = self.leftovers()
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            if not pids or wait_until(lambda: not self.leftovers(), 2):
                return

    def env(self, extra=None):
        env = dict(os.environ)
        for name in ("DBUS_SESSION_BUS_PID", "DBUS_SESSION_BUS_WINDOWID", "SESSION_MANAGER",
                     "XDG_SESSION_ID", "WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS"):
            env.pop(name, None)
        if self.display:
            env["DISPLAY"] = self.display
        # Set for every program of the desktop, so that none of them autolaunches a bus of its own.
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address or "disabled:"
        env["XDG_CONFIG_HOME"] = os.path.join(self.workdir, "config")
        env["XDG_CACHE_HOME"] = os.path.join(self.workdir, "cache")
        env["XDG_DATA_HOME"] = os.path.join(self.workdir, "data")
        env.update(extra or {})
        return env


    # --- the session bus ----------------------------------------------------------------------

    def _start_bus(self):
        # A socket path chosen here, not an abstract one: unique to this desktop, so that its
        # processes can be found by it, and gone with the work folder.
        address = "unix:path=" + os.path.join(self.workdir, "bus")
        rfd, wfd = os.pipe()
        try:
            self.bus = popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                              "--print-address=%d" % wfd],
                             pass_fds=[wfd], env=self.env({"DBUS_SESSION_BUS_ADDRESS": address}),
                             stdin=subprocess.DEVNULL, stdout=self._log("dbus"), stderr=subprocess.STDOUT)
            os.close(wfd)
            wfd = -1
            read_first_line(rfd, self.bus, "dbus-daemon", lambda: self.log_text("dbus"))
        finally:
            os.close(rfd)
            if wfd >= 0:
                os.close(wfd)
        self.bus_address = address

    def bus_call(self, dest, path, method, *args, check=True):
        """A method call on the session bus (dbus-send --print-reply); the reply as text."""
        return self.run(["dbus-send", "--session", "--print-reply", "--dest=" + dest, path, method] + list(args),
                        check=check)

    def bus_names(self):
        out = self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames",
                            check=False)
        return re.findall(r'string "([^"]*)"', out)

    def bus_property(self, dest, path, interface, name):
        """A property's reply as dbus-send prints it, or "" when it cannot be read."""
        return self.bus_call(dest, path, "org.freedesktop.DBus.Properties.Get", "string:" + interface,
                             "string:" + name, check=False)

    def bus_serial(self):
        """The number of the unique name the bus gives a new connection now (":1.N"): the bus
        numbers its connections in order, so two readings tell how many were opened between
        them (the reading's own connection included)."""
        out = self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId")
        m = re.search(r"destination=:1\.(\d+)", out)
        if not m:
            raise DesktopError("no unique name in the bus's reply: " + out)
        return int(m.group(1))

    def share_with_activated(self, names, extra=None):
        """Gives the programs the bus starts on demand these variables of the desktop's
        env(extra) (the bus itself was started before the display existed)."""
        env = self.env(extra)
        pairs = ",".join("%s,%s" % (n, env[n]) for n in names if n in env)
        self.bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.UpdateActivationEnvironment", "dict:string:string:" + pairs)

    def bus_pid(self):
        return None if self.bus is None else self.bus.pid

    # --- services of the session (tray hosts, the accessibility bus, ...) ------------------------

    def start_service(self, name, argv, ready=None, timeout=10, env=None):
        """Starts argv in this desktop's session under name, and waits until ready() is true (when
        given). stop() ends it; so does stop_service(name)."""
        if name in self.services:
            self.stop_service(name)
        proc = popen(argv, env=self.env(env), stdin=subprocess.DEVNULL, stdout=self._log(name),
                     stderr=subprocess.STDOUT)
        self.services[name] = proc
        if ready is not None and not wait_until(lambda: proc.poll() is None and ready(), timeout):
            raise DesktopError("%s was not ready within %d s (exit %s):\n%s" % (name, timeout, proc.poll(),
                                                                                  self.log_text(name)))
        return proc

    def stop_service(self, name, sig=signal.SIGTERM):
        kill_process(self.services.pop(name, None), sig)

    def _log(self, name):
        f = open(os.path.join(self.workdir, name + ".log"), "wb")
        self._logs.append(f)
        return f

    def log_text(self, name):
        try:
            with open(os.path.join(self.workdir, name + ".log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def run(self, args, check=True, timeout=10):
        """Runs a client of this session (an X client on its display, a bus client); returns its
        standard output as text."""
        try:
            r = subprocess.run(args, env=self.env(), stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=timeout)
        except subprocess.TimeoutExpired:
            raise DesktopError("%s did not finish within %s s" % (args[0], timeout))
        if check and r.returncode != 0:
            raise DesktopError("%s failed (%d): %s" % (" ".join(args), r.returncode,
                                                       r.stderr.decode(errors="replace")))
        return r.stdout.decode(errors="replace")
