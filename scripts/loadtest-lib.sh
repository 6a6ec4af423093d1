# Shared by scripts/load-run, scripts/fault-host-restart and
# scripts/fault-serial-peer: the build of their drivers (loadtest/), the check
# of the module's fixed port, waiting for a driver's output line with a
# timeout, and the clean-up of every process they started. Sourced after
# scripts/lib.sh, not run.

LOADTEST_BUILD_DIR=$GORVY_ROOT/build-load
LOADTEST_OWN_BUILD=1        # 0: a build folder given with --build-dir, used as configured
LOADTEST_TARGETS=(gorvy gorvy-lds-sim gorvy-loadhost gorvy-lds-peerfault)
LOADTEST_PORT=8080          # the module always connects to 127.0.0.1:8080
LOADTEST_EXIT_FAIL=1
LOADTEST_EXIT_USAGE=2
LOADTEST_EXIT_BUSY=3        # port 8080 in use: nothing was run, try again later
LOADTEST_POLL_S=0.05        # between two looks at a driver's output
LOADTEST_STOP_WAIT_S=3      # for a process to end after SIGTERM, then SIGKILL

LOADTEST_PIDS=()
LOADTEST_WORK=""
LOADTEST_PASSED=0
LOADTEST_KEEP_LOGS=0        # 1: the log folder stays after a passed run too, and its place is said

loadtest_log() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
loadtest_now_ms() { date +%s%3N; }

# Uses the build folder $1 as it is configured (for example build/ of
# scripts/test) instead of build-load/.
loadtest_use_build_dir() {
  [ -f "$1/CMakeCache.txt" ] || { loadtest_log "$1 holds no configured build (see --help)"; exit "$LOADTEST_EXIT_USAGE"; }
  LOADTEST_BUILD_DIR=$(cd "$1" && pwd)
  LOADTEST_OWN_BUILD=0
}

# Builds the drivers, the module and the tools: in build-load/ the whole
# project without tests and benchmarks; in a folder given with --build-dir
# only the programs these runs start.
loadtest_build() {
  gorvy_ensure_packages
  if [ "$LOADTEST_OWN_BUILD" -eq 1 ]; then
    gorvy_build "$LOADTEST_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DGORVY_BUILD_TESTS=OFF -DGORVY_BUILD_BENCH=OFF
  else
    cmake --build "$LOADTEST_BUILD_DIR" -j "$(nproc)" --target "${LOADTEST_TARGETS[@]}" >"$LOADTEST_BUILD_DIR/loadtest-build.log" 2>&1 || {
      tail -n 40 "$LOADTEST_BUILD_DIR/loadtest-build.log" >&2
      loadtest_log "error: the build failed; the whole log is in $LOADTEST_BUILD_DIR/loadtest-build.log"
      return 1
    }
  fi
}

# Whether anything listens on TCP port $1, on any address, IPv4 or IPv6. Reads
# the kernel's tables and connects to nothing, so no host listening there is
# disturbed.
loadtest_port_listened() {
  local hex tables=() t
  hex=$(printf ':%04X' "$1")
  for t in /proc/net/tcp /proc/net/tcp6; do [ -r "$t" ] && tables+=("$t"); done
  [ ${#tables[@]} -gt 0 ] || return 1
  awk -v port="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == port { found = 1 }
                      END { exit !found }' "${tables[@]}"
}

# Exits with LOADTEST_EXIT_BUSY when the module's port is taken.
loadtest_require_free_port() {
  if loadtest_port_listened "$LOADTEST_PORT"; then
    loadtest_log "port $LOADTEST_PORT is in use (another host, a test or another run listens there);"
    loadtest_log "nothing was run: try again when it is free"
    exit "$LOADTEST_EXIT_BUSY"
  fi
}

# A fresh folder for logs; removed at exit when the run passed (unless
# LOADTEST_KEEP_LOGS is 1), kept otherwise.
loadtest_make_workdir() {
  LOADTEST_WORK=$(mktemp -d "${TMPDIR:-/tmp}/gorvy-${1:-loadtest}.XXXXXX")
}

# Records a started process, so that the clean-up ends it.
loadtest_track() { LOADTEST_PIDS+=("$1"); }

# Ends the tracked processes that still run: SIGTERM, then SIGKILL.
loadtest_cleanup() {
  local pid alive waited
  for pid in "${LOADTEST_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for waited in $(seq 1 $(awk -v s="$LOADTEST_STOP_WAIT_S" -v p="$LOADTEST_POLL_S" 'BEGIN { print int(s / p) }')); do
    alive=0
    for pid in "${LOADTEST_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep "$LOADTEST_POLL_S"
  done
  for pid in "${LOADTEST_PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  LOADTEST_PIDS=()
  if [ -n "$LOADTEST_WORK" ] && [ -d "$LOADTEST_WORK" ]; then
    if [ "$LOADTEST_PASSED" -eq 1 ] && [ "$LOADTEST_KEEP_LOGS" -eq 1 ]; then
      loadtest_log "logs in $LOADTEST_WORK"
    elif [ "$LOADTEST_PASSED" -eq 1 ]; then
      rm -rf "$LOADTEST_WORK"
    else
      loadtest_log "logs kept in $LOADTEST_WORK"
    fi
  fi
}

loadtest_install_traps() {
  trap loadtest_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Starts the module program on the offscreen platform, logging to $1; sets
# LOADTEST_MODULE_PID.
loadtest_start_module() {
  QT_QPA_PLATFORM=offscreen "$LOADTEST_BUILD_DIR/module/gorvy" >"$1" 2>&1 &
  LOADTEST_MODULE_PID=$!
  loadtest_track "$LOADTEST_MODULE_PID"
}

# Waits until file $1 has a line matching the extended regex $2, at most $3
# seconds, and while process $4 (if given) runs. Prints the first such line.
loadtest_wait_line() {
  local file=$1 pattern=$2 timeout_s=$3 pid=${4:-} deadline line
  deadline=$(( $(loadtest_now_ms) + timeout_s * 1000 ))
  while :; do
    if line=$(grep -m1 -E -- "$pattern" "$file" 2>/dev/null); then
      printf '%s\n' "$line"
      return 0
    fi
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      # One more look: the line may have come just before the process ended.
      line=$(grep -m1 -E -- "$pattern" "$file" 2>/dev/null) && { printf '%s\n' "$line"; return 0; }
      return 1
    fi
    [ "$(loadtest_now_ms)" -lt "$deadline" ] || return 1
    sleep "$LOADTEST_POLL_S"
  done
}

# The value of key=value field $2 in line $1.
loadtest_field() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n1; }

# min, median, 90th percentile and max of the numbers on stdin, one a line.
loadtest_distribution() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "no values"; exit }
    p90 = int(0.9 * NR + 0.999); if (p90 < 1) p90 = 1
    printf "min %d, median %d, p90 %d, max %d (n = %d)", v[1], v[int((NR + 1) / 2)], v[p90], v[NR], NR }'
}
