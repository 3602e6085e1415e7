"""The cases of the kernel USB test, run inside the guest as its first process (kernel_usb_test.py
boots it): dummy_hcd's bus, the stand-in adapter on GadgetFS, the real bridge and the real
monitor offscreen. Each case prints "CASE <name>: PASS|FAIL <figures>"; /tmp/out/result gets
PASS when every case passed. Standard library only."""

import argparse
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import ERROR, SEARCH, connected  # noqa: E402
from kernel_usb_test import module_order  # noqa: E402

UDEVD = "/lib/systemd/systemd-udevd"
NOBODY = 65534
UDC = ["dummy_udc.0", "dummy_udc.1"]
PREFIX = "usb#vid_1209&pid_7a3e#"

args = None
results = []


def log(text):
    print(text, flush=True)


def sh(*argv):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), r.stdout.strip()))
    return r.stdout


def wait_until(check, timeout, step=0.02):
    """Seconds until check() held, or None after timeout."""
    start = time.monotonic()
    while True:
        if check():
            return time.monotonic() - start
        if time.monotonic() - start > timeout:
            return None
        time.sleep(step)


def port_disable_file(udc):
    """The sysfs "disable" of the host port the UDC's device is plugged into: cutting the port off
    is what pulling the plug does to both sides."""
    hcd = udc.replace("udc", "hcd")
    files = glob.glob("/sys/devices/platform/%s/usb*/*-0:1.0/usb*-port1/disable" % hcd)
    if not files:
        raise RuntimeError("no port 'disable' file for %s" % hcd)
    return files[0]


def soft_connect(udc, on):
    with open(port_disable_file(udc), "w") as f:
        f.write("0" if on else "1")


def end(p):
    """SIGTERM, then SIGKILL after 5 s; the exit status."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return p.returncode


class Adapter:
    """gadget_adapter on GadgetFS: the first UDC's stand-in adapter."""

    def __init__(self, serial):
        self.p = subprocess.Popen([args.adapter, "/dev/gadget", port_disable_file(UDC[0]), serial], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)
        if self.p.stdout.readline().strip() != "ready":
            raise RuntimeError("the stand-in adapter did not start")

    def command(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().strip()
        if not (answer == "ok" or answer.startswith("requests")):
            raise RuntimeError("adapter: %s -> %s" % (line, answer))
        return answer


class Bridge:
    def __init__(self, program=None, uid=0, runtime=None):
        self.runtime = runtime or tempfile.mkdtemp(prefix="rt-")
        if uid:
            os.chown(self.runtime, uid, uid)
        self.err = tempfile.NamedTemporaryFile(prefix="bridge-", suffix=".log", delete=False)
        env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": self.runtime}

        def drop():
            if uid:
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)

        self.p = subprocess.Popen([program or args.bridge], stderr=self.err, stdout=subprocess.DEVNULL, env=env,
                                  preexec_fn=drop)

    def said(self):
        with open(self.err.name) as f:
            return f.read()

    def count(self, text):
        return self.said().count(text)

    def published(self):
        d = os.path.join(self.runtime, "nimbrel", "interfaces")
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(d, "*", PREFIX + "*")))

    def stop(self):
        return end(self.p)


class Monitor:
    def __init__(self, runtime):
        self.cwd = tempfile.mkdtemp(prefix="mon-")
        self.file = os.path.join(self.cwd, "nimbrel.txt")
        env = {"PATH": "/usr/bin:/bin", "XDG_RUNTIME_DIR": runtime, "QT_QPA_PLATFORM": "offscreen",
               "HOME": self.cwd, "LANG": "C.UTF-8"}
        self.p = subprocess.Popen([args.monitor], cwd=self.cwd, env=env, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(self.cwd, "stderr"), "w"))

    def text(self):
        try:
            with open(self.file, "rb") as f:
                return f.read().decode("utf-16-le", "replace")
        except OSError:
            return None

    def wait(self, text, timeout):
        return wait_until(lambda: self.text() == text, timeout)

    def stop(self):
        end(self.p)


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def want(group):
    return not args.cases or group in args.cases.split(",")


def check(name, ok, figures):
    results.append(ok)
    log("CASE %s: %s %s" % (name, "PASS" if ok else "FAIL", figures))


def fmt(t):
    return "never" if t is None else "%.2f s" % t


def usb_devices():
    found = []
    for d in sorted(glob.glob("/sys/bus/usb/devices/*")):
        try:
            found.append("%s %s:%s" % (os.path.basename(d), open(d + "/idVendor").read().strip(),
                                       open(d + "/idProduct").read().strip()))
        except OSError:
            pass
    return found


