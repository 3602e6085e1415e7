#!/usr/bin/env bash
# Installs what is missing, builds, and runs the monitor against the simulated adapter.
#
# The simulated adapter runs in the foreground: type its commands (help, set temp -5, unplug,
# plug, stall, resume, ...) and watch the monitor follow. End with Ctrl-D or Ctrl-C, or close
# the monitor's window. Without a display the monitor runs on Qt's offscreen platform and this
# script prints the status file's text whenever it changes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target nimbrel-monitor nimbrel-sim

bin=$PWD/build/release
rundir=${NIMBREL_RUN_DIR:-$PWD/run}
mkdir -p "$rundir"
cd "$rundir"

headless=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  headless=1
  export QT_QPA_PLATFORM=offscreen
  echo "No display: the monitor runs offscreen; its status file $rundir/nimbrel.txt follows."
fi

"$bin/nimbrel-monitor" &
monitor=$!
watcher=
if [ "$headless" = 1 ]; then
  (
    last=
    while kill -0 "$monitor" 2>/dev/null; do
      if [ -f nimbrel.txt ]; then
        text=$(iconv -f UTF-16LE -t UTF-8 nimbrel.txt 2>/dev/null || true)
        if [ "$text" != "$last" ]; then
          echo "nimbrel.txt: $text"
          last=$text
        fi
      fi
      sleep 0.3
    done
  ) &
  watcher=$!
fi

cleanup() {
  kill "$monitor" 2>/dev/null || true
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The simulated adapter ends (and unplugs) at end of input; it also ends when the monitor does.
script=$$
( while kill -0 "$monitor" 2>/dev/null; do sleep 0.5; done; pkill -TERM -P "$script" -x nimbrel-sim 2>/dev/null ) &
"$bin/tools/nimbrel-sim" || true
