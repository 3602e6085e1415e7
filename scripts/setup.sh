#!/usr/bin/env bash
# Installs, on Debian 12, whatever the build, the tests and the desktop test session need and is
# missing. Safe to run again: it asks apt only when a package is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-svg-dev libgl-dev qt6-qpa-plugins libxcb1-dev
  googletest libgtest-dev libgmock-dev
  xvfb openbox trayer xdotool x11-utils dbus-daemon dbus-bin
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  xfce4-panel xfconf lxqt-panel
  sway xwayland waybar
  fonts-dejavu-core python3
  libusb-1.0-0-dev librsvg2-bin desktop-file-utils appstream dpkg-dev umockdev libumockdev-dev
)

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
