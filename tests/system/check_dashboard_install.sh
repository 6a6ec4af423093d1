#!/usr/bin/env bash
# The dashboard's page installs to DATADIR/zuhost/dashboard, and a program in
# the installed BINDIR serves it from there (not from the source tree).
#   check_dashboard_install.sh BUILD_DIR PREFIX TEST_SERVER DASHBOARD_DIR
set -euo pipefail
build=$1 prefix=$2 server=$3 dashboard_dir=$4
bindir=$(sed -n 's/^CMAKE_INSTALL_BINDIR:[A-Z]*=//p' "$build/CMakeCache.txt")

fail() { echo "check_dashboard_install: $*" >&2; exit 1; }

rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" --component Runtime >/dev/null
for file in index.html app.js style.css vendor/uPlot.iife.min.js vendor/uPlot.min.css vendor/uPlot.LICENSE; do
  [ -f "$prefix/$dashboard_dir/$file" ] || fail "not installed: $dashboard_dir/$file"
done
# The test server stands in for an installed program that serves the page.
cp "$server" "$prefix/$bindir/"
log=$("$prefix/$bindir/$(basename "$server")" --robots 1 </dev/null 2>&1 >/dev/null) || fail "the server failed: $log"
root=$(realpath "$prefix/$dashboard_dir")
grep -q "serving $root " <<<"$log" || fail "not served from $root: $log"
rm -rf "$prefix"
echo "the page is installed in $dashboard_dir and served from there"