def device_node():
    for d in glob.glob("/sys/bus/usb/devices/*"):
        try:
            if open(d + "/idVendor").read().strip() == "1209" and open(d + "/idProduct").read().strip() == "7a3e":
                if os.path.exists(d + "/serial") and open(d + "/serial").read().strip() == "NB0001":
                    return "/dev/bus/usb/%03d/%03d" % (int(open(d + "/busnum").read()), int(open(d + "/devnum").read()))
        except OSError:
            pass
    return None


def replug(mon, udc=UDC[0]):
    """Unplug and plug: seconds to the monitor's search, and to its readings after the plug."""
    soft_connect(udc, False)
    t_search = mon.wait(SEARCH, 5)
    soft_connect(udc, True)
    t_back = mon.wait(connected(21, 45, 757), 6)
    return t_search, t_back


def cases(adapter, bridge, mon, udevd):
    ok_text = connected(21, 45, 757)
    name = PREFIX + "NB0001"

    t = wait_until(lambda: name in bridge.published(), 10)
    check("enumeration and publication", t is not None and bridge.published() == [name],
          "published as %s in %s" % (bridge.published(), fmt(t)))

    t = mon.wait(ok_text, 10)
    check("the exchange", t is not None, "monitor shows %r %s after its start" % (mon.text(), fmt(t)))

    adapter.command("readings -5 60 740")
    t = mon.wait(connected(-5, 60, 740), 4)
    adapter.command("readings 21 45 757")
    mon.wait(ok_text, 4)
    check("readings follow", t is not None, "new readings shown in %s" % fmt(t))

    if want("plug"):
        plug_cases(adapter, bridge, mon)
    if want("answers"):
        answer_cases(adapter, bridge, mon)
    if want("rs485"):
        rs485_case(adapter, mon)
    if want("halt"):
        halt_cases(adapter, bridge, mon)
    if want("two"):
        two_adapters(bridge)
    if want("cycles"):
        plug_cycles(bridge, mon)
    udev_rule(udevd)


def plug_cases(adapter, bridge, mon):
    ok_text = connected(21, 45, 757)
    t_search, t_back = replug(mon)
    check("unplug and replug", t_search is not None and t_search <= 2.0 and t_back is not None and t_back <= 3.0,
          "search %s after the unplug, readings %s after the replug" % (fmt(t_search), fmt(t_back)))

    before = bridge.said()
    adapter.command("pull")
    t_search = mon.wait(SEARCH, 5)
    said = bridge.said()[len(before):]
    soft_connect(UDC[0], True)
    t_back = mon.wait(ok_text, 6)
    check("unplug in the middle of an exchange", t_search is not None and "unplugged; unpublished" in said
          and "transfer failed" not in said and t_back is not None,
          "search %s, bridge said %r, readings %s after the replug" % (fmt(t_search), said.strip(), fmt(t_back)))



def answer_cases(adapter, bridge, mon):
    ok_text = connected(21, 45, 757)
    for label, mode in (("a stall", "silent"), ("a short report", "short 10")):
        published = bridge.count("published as")
        adapter.command(mode)
        t_search = mon.wait(SEARCH, 6)
        adapter.command("answer")
        t_back = mon.wait(ok_text, 6)
        check(label, t_search is not None and t_back is not None,
              "search %s after it began, readings %s after answering again; publications meanwhile %d" % (
                  fmt(t_search), fmt(t_back), bridge.count("published as") - published))

    # One report of 100 bytes: the host takes 64, the other 36 answer the next request as a short
    # report, and from then on each report answers the request before, as a device's FIFO does;
    # a replug brings the adapter back in step for the cases after this one.
    published = bridge.count("published as")
    adapter.command("readings 22 45 757")
    mon.wait(connected(22, 45, 757), 4)
    adapter.command("long 100")
    t_search = mon.wait(SEARCH, 6)
    t_back = mon.wait(connected(22, 45, 757), 6)
    adapter.command("readings 21 45 757")
    check("an overlong report", t_search is not None and t_back is not None and bridge.p.poll() is None,
          "search %s after it, readings %s after that; publications meanwhile %d" % (
              fmt(t_search), fmt(t_back), bridge.count("published as") - published))
    replug(mon)


def rs485_case(adapter, mon):
    ok_text = connected(21, 45, 757)
    adapter.command("rs485 1")
    t_err = mon.wait(ERROR, 4)
    adapter.command("rs485 0")
    t_back = mon.wait(ok_text, 4)
    check("an RS485 error", t_err is not None and t_back is not None,
          "error shown in %s, readings %s after it cleared" % (fmt(t_err), fmt(t_back)))



