#!/usr/bin/env bash
# Builds the .deb from a configured build directory and has Debian's own checks judge it:
# lintian must report no error and no warning (its informational tags are printed, not held
# against the package). Changes nothing outside a temporary directory; needs no root.
#
#   bash tests/packaging/test_lintian.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: test_lintian.sh BUILD_DIR}" && pwd)
work=$(mktemp -d /tmp/nimbrel-lintian-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" -j2 >/dev/null
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/out/*.deb)
dpkg-deb -c "$deb" >"$work/contents"
grep -q '/usr/bin/nimbrel-status$' "$work/contents" || { echo "FAIL: the package has no nimbrel-status" >&2; exit 1; }
# lintian says so on stderr when it runs as root; that is no finding.
lintian --display-info "$deb" 2>&1 | grep -v 'running with root privileges' | tee "$work/tags" || true
if grep -E '^[EW]: ' "$work/tags" >/dev/null; then
  echo "FAIL: lintian reports errors or warnings on $(basename "$deb")" >&2
  exit 1
fi
lintian --fail-on error,warning "$deb" 2>/dev/null
echo "PASS: lintian reports no error and no warning on $(basename "$deb")"
