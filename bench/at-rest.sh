#!/usr/bin/env bash
# The program at rest: starts the real gorvy (Qt's offscreen platform) with
# zuhost connected to it and idle, then measures over a window (10 s unless
# told) gorvy's CPU time (/proc/PID/stat and, finer, schedstat), its wake-ups
# (context switches of all its threads) and its resident memory (VmRSS,
# VmHWM). A bare Qt widget program, measured the same way, is the reference.
#   bench/at-rest.sh [BUILD_DIR] [SECONDS]
# gorvy always connects to 127.0.0.1:8080; the script runs in a network
# namespace of its own where it can, so that it meets no other program there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:-$root/build-bench}" && pwd)
window_s=${2:-10}

readonly kSettleSeconds=2         # after connecting, before the window opens
readonly kConnectTimeoutSeconds=20
readonly kRssGoalKb=$((80 * 1024)) # 80 MB
readonly kHostPort=8080           # gorvy's built-in host port

gorvy=$build_dir/module/gorvy
zuhost=$build_dir/host/zuhost
reference=$build_dir/bench/gorvy-bench-idle-reference
for program in "$gorvy" "$zuhost" "$reference"; do
  [ -x "$program" ] || { echo "error: $program not built" >&2; exit 1; }
done

# A private loopback, where one can be made (scripts/netns-run says so where not).
if [ -z "${GORVY_AT_REST_STARTED:-}" ]; then
  GORVY_AT_REST_STARTED=1 exec "$root/scripts/netns-run" -- "$0" "$build_dir" "$window_s"
fi
if [ "${GORVY_NETNS:-}" = 1 ]; then
  namespace="a network namespace of its own"
else
  namespace="the machine's network namespace"
  if ss -Hltn "sport = :$kHostPort" 2>/dev/null | grep -q .; then
    echo "error: port $kHostPort is in use and no private network namespace is available" >&2
    exit 1
  fi
fi

export QT_QPA_PLATFORM=offscreen
tmp=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

ticks_per_s=$(getconf CLK_TCK)

# utime + stime of a process, in clock ticks (fields 14 and 15 after the name).
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# Time on a CPU of all its threads, nanoseconds.
oncpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f", s }'; }
# Context switches of all its threads: every wake-up is one.
switches() {
  cat /proc/"$1"/task/*/status | awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s }'
}
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
threads() { ls "/proc/$1/task" | wc -l; }

# Waits until FILE holds PATTERN, or fails after the timeout.
wait_for() {
  local file=$1 pattern=$2 deadline=$((SECONDS + kConnectTimeoutSeconds))
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      echo "error: no '$pattern' in $(basename "$file") within ${kConnectTimeoutSeconds} s" >&2
      cat "$file" >&2 || true
      return 1
    fi
    sleep 0.1
  done
}

# Measures process PID over the window; sets cpu_ms, oncpu_us, wakeups_per_s,
# rss_kb (at the end), rss_start_kb, hwm_kb.
measure() {
  local pid=$1
  local t0 n0 s0 t1 n1 s1
  rss_start_kb=$(status_kb "$pid" VmRSS)
  t0=$(cpu_ticks "$pid"); n0=$(oncpu_ns "$pid"); s0=$(switches "$pid")
  sleep "$window_s"
  t1=$(cpu_ticks "$pid"); n1=$(oncpu_ns "$pid"); s1=$(switches "$pid")
  cpu_ms=$(( (t1 - t0) * 1000 / ticks_per_s ))
  oncpu_us=$(( (n1 - n0) / 1000 ))
  wakeups_per_s=$(awk -v d=$((s1 - s0)) -v w="$window_s" 'BEGIN { printf "%.1f", d / w }')
  rss_kb=$(status_kb "$pid" VmRSS)
  hwm_kb=$(status_kb "$pid" VmHWM)
  nthreads=$(threads "$pid")
}

# ---- gorvy with an idle host -------------------------------------------------
mkfifo "$tmp/commands"
"$zuhost" --wait-timeout "$kConnectTimeoutSeconds" <"$tmp/commands" >"$tmp/zuhost.out" 2>"$tmp/zuhost.err" &
pids+=($!)
exec 3>"$tmp/commands" # zuhost's standard input stays open: it waits for commands
wait_for "$tmp/zuhost.err" "waiting for a module"
"$gorvy" >"$tmp/gorvy.log" 2>&1 &
gorvy_pid=$!
pids+=("$gorvy_pid")
wait_for "$tmp/zuhost.out" "gorvyMotorControl"
sleep "$kSettleSeconds"
measure "$gorvy_pid"
g_cpu_ms=$cpu_ms g_oncpu_us=$oncpu_us g_wakeups=$wakeups_per_s g_rss=$rss_kb
g_rss_start=$rss_start_kb g_hwm=$hwm_kb g_threads=$nthreads

# Still connected and answering after the window.
echo ping >&3
wait_for "$tmp/zuhost.out" "pong"
echo quit >&3
exec 3>&-
answered=$(grep -m1 "pong" "$tmp/zuhost.out")

# ---- the reference -------------------------------------------------------------
"$reference" >"$tmp/reference.log" 2>&1 &
reference_pid=$!
pids+=("$reference_pid")
sleep "$kSettleSeconds"
measure "$reference_pid"

mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k / 1024 }'; }
echo "== the program at rest: ${window_s} s window, $namespace, QT_QPA_PLATFORM=offscreen =="
printf "%-34s %10s %12s %12s %11s %11s %11s %8s\n" "process" "CPU (stat)" "on CPU" "wake-ups/s" \
  "RSS start" "RSS end" "VmHWM" "threads"
printf "%-34s %7s ms %9s us %12s %11s %11s %11s %8s\n" "gorvy, host connected and idle" "$g_cpu_ms" \
  "$g_oncpu_us" "$g_wakeups" "$(mb "$g_rss_start")" "$(mb "$g_rss")" "$(mb "$g_hwm")" "$g_threads"
printf "%-34s %7s ms %9s us %12s %11s %11s %11s %8s\n" "reference: bare Qt widget program" \
  "$cpu_ms" "$oncpu_us" "$wakeups_per_s" "$(mb "$rss_start_kb")" "$(mb "$rss_kb")" "$(mb "$hwm_kb")" \
  "$nthreads"
awk -v g="$g_rss" -v r="$rss_kb" 'BEGIN { printf "RSS ratio gorvy / reference: %.2f\n", g / r }'
echo "host after the window: $answered"
if [ "$g_cpu_ms" -eq 0 ]; then
  echo "goal: no measurable CPU at rest: met (0 clock ticks of $((1000 / ticks_per_s)) ms; ${g_oncpu_us} us on CPU in ${window_s} s)"
else
  echo "goal: no measurable CPU at rest: MISSED (${g_cpu_ms} ms in ${window_s} s)"
fi
if [ "$g_rss" -lt "$kRssGoalKb" ] && [ "$g_hwm" -lt "$kRssGoalKb" ]; then
  echo "goal: resident memory under 80 MB: met ($(mb "$g_rss"), peak $(mb "$g_hwm"))"
else
  echo "goal: resident memory under 80 MB: MISSED ($(mb "$g_rss"), peak $(mb "$g_hwm"))"
fi
