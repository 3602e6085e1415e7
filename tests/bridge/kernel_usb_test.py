#!/usr/bin/env python3
"""The bridge and the monitor on a real Linux USB stack: Debian's own kernel, unpacked from its
package (never installed), booted in QEMU with this machine's root shared read-only over 9p, so
that the project's programs run in the guest unchanged. In the guest, dummy_hcd gives a USB bus
and gadget_adapter (on GadgetFS) a stand-in adapter; kernel_usb_guest.py runs the cases there.

Exit status: 0 all cases passed, 1 a case failed or the guest did not finish, 77 skipped (QEMU
missing, or the kernel package cannot be had), with the reason on stdout. Standard library only."""

import argparse
import ctypes
import fcntl
import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
# The modules the initramfs loads to reach the host's root; the guest loads the USB ones itself.
ROOT_MODULES = ["virtio_pci", "9pnet_virtio", "9p"]
GUEST_SECONDS = 600  # the whole guest, all cases, under software emulation on a loaded machine


def skip(reason):
    print("SKIPPED: " + reason, flush=True)
    sys.exit(SKIP)


def own_dir(path):
    """Makes path a directory of this user, mode 0700, refusing one that is anything else: the
    kernel found there is booted, so nobody else may have placed it."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
        raise SystemExit("refusing the kernel cache %s: not a directory of this user with mode 0700" % path)


def run(argv, **kw):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def kernel_package():
    """The name and version of the kernel image that linux-image-amd64 depends on."""
    r = run(["apt-cache", "depends", "linux-image-amd64"])
    names = [line.split(":", 1)[1].strip() for line in r.stdout.splitlines() if line.strip().startswith("Depends:")]
    names = [n for n in names if n.startswith("linux-image-")]
    if r.returncode != 0 or not names:
        skip("apt knows no linux-image-amd64 (%s)" % r.stdout.strip()[:200])
    r = run(["apt-cache", "show", "--no-all-versions", names[0]])
    versions = [line.split(":", 1)[1].strip() for line in r.stdout.splitlines() if line.startswith("Version:")]
    if not versions:
        skip("apt has no version of %s" % names[0])
    return names[0], versions[0]


def fetch_kernel(cache):
    """The unpacked kernel: (vmlinuz, modules root, kernel release). Downloaded once per version
    into cache, under a lock, since the three test builds share it."""
    own_dir(cache)
    name, version = kernel_package()
    tree = os.path.join(cache, "%s_%s" % (name, version.replace(":", "%3a")))
    with open(os.path.join(cache, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(tree, "done")):
            shutil.rmtree(tree, ignore_errors=True)
            work = tempfile.mkdtemp(dir=cache)
            r = run(["apt-get", "download", "%s=%s" % (name, version)], cwd=work)
            debs = glob.glob(os.path.join(work, "*.deb"))
            if r.returncode != 0 or not debs:
                shutil.rmtree(work)
                skip("cannot download %s %s with apt-get (no network to the mirror?): %s" % (name, version, r.stdout.strip()[-300:]))
            root = os.path.join(work, "root")
            r = run(["dpkg-deb", "-x", debs[0], root])
            if r.returncode != 0:
                raise SystemExit("dpkg-deb -x %s: %s" % (debs[0], r.stdout))
            os.unlink(debs[0])
            # Only the boot image and the modules are kept.
            shutil.rmtree(os.path.join(root, "usr"), ignore_errors=True)
            release = os.listdir(os.path.join(root, "lib", "modules"))[0]
            r = run(["depmod", "-b", root, release])
            if r.returncode != 0:
                raise SystemExit("depmod: " + r.stdout)
            os.rename(root, tree)
            shutil.rmtree(work)
            open(os.path.join(tree, "done"), "w").close()
    release = os.listdir(os.path.join(tree, "lib", "modules"))[0]
    return os.path.join(tree, "boot", "vmlinuz-" + release), tree, release


def module_order(base, names):
    """The module files below base (a kernel's lib/modules/<release>) to load for names, each
    after what it depends on (modules.dep)."""
    deps = {}
    with open(os.path.join(base, "modules.dep")) as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
    by_name = {os.path.basename(p)[:-3].replace("-", "_"): p for p in deps}
    order = []

    def visit(path):
        if path in order:
            return
        for d in reversed(deps[path]):
            visit(d)
        order.append(path)

    for n in names:
        visit(by_name[n.replace("-", "_")])
    return [os.path.join(base, p) for p in order]


def cpio_newc(entries):
    """An uncompressed newc archive of (name, mode, data) entries."""
    out = bytearray()
    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        nm = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nm), 0]
        out += b"070701" + b"".join(b"%08X" % v for v in fields) + nm
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def initramfs(path, modules, guest_argv, outdir):
    """busybox as /init: loads the root modules, mounts the host's root read-only and the output
    directory read-write, runs the guest's cases in that root and powers off."""
    loads = "\n".join("insmod /m/%s" % os.path.basename(m) for m in modules)
    quoted = " ".join("'%s'" % a for a in guest_argv)
    # The guest's /tmp and /var/tmp are fresh memory of its own; what the cases run from (a
    # checkout or a build below /tmp, as a CI clone often is) is bound in again from the host's.
    kept = sorted({"/".join(a.split("/")[:depth + 1]) for a in guest_argv for top, depth in (("/tmp/", 2), ("/var/tmp/", 3))
                   if a.startswith(top) and len(a.split("/")) > depth + 1})
    rebinds = "\n".join("mkdir -p $R%(p)s && mount -o bind $R/run/.host%(p)s $R%(p)s" % {"p": k} for k in kept)
    script = """#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
echo "nimbrel-guest: init"
%(loads)s
R=/newroot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144,cache=loose hostroot $R || poweroff -f
mount -t proc proc $R/proc
mount -t sysfs sys $R/sys
mount -t devtmpfs dev $R/dev
mkdir -p $R/dev/pts $R/dev/shm
mount -t devpts devpts $R/dev/pts
mount -t tmpfs tmp $R/dev/shm
mount -t tmpfs run $R/run
mkdir -p $R/run/.host/tmp $R/run/.host/var/tmp
mount -o bind $R/tmp $R/run/.host/tmp
mount -o bind $R/var/tmp $R/run/.host/var/tmp
mount -t tmpfs tmp $R/tmp
mkdir -p $R/tmp/out
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out $R/tmp/out || poweroff -f
mount -t tmpfs tmp $R/var/tmp
%(rebinds)s
echo "nimbrel-guest: root mounted"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LANG=C.UTF-8 chroot $R %(argv)s
echo "nimbrel-guest: cases ended ($?)"
sync
poweroff -f
""" % {"loads": loads, "argv": quoted, "rebinds": rebinds}
    entries = [(d, 0o40755, b"") for d in ("bin", "proc", "sys", "dev", "m", "newroot")]
    with open("/bin/busybox", "rb") as f:
        entries.append(("bin/busybox", 0o100755, f.read()))
    entries.append(("init", 0o100755, script.encode()))
    for m in modules:
        with open(m, "rb") as f:
            entries.append(("m/" + os.path.basename(m), 0o100644, f.read()))
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))


