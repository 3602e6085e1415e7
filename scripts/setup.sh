#!/usr/bin/env bash
# Installs, on Debian 12, what is missing of the lists named on the command line:
#   run      building and running the monitor and the simulated adapter (scripts/run.sh)
#   package  besides: building the bridge to real adapters and the Debian package
#   test     besides: every test (scripts/test.sh): the test framework, the X server and the
#            desktops the desktop tests run on, the screen reader, the tracer, Debian's package
#            checks and the clients of the status reader (node_exporter, jq), and QEMU with what
#            the kernel USB test's guest needs (busybox, depmod, udevd)
# No list named: run. Safe to run again: it asks apt only when a package is missing.
set -euo pipefail

run=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-svg-dev libgl-dev qt6-qpa-plugins libxcb1-dev
  fonts-dejavu-core
)
package=(
  libusb-1.0-0-dev librsvg2-bin dpkg-dev python3
)
test=(
  "${package[@]}"
  googletest libgtest-dev libgmock-dev clang-format
  xvfb openbox trayer xdotool x11-utils dbus-daemon dbus-bin
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  xfce4-panel xfconf lxqt-panel
  sway xwayland waybar qt6-wayland wtype zenity
  gnome-shell gnome-shell-extension-appindicator mutter dconf-service libglib2.0-bin
  python3-gi gir1.2-glib-2.0 gir1.2-gdkpixbuf-2.0
  kwin-x11 plasma-workspace plasma-desktop kded5 libkf5globalaccel-bin
  kwin-wayland plasma-workspace-wayland qtwayland5
  orca speech-dispatcher strace
  desktop-file-utils appstream umockdev libumockdev-dev
  lintian prometheus-node-exporter jq
  qemu-system-x86 busybox-static kmod udev
)

(($#)) || set -- run
packages=("${run[@]}")
for list in "$@"; do
  case $list in
    run) ;;
    package) packages+=("${package[@]}") ;;
    test) packages+=("${test[@]}") ;;
    *) echo "usage: $0 [run] [package] [test]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
