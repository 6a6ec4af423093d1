#!/usr/bin/env bash
# Batches through the daemon as a script sends them: `zuhost serve` and the
# real gorvy (offscreen) on one CPU, gorvy-bench-controlbatch on another,
# sending "begin, write inControlA, write inControlB, read outControl, end"
# on one control-socket connection, one batch after the other, and timing
# each. With --strace FILE the daemon's system calls during the timed batches
# are counted (strace -f -c, attached after the untimed ones) into FILE. It
# runs in a network namespace of its own, so that the daemon's port 8080
# (where gorvy connects) is its own.
#   bench/control-batch.sh [BUILD_DIR] [--zuhost PATH] [--batches N] [--warmup N]
#                          [--daemon-cpu K] [--client-cpu K] [--strace FILE]
# BUILD_DIR defaults to build-bench/; --zuhost to BUILD_DIR/host/zuhost (another
# build's zuhost, to compare); the CPUs to 0 and 1.
# Exit status: that of the client; 77 when no network namespace can be made.
set -euo pipefail

readonly kExitSkip=77

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/build-bench
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build_dir=$1
  shift
fi
build_dir=$(cd "$build_dir" && pwd)

if [ -z "${GORVY_BATCH_NETNS:-}" ]; then
  for flags in -n -rn; do
    if unshare "$flags" true 2>/dev/null; then
      GORVY_BATCH_NETNS=1 exec unshare "$flags" -- "$0" "$build_dir" "$@"
    fi
  done
  echo "skipped: no network namespace of its own (unshare -n and unshare -rn failed)" >&2
  exit "$kExitSkip"
fi

zuhost=$build_dir/host/zuhost
batches=500
warmup=50
daemon_cpu=0
client_cpu=1
strace_out=
while [ $# -gt 0 ]; do
  case "$1" in
    --zuhost) zuhost=$2; shift ;;
    --batches) batches=$2; shift ;;
    --warmup) warmup=$2; shift ;;
    --daemon-cpu) daemon_cpu=$2; shift ;;
    --client-cpu) client_cpu=$2; shift ;;
    --strace) strace_out=$2; shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
client=$build_dir/bench/gorvy-bench-controlbatch
for program in "$zuhost" "$client" "$build_dir/module/gorvy"; do
  [ -x "$program" ] || { echo "error: $program not built" >&2; exit 1; }
done

ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
socket=$work/run/control.sock
mkdir -m 700 "$work/run"
XDG_RUNTIME_DIR=$work/run taskset -c "$daemon_cpu" "$zuhost" serve --control "$socket" \
  2>"$work/daemon.log" &
daemon=$!
pids+=("$daemon")
QT_QPA_PLATFORM=offscreen taskset -c "$daemon_cpu" "$build_dir/module/gorvy" \
  >"$work/gorvy.log" 2>&1 &
pids+=($!)

taskset -c "$client_cpu" "$client" --control "$socket" --batches "$warmup" --warmup 0 >/dev/null
if [ -n "$strace_out" ]; then
  strace -f ${GORVY_STRACE_ARGS:--c} -o "$strace_out" -p "$daemon" 2>/dev/null &
  tracer=$!
  # strace says nothing when it is attached: wait until the daemon is traced.
  until grep -q '^TracerPid:[[:space:]]*[1-9]' "/proc/$daemon/status"; do sleep 0.05; done
fi
taskset -c "$client_cpu" "$client" --control "$socket" --batches "$batches" --warmup 0
status=$?
if [ -n "$strace_out" ]; then
  kill -INT "$tracer"
  wait "$tracer" || true
  echo "daemon's system calls during the $batches batches: $strace_out"
fi
exit "$status"