def die_with_parent():
    """QEMU is killed with this script, however it ends (a ctest time-out kills only the script)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL


def boot(argv_base, accel, log, deadline_first_line):
    """Runs QEMU with accel, keeping the guest's console in log and echoing its case lines; None
    when the guest did not reach its init within deadline_first_line seconds (KVM that hangs),
    else QEMU's exit status."""
    argv = argv_base + ["-accel", accel]
    print("qemu: %s" % " ".join(argv), flush=True)
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         preexec_fn=die_with_parent)
    os.set_blocking(p.stdout.fileno(), False)
    start = time.monotonic()
    reached_init = False
    buf = b""
    try:
        while True:
            chunk = p.stdout.read()
            if chunk:
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for line in lines:
                    text = line.decode("utf-8", "replace").rstrip("\r")
                    log.write(text + "\n")
                    if "nimbrel-guest: init" in text:
                        reached_init = True
                    if text.startswith("nimbrel-") or text.startswith("CASE") or "FAIL" in text or "Kernel panic" in text:
                        print(text, flush=True)
            if p.poll() is not None:
                rest = p.stdout.read() or b""
                log.write((buf + rest).decode("utf-8", "replace"))
                return p.returncode
            elapsed = time.monotonic() - start
            if not reached_init and elapsed > deadline_first_line:
                return None
            if elapsed > GUEST_SECONDS:
                print("the guest did not finish within %d s" % GUEST_SECONDS, flush=True)
                return -1
            time.sleep(0.05)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--bridge", required=True)
    ap.add_argument("--old-bridge", default="", help="run every case with this bridge instead (an older build)")
    ap.add_argument("--monitor", required=True)
    ap.add_argument("--adapter", required=True)
    ap.add_argument("--rule", required=True, help="the udev rule the build made")
    ap.add_argument("--cases", default="", help="only these groups of cases (see kernel_usb_guest.py)")
    args = ap.parse_args()

    qemu = shutil.which("qemu-system-x86_64")
    if not qemu:
        skip("qemu-system-x86_64 is not installed (Debian: qemu-system-x86)")
    for tool, package in (("depmod", "kmod"), ("apt-get", "apt")):
        if not shutil.which(tool):
            skip("%s is not installed (Debian: %s)" % (tool, package))
    if not os.path.exists("/bin/busybox"):
        skip("/bin/busybox is not installed (Debian: busybox-static)")
    vmlinuz, tree, release = fetch_kernel(os.path.abspath(args.cache))
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="nimbrel-kernel-usb-")
    try:
        outdir = os.path.join(work, "out")
        os.mkdir(outdir)
        guest = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kernel_usb_guest.py")
        guest_argv = ["/usr/bin/python3", guest, "--modules", os.path.join(tree, "lib", "modules", release),
                      "--bridge", os.path.abspath(args.bridge), "--monitor", os.path.abspath(args.monitor),
                      "--adapter", os.path.abspath(args.adapter), "--rule", os.path.abspath(args.rule),
                      "--out", "/tmp/out"]
        if args.old_bridge:
            guest_argv += ["--old-bridge", os.path.abspath(args.old_bridge)]
        if args.cases:
            guest_argv += ["--cases", args.cases]
        ramfs = os.path.join(work, "initramfs.cpio")
        initramfs(ramfs, module_order(os.path.join(tree, "lib", "modules", release), ROOT_MODULES), guest_argv, outdir)
        base = [qemu, "-m", "1536", "-smp", "2", "-nographic", "-no-reboot", "-nodefaults", "-serial", "stdio",
                "-kernel", vmlinuz, "-initrd", ramfs,
                "-append", "console=ttyS0 panic=-1 nokaslr loglevel=4 mitigations=off",
                "-fsdev", "local,id=root,path=/,security_model=none,readonly=on,multidevs=remap",
                "-device", "virtio-9p-pci,fsdev=root,mount_tag=hostroot",
                "-fsdev", "local,id=out,path=%s,security_model=none" % outdir,
                "-device", "virtio-9p-pci,fsdev=out,mount_tag=out"]
        with open(os.path.join(work, "console.log"), "w") as log:
            status = None
            if os.access("/dev/kvm", os.R_OK | os.W_OK):
                status = boot(base + ["-cpu", "host"], "kvm", log, 10)
                if status is None:
                    print("KVM: the guest did not reach its init within 10 s; software emulation instead", flush=True)
            if status is None:
                status = boot(base, "tcg,thread=multi", log, 120)
        result_path = os.path.join(outdir, "result")
        result = open(result_path).read().strip() if os.path.exists(result_path) else ""
        print("guest run: %.1f s, qemu exit %s, result %r" % (time.monotonic() - started, status, result), flush=True)
        if result != "PASS":
            with open(os.path.join(work, "console.log")) as f:
                print("--- guest console (tail)\n" + f.read()[-12000:])
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