def halt_cases(adapter, bridge, mon):
    ok_text = connected(21, 45, 757)
    for end in ("in", "out"):
        published = bridge.count("published as")
        adapter.command("halt " + end)
        t_halted = wait_until(lambda: "was halted" in bridge.said() or bridge.count("published as") > published, 4)
        # The file over the next 7 s: the readings are to be back within 3 s and to stay, with the
        # adapter not published again (between the monitor's truncation and its write the file is
        # empty for a moment).
        start = time.monotonic()
        last_bad = None
        while time.monotonic() - start < 7.0:
            if mon.text() not in (ok_text, "", None):
                last_bad = time.monotonic() - start
            time.sleep(0.02)
        republished = bridge.count("published as") - published
        check("a halted %s endpoint" % end.upper(), t_halted is not None and (last_bad is None or last_bad < 3.0)
              and republished == 0,
              "halt seen %s after it was set; then %s; publications meanwhile %d" % (
                  fmt(t_halted), "readings all along" if last_bad is None else
                  "readings back %.2f s later and held to 7 s" % last_bad if last_bad < 3.0 else
                  "no readings still %.2f s later" % last_bad, republished))
        bridge.said()



def two_adapters(bridge):
    name = PREFIX + "NB0001"
    # Two adapters: GadgetFS serves one UDC, so the second is the kernel's own serial gadget on the
    # second UDC with the adapter's ids; it shows two publications with distinct instances.
    load(["usb_f_serial", "g_serial"], {"g_serial": "use_acm=0 idVendor=0x1209 idProduct=0x7a3e iSerialNumber=NB0002"})
    t = wait_until(lambda: len(bridge.published()) == 2, 6)
    two = bridge.published()
    sh("/bin/busybox", "rmmod", "g_serial", "usb_f_serial")
    t_gone = wait_until(lambda: bridge.published() == [name], 6)
    check("two adapters at once", t is not None and two == [name, PREFIX + "NB0002"] and t_gone is not None,
          "published %s in %s; the second unpublished %s after it went" % (two, fmt(t), fmt(t_gone))
          + ("" if t else "; devices %s; kernel said %r" % (usb_devices(), sh("/bin/busybox", "dmesg")[-1500:])))



def plug_cycles(bridge, mon):
    start_fds = (fds(bridge.p.pid), fds(mon.p.pid))
    start_rss = (rss_kib(bridge.p.pid), rss_kib(mon.p.pid))
    worst = 0.0
    failures = 0
    for _ in range(20):
        t_search, t_back = replug(mon)
        if t_search is None or t_back is None:
            failures += 1
        else:
            worst = max(worst, t_search, t_back)
    end_fds = (fds(bridge.p.pid), fds(mon.p.pid))
    end_rss = (rss_kib(bridge.p.pid), rss_kib(mon.p.pid))
    check("20 plug cycles", failures == 0 and end_fds == start_fds,
          "descriptors bridge %d -> %d, monitor %d -> %d; resident KiB bridge %d -> %d, monitor %d -> %d; "
          "slowest step %.2f s; failed cycles %d" % (start_fds[0], end_fds[0], start_fds[1], end_fds[1],
                                                     start_rss[0], end_rss[0], start_rss[1], end_rss[1], worst,
                                                     failures))



