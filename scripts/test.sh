#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   1. all tests in a normal build (unit tests, Qt tests on the offscreen platform, desktop
#      tests on Xvfb with openbox and trayer);
#   2. all tests again under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the logic's tests (no Qt) under ThreadSanitizer.
# Every build fails on a compiler warning (NIMBREL_WERROR).
# NIMBREL_QUICK=1 runs step 1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test

jobs=$(nproc)
status=0

run_suite() {  # name, build dir, extra cmake args...
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DNIMBREL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs") || status=1
}

run_suite "tests" build/test
if [ "${NIMBREL_QUICK:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp \
    run_suite "tests under address and undefined-behaviour sanitizers" build/asan \
    -DNIMBREL_SANITIZE=address,undefined
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_suite "logic tests under thread sanitizer" build/tsan \
    -DNIMBREL_SANITIZE=thread -DNIMBREL_WITH_QT=OFF
fi
exit $status
