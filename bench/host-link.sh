#!/usr/bin/env bash
# The host link as a user runs it: gorvy-bench-linkhost listens on port 8080
# (where gorvy always connects), starts the real gorvy (offscreen, and once
# more with QT_NO_GLIB=1) and the raw peer as processes of their own, all
# pinned to one CPU, and measures ping-pong cycles, pipelined requests and,
# with the allocation counter preloaded into two more gorvy processes, heap
# allocations per request. It runs in a network namespace of its own, so that
# it never meets another program on port 8080.
#   bench/host-link.sh [BUILD_DIR] [gorvy-bench-linkhost options]
# BUILD_DIR defaults to build-bench/. Options (see gorvy-bench-linkhost --help):
# --cpu K, --cycles N, --rounds R, --pipelined M, --pipelined-runs R, --depth D,
# --alloc-requests N, --no-qt-no-glib, --work-dir DIR.
# Exit status: that of gorvy-bench-linkhost; 77 when no network namespace of
# its own can be made.
set -euo pipefail

readonly kExitSkip=77

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/build-bench
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build_dir=$1
  shift
fi
build_dir=$(cd "$build_dir" && pwd)

host=$build_dir/bench/gorvy-bench-linkhost
for program in "$host" "$build_dir/bench/gorvy-bench-rawpeer" "$build_dir/module/gorvy"; do
  [ -x "$program" ] || { echo "error: $program not built" >&2; exit 1; }
done

if [ -z "${GORVY_LINK_NETNS:-}" ]; then
  # A private loopback: as root a network namespace alone, otherwise inside a
  # user namespace where this user is root.
  for flags in -n -rn; do
    if unshare "$flags" true 2>/dev/null; then
      GORVY_LINK_NETNS=1 exec unshare "$flags" -- "$0" "$build_dir" "$@"
    fi
  done
  echo "skipped: no network namespace of its own (unshare -n and unshare -rn failed)" >&2
  exit "$kExitSkip"
fi
ip link set lo up

shim=()
[ -f "$build_dir/bench/libgorvy-bench-alloccount.so" ] \
  && shim=(--alloc-shim "$build_dir/bench/libgorvy-bench-alloccount.so")
exec "$host" --gorvy "$build_dir/module/gorvy" --raw-peer "$build_dir/bench/gorvy-bench-rawpeer" \
  "${shim[@]}" "$@"
