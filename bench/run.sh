#!/bin/bash
# Builds the Release programs in build/bench and runs the benchmarks on a private Xvfb desktop
# against the simulated adapter, side by side with nimbrel-baseline. Not part of the tests.
#
#   bash bench/run.sh [--runs 5] [--seconds 60] [--reconnects 3] [--quick] [-v]
#   bash bench/run.sh --tray [--runs 3] [--seconds 20]    # the resting state on both kinds of tray
#   bash bench/run.sh --wakeups [--runs 3] [--seconds 20] # wake-ups a second per thread, at rest
#   bash bench/run.sh --status [--runs 50] [--seconds 60]  # what nimbrel-status costs
#   bash bench/run.sh --tray-restarts [--restarts 30] [--hosts trayer,xfce4-panel,...]
#                                                         # memory kept per restart of each tray host
#
# --quick: 2 runs of 10 s windows, to try it out (a few minutes). The default (5 runs of
# 60 s windows) takes about 25 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DNIMBREL_BENCH=ON -DNIMBREL_WITH_QT=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target nimbrel-monitor nimbrel-sim nimbrel-worker-bench nimbrel-baseline \
  nimbrel-alloc-bench nimbrel-status >/dev/null
if [ "${1:-}" = "--tray" ]; then
  shift
  exec python3 bench/tray_bench.py --build "$build" "$@"
fi
if [ "${1:-}" = "--tray-restarts" ]; then
  shift
  exec python3 bench/tray_restart_bench.py --build "$build" "$@"
fi
if [ "${1:-}" = "--wakeups" ]; then
  shift
  exec python3 bench/wakeup_bench.py --build "$build" "$@"
fi
if [ "${1:-}" = "--status" ]; then
  shift
  exec python3 bench/status_bench.py --build "$build" "$@"
fi
exec python3 bench/bench.py --build "$build" "$@"
