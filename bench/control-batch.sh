#!/usr/bin/env bash
# Batches through the daemon as a script sends them: `zuhost serve` and the
# real gorvy (offscreen) on one CPU, gorvy-bench-controlbatch on another,
# sending "begin, write inControlA, write inControlB, read outControl, end"
# on one control-socket connection, one batch after the other, and timing
# each. With --strace FILE the daemon's system calls during the timed batches
# are counted (strace -f -c, attached after the untimed ones) into FILE
# (GORVY_STRACE_ARGS in the environment replaces -c, for the calls one
# by one such as "-tt -e trace=read,write,sendto,ppoll,poll"). It runs in a network namespace of its own, so that the daemon's port 8080
# (where gorvy connects) is its own. Also prints the daemon's time on a CPU
# per batch (/proc/PID/task/*/schedstat). With --direct there is no daemon:
# the client is the host, gorvy connects to it, and it sends each batch's
# three requests straight to gorvy, the floor of any daemon.
#   bench/control-batch.sh [BUILD_DIR] [--zuhost PATH] [--batches N] [--warmup N]
#                          [--daemon-cpu K] [--client-cpu K] [--strace FILE] [--direct]
# BUILD_DIR defaults to build-bench/; --zuhost to BUILD_DIR/host/zuhost (another
# build's zuhost, to compare); the CPUs to 0 and 1.
# Exit status: that of the client; 77 when no network namespace can be made.
set -euo pipefail

for argument in "$@"; do
  case "$argument" in
    --help|-h) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  esac
done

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
direct=0
while [ $# -gt 0 ]; do
  case "$1" in
    --zuhost) zuhost=$2; shift ;;
    --batches) batches=$2; shift ;;
    --warmup) warmup=$2; shift ;;
    --daemon-cpu) daemon_cpu=$2; shift ;;
    --client-cpu) client_cpu=$2; shift ;;
    --strace) strace_out=$2; shift ;;
    --direct) direct=1 ;;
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
if [ "$direct" = 1 ]; then
  taskset -c "$client_cpu" "$client" --direct-port 8080 --batches "$batches" --warmup "$warmup" &
  host=$!
  QT_QPA_PLATFORM=offscreen taskset -c "$daemon_cpu" "$build_dir/module/gorvy" \
    >"$work/gorvy.log" 2>&1 &
  pids+=($!)
  status=0
  wait "$host" || status=$?
  exit "$status"
fi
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
# The daemon's time on a CPU (every thread of it), in ns.
daemon_cpu_ns() { awk '{ sum += $1 } END { print sum }' /proc/"$daemon"/task/*/schedstat; }
cpu_before=$(daemon_cpu_ns)
status=0
taskset -c "$client_cpu" "$client" --control "$socket" --batches "$batches" --warmup 0 || status=$?
cpu_after=$(daemon_cpu_ns)
echo "daemon's CPU per batch: $(( (cpu_after - cpu_before) / batches / 1000 )) us"
if [ -n "$strace_out" ]; then
  kill -INT "$tracer"
  wait "$tracer" || true
  echo "daemon's system calls during the $batches batches: $strace_out"
fi
exit "$status"
