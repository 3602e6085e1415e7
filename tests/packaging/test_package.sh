#!/usr/bin/env bash
# Builds the .deb from a configured build directory, installs it with apt-get, checks what it
# put on the system, and runs the installed monitor on a virtual X server against the installed
# simulated adapter until the status file reads the connected text. Removes the package at the
# end. Needs root (or sudo without a password) and Xvfb; changes the system while it runs.
#
#   bash tests/packaging/test_package.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: test_package.sh BUILD_DIR}" && pwd)
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo -n)

work=$(mktemp -d /tmp/nimbrel-package-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if dpkg-query -W -f='${Status}' nimbrel-monitor 2>/dev/null | grep -q "install ok installed"; then
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq nimbrel-monitor >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

echo "== building the package"
cmake --build "$build" -j2 --target nimbrel-monitor nimbrel-sim nimbrel-usb-bridge nimbrel-status \
  nimbrel-icons nimbrel-man nimbrel-changelog >/dev/null
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/*.deb)
dpkg-deb -I "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libusb-1.0-0 libqt6widgets6 libqt6svg6 qt6-qpa-plugins init-system-helpers; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

echo "== installing $deb"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null

echo "== checking the installed files"
for f in /usr/bin/nimbrel-monitor /usr/bin/nimbrel-sim /usr/bin/nimbrel-usb-bridge /usr/bin/nimbrel-status \
         /usr/share/doc/nimbrel-monitor/copyright /usr/share/doc/nimbrel-monitor/changelog.gz \
         /usr/share/icons/hicolor/scalable/apps/org.nimbrel.Monitor.svg \
         /usr/share/icons/hicolor/{16x16,22x22,32x32,48x48}/apps/org.nimbrel.Monitor.png \
         /usr/lib/udev/rules.d/70-nimbrel.rules /usr/lib/systemd/user/nimbrel-usb-bridge.service; do
  [ -e "$f" ] || fail "$f is not installed"
done
desktop-file-validate /usr/share/applications/org.nimbrel.Monitor.desktop
appstreamcli validate --no-net /usr/share/metainfo/org.nimbrel.Monitor.metainfo.xml >/dev/null
for page in nimbrel-monitor nimbrel-sim nimbrel-usb-bridge nimbrel-status; do
  [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "$page's manual page is not /usr/share/man/man1/$page.1.gz: $(man -w "$page")"
  gzip -t "/usr/share/man/man1/$page.1.gz" || fail "$page.1.gz is no gzip file"
done
/usr/bin/nimbrel-usb-bridge --help | grep -q "vid_1209&pid_7a3e" || fail "nimbrel-usb-bridge --help"
# The bridge's user unit is enabled for every user by deb-systemd-helper, as Debian's helpers do.
[ -L /etc/systemd/user/default.target.wants/nimbrel-usb-bridge.service ] || fail "the bridge's user unit is not enabled"

echo "== running the installed monitor against the installed simulated adapter"
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
mkdir "$work/cwd"
# The simulator ends at the end of its input: give it an input that stays open.
mkfifo "$work/sim-in"
/usr/bin/nimbrel-sim <"$work/sim-in" >"$work/sim.out" 2>"$work/sim.err" &
pids+=($!)
exec 7>"$work/sim-in"
Xvfb -displayfd 8 -screen 0 1024x768x24 -nolisten tcp 8>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=":$(head -n1 "$work/display")"
unset QT_QPA_PLATFORM
(cd "$work/cwd" && exec /usr/bin/nimbrel-monitor) 2>"$work/monitor.err" &
pids+=($!)

printf 'OK   21oC  45%%  757\xd0\xbc\xd0\xbc\xd0\xa0\xd1\x82.\xd1\x81\xd1\x82.' | iconv -f UTF-8 -t UTF-16LE >"$work/expected"
for _ in $(seq 150); do
  if cmp -s "$work/cwd/nimbrel.txt" "$work/expected"; then
    echo "PASS: the installed monitor shows the connected text"
    /usr/bin/nimbrel-status "$work/cwd/nimbrel.txt" | cmp -s - <(printf 'OK   21oC  45%%  757\xd0\xbc\xd0\xbc\xd0\xa0\xd1\x82.\xd1\x81\xd1\x82.\n') ||
      fail "the installed nimbrel-status does not print the connected text"
    echo "PASS: the installed nimbrel-status reads it"
    exit 0
  fi
  sleep 0.1
done
echo "status file: $(iconv -f UTF-16LE -t UTF-8 "$work/cwd/nimbrel.txt" 2>/dev/null || echo '(none)')" >&2
echo "monitor's stderr:" >&2; cat "$work/monitor.err" >&2
fail "the status file never read the connected text"