def udev_rule(udevd):
    node = device_node()
    props = subprocess.run(["udevadm", "info", "--query=property", "--name=" + (node or "none")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    tags = [line for line in props.splitlines() if line.startswith("TAGS=") or line.startswith("CURRENT_TAGS=")]
    check("the udev rule under udevd", udevd is not None and any(":uaccess:" in t for t in tags),
          "%s: %s" % (node, " ".join(tags)))


def permissions_and_bridges(adapter, mon, bridge):
    ok_text = connected(21, 45, 757)
    node = device_node()

    # A second bridge beside the first: told once that the interface is held; takes over when the
    # first stops.
    second = Bridge(runtime=bridge.runtime)
    time.sleep(2.5)
    held = second.count("held by another program")
    serving = mon.wait(ok_text, 3) is not None
    first_code = bridge.stop()
    t_take = wait_until(lambda: "published as" in second.said(), 4)
    t_back = mon.wait(ok_text, 5)
    check("a second bridge", held == 1 and serving and first_code == 0 and t_take is not None and t_back is not None,
          "told %d time(s) that the interface is held, the first kept serving: %s; took over %s after the "
          "first stopped, readings %s" % (held, serving, fmt(t_take), fmt(t_back)))
    start = time.monotonic()
    code = second.stop()
    t_stop = time.monotonic() - start
    t_search = mon.wait(SEARCH, 3)
    check("SIGTERM", code == 0 and second.published() == [] and t_search is not None,
          "exit status %s in %.2f s, nothing left published, monitor search %s later" % (code, t_stop, fmt(t_search)))

    # Not root: refused with the guide's advice, once; served once the device file is granted.
    os.chmod(node, 0o664)
    nobody = Bridge(uid=NOBODY)
    t_refused = wait_until(lambda: "no permission to open the USB device" in nobody.said(), 5)
    time.sleep(2)
    told = nobody.count("no permission to open the USB device")
    advice = "udevadm control --reload-rules && udevadm trigger" in nobody.said()
    os.chown(node, NOBODY, 0)
    t_served = wait_until(lambda: "published as" in nobody.said(), 5)
    served_after = None if t_served is None else t_served
    check("a bridge without and with permission",
          t_refused is not None and told == 1 and advice and t_served is not None,
          "refused %s after its start, told %d time(s), advice as in the guide: %s; published %s after the "
          "grant" % (fmt(t_refused), told, advice, fmt(served_after)))
    nobody.stop()
    os.chown(node, 0, 0)


def no_udevd(adapter, mon, udevd, first):
    ok_text = connected(21, 45, 757)
    first.stop()  # already stopped when the bridges' cases ran
    if udevd is not None:
        udevd.send_signal(signal.SIGTERM)
        udevd.wait(5)
    bridge = Bridge(runtime=mon_runtime)
    t = wait_until(lambda: PREFIX + "NB0001" in bridge.published(), 5)
    mon.wait(ok_text, 5)
    said_scan = "udevd is not running" in bridge.said() and "scanning" in bridge.said()
    # Each scan starts a libusb context of its own, and the adapter keeps the one it was opened
    # in: from the second scan on, five more leave no descriptor behind.
    time.sleep(2)
    fds_before = fds(bridge.p.pid)
    time.sleep(5)
    fds_after = fds(bridge.p.pid)
    published = bridge.count("published as")
    soft_connect(UDC[0], False)
    t_search = mon.wait(SEARCH, 5)
    soft_connect(UDC[0], True)
    t_pub = wait_until(lambda: bridge.count("published as") > published, 5)
    t_back = mon.wait(ok_text, 6)
    check("a replug with no udevd running", said_scan and t is not None and t_pub is not None and t_pub <= 2.0
          and t_back is not None and fds_after == fds_before,
          "said it scans: %s; published %s after its start; descriptors %d -> %d over 5 scans; search %s after "
          "the unplug; published again %s after the replug, readings %s" % (
              said_scan, fmt(t), fds_before, fds_after, fmt(t_search), fmt(t_pub), fmt(t_back)))
    bridge.stop()


def load(names, params):
    for path in module_order(args.modules, names):
        mod = os.path.basename(path)[:-3]
        if os.path.exists("/sys/module/" + mod.replace("-", "_")):
            continue
        sh("/bin/busybox", "insmod", path, *params.get(mod, "").split())


mon_runtime = None


def main():
    global args, mon_runtime
    ap = argparse.ArgumentParser()
    for a in ("--modules", "--bridge", "--monitor", "--adapter", "--rule", "--out"):
        ap.add_argument(a, required=True)
    ap.add_argument("--old-bridge", default="")
    ap.add_argument("--cases", default="", help="only these groups, comma-separated (plug, answers, halt, two, "
                    "cycles, bridges, noudevd)")
    args = ap.parse_args()
    if args.old_bridge:
        args.bridge = args.old_bridge
    start = time.monotonic()
    procs = []
    try:
        load(["dummy_hcd", "gadgetfs"], {"dummy_hcd": "num=2 is_high_speed=0"})
        os.makedirs("/dev/gadget", exist_ok=True)
        sh("/bin/busybox", "mount", "-t", "gadgetfs", "gadgetfs", "/dev/gadget")
        udevd = None
        if os.path.exists(UDEVD):
            os.makedirs("/run/udev/rules.d", exist_ok=True)
            with open(args.rule) as src, open("/run/udev/rules.d/70-nimbrel.rules", "w") as dst:
                dst.write(src.read())
            udevd = subprocess.Popen([UDEVD], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(udevd)
            wait_until(lambda: os.path.exists("/run/udev/control"), 10)
        adapter = Adapter("NB0001")
        procs.append(adapter.p)
        if udevd is not None:
            sh("udevadm", "trigger", "--subsystem-match=usb", "--action=add")
            sh("udevadm", "settle", "--timeout=20")
        bridge = Bridge()
        procs.append(bridge.p)
        mon_runtime = bridge.runtime
        mon = Monitor(bridge.runtime)
        procs.append(mon.p)
        log("nimbrel-guest: set up in %.1f s" % (time.monotonic() - start))
        cases(adapter, bridge, mon, udevd)
        if want("bridges"):
            permissions_and_bridges(adapter, mon, bridge)
        if want("noudevd"):
            no_udevd(adapter, mon, udevd, bridge)
        mon.stop()
    except Exception:
        log("FAIL: " + traceback.format_exc().replace("\n", "\n  "))
        results.append(False)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
    log("nimbrel-guest: cases ran in %.1f s" % (time.monotonic() - start))
    with open(os.path.join(args.out, "result"), "w") as f:
        f.write("PASS" if results and all(results) else "FAIL")


if __name__ == "__main__":
    main()
