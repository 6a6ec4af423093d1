#!/usr/bin/env bash
# The host side against its floors, each figure a ratio to a floor measured
# in the same run, the two sides taking turns, three runs (the median run's
# ratio is the figure). The real gorvy (Qt's offscreen platform) is the
# module of a `zuhost serve` daemon, in a network namespace of its own.
#   control  a one-shot `zuhost read gorvyMotorControl outControl` and
#            `zuhost -c "write ... inControlA 0.5; write ... inControlB 0.25;
#            read ... outControl"` through the daemon against the same lines
#            from a C client of the control socket, whole processes (50 of
#            each per run); the batch 500 times on one connection against a
#            host talking straight to gorvy (bench/host-link.sh's host)
#   http     the dashboard's POST /api/submit of that batch (`zuhost serve
#            --http`), 500 on one keep-alive connection, against a C HTTP
#            responder with a reply of the same size
#   mqtt     the batch as a fleet command through mosquitto to a `zuhost
#            serve --mqtt` bridge, 500 one after the other (the median round
#            trip), against a libmosquitto echo responder on the same broker
#   at-rest  that bridge at rest: resident and private memory
#            (smaps_rollup Private_Clean + Private_Dirty) against
#            `mosquitto_sub -t '#'` on the same broker
#   bench/host-side.sh [BUILD_DIR] [--runs R] [--processes N] [--round-trips N]
#                      [--cpus SERVER,CLIENT] [--only LIST]
# BUILD_DIR defaults to build-bench; --runs 3; --processes 50 per side and
# run; --round-trips 500 per side and run; --cpus: the daemon, gorvy, the
# broker and the floors on SERVER, every client on CLIENT (default: the last
# two CPUs allowed); --only a comma-separated list of the sections above.
# Goal lines end in "met" or "missed". Exit status 0 when everything could
# be measured, 1 otherwise, 77 when no network namespace can be made.
set -euo pipefail

readonly kExitSkip=77
readonly kStartTimeoutSeconds=30
readonly kSettleSeconds=2     # before memory is read at rest
readonly kModuleComponent=gorvyMotorControl
readonly kRobot=bench         # the bridge's robot
readonly kFloorRobot=floor    # the echo responder's: a name of the same length
# The goals: at most this many times the floor.
readonly kGoalOneShot=5
readonly kGoalControlBatch=2
readonly kGoalHttp=1.5
readonly kGoalMqtt=1.3
readonly kGoalPrivateAtRest=2

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/build-bench
runs=3
processes=50
round_trips=500
cpus=""
only=control,http,mqtt,at-rest
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift ;;
    --processes) processes=$2; shift ;;
    --round-trips) round_trips=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --only) only=$2; shift ;;
    --help|-h) awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; exit 0 ;;
    -*) echo "error: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) build_dir=$1 ;;
  esac
  shift
done
build_dir=$(cd "$build_dir" && pwd)

# The programs, one variable each.
zuhost=${ZUHOST:-$build_dir/host/zuhost}
[ -x "$zuhost" ] || [ ! -x "$build_dir/zuhost/zuhost" ] || zuhost=$build_dir/zuhost/zuhost
gorvy=${GORVY:-$build_dir/module/gorvy}
ctlclient=$build_dir/bench/gorvy-bench-ctlclient
alternate=$build_dir/bench/gorvy-bench-alternate
httpfloor=$build_dir/bench/gorvy-bench-httpfloor
httpclient=$build_dir/bench/gorvy-bench-httpclient
mqttfloor=$build_dir/bench/gorvy-bench-mqttfloor
host_link=$root/bench/host-link.sh
mosquitto=${MOSQUITTO:-/usr/sbin/mosquitto}
mosquitto_sub=${MOSQUITTO_SUB:-/usr/bin/mosquitto_sub}
for program in "$zuhost" "$gorvy" "$ctlclient" "$alternate" "$httpfloor" "$httpclient" "$mqttfloor"; do
  [ -x "$program" ] || { echo "error: $program not built" >&2; exit 1; }
done
wants() { [[ ",$only," == *",$1,"* ]]; }
if wants mqtt || wants at-rest; then
  for program in "$mosquitto" "$mosquitto_sub"; do
    [ -x "$program" ] || { echo "error: $program missing (apt-get install mosquitto mosquitto-clients)" >&2; exit 1; }
  done
fi

if [ -z "$cpus" ]; then
  # The last two CPUs this process may run on (the first ones take most interrupts).
  allowed=$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
            awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; ++c) print c }')
  server_cpu=$(tail -n1 <<<"$allowed")
  client_cpu=$(tail -n2 <<<"$allowed" | head -n1)
  cpus=$server_cpu,$client_cpu
fi
server_cpu=${cpus%,*}
client_cpu=${cpus#*,}

# gorvy connects to 127.0.0.1:8080: a network namespace of its own.
if [ -z "${GORVY_HOST_SIDE_NETNS:-}" ]; then
  for flags in -n -rn; do
    if unshare "$flags" true 2>/dev/null; then
      GORVY_HOST_SIDE_NETNS=1 exec unshare "$flags" -- "$0" "$build_dir" --runs "$runs" \
        --processes "$processes" --round-trips "$round_trips" --cpus "$cpus" --only "$only"
    fi
  done
  echo "skipped: no network namespace of its own (unshare -n and unshare -rn failed)" >&2
  exit "$kExitSkip"
fi
unset GORVY_HOST_SIDE_NETNS  # host-link.sh below makes one of its own inside
ip link set lo up

export QT_QPA_PLATFORM=offscreen
tmp=$(mktemp -d)
chmod 700 "$tmp"
export XDG_RUNTIME_DIR=$tmp/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
socket=$XDG_RUNTIME_DIR/zuhost/8080.sock
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() { stop_all; rm -rf "$tmp"; }
trap cleanup EXIT

fail() { echo "error: $*" >&2; for log in "$tmp"/*.log; do [ -s "$log" ] && tail -n 5 "$log" >&2; done; exit 1; }

# Waits until FILE holds PATTERN.
wait_for() {
  local file=$1 pattern=$2 deadline=$((SECONDS + kStartTimeoutSeconds))
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "no '$pattern' in $(basename "$file") within ${kStartTimeoutSeconds} s"
    sleep 0.1
  done
}

# A TCP port nothing listens on.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The daemon (zuhost serve ARGS...) and gorvy as its module, on the server
# CPU; returns once the module is connected. Sets daemon_pid.
start_daemon() {
  local name=$1; shift
  taskset -c "$server_cpu" "$zuhost" serve "$@" >"$tmp/daemon-$name.log" 2>&1 &
  daemon_pid=$!
  pids+=("$daemon_pid")
  local deadline=$((SECONDS + kStartTimeoutSeconds))
  until [ -S "$socket" ]; do
    [ $SECONDS -lt $deadline ] || fail "no control socket within ${kStartTimeoutSeconds} s"
    sleep 0.1
  done
  taskset -c "$server_cpu" "$gorvy" >"$tmp/gorvy-$name.log" 2>&1 &
  pids+=($!)
  "$zuhost" --wait-timeout "$kStartTimeoutSeconds" read "$kModuleComponent" outControl >/dev/null ||
    fail "gorvy did not connect to the daemon"
}

# The process that serves: the daemon itself, or the program it started.
serving_pid() {
  local children
  children=$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)
  echo "${children%% *}" | grep -E '^[0-9]+$' || echo "$1"
}

# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
# The median figure of a "... median X us ..." line of the floors' programs.
median_us() { sed -n 's/.* median \(wall \)\{0,1\}\([0-9.]*\) us.*/\2/p' | head -n1; }

# One row: LABEL, the files of the runs' figures of now and of the floor.
# Prints the median of each, the median of the runs' ratios, and the ratios;
# sets ratio.
row() {
  local label=$1 now=$2 floor=$3 ratios
  ratios=$(paste "$now" "$floor" | awk '{ printf "%.2f\n", $1 / $2 }')
  ratio=$(median <<<"$ratios")
  printf "%-52s %10.1f us %10.1f us %7.2f   (%s)\n" "$label" "$(median <"$now")" "$(median <"$floor")" \
    "$ratio" "$(paste -sd' ' <<<"$ratios")"
}
header() { printf "%-52s %13s %13s %7s   %s\n" "figure" "now" "floor" "ratio" "(ratio of each run)"; }
goal() { # TEXT RATIO LIMIT
  local verdict
  verdict=$(awk -v r="$2" -v g="$3" 'BEGIN { print (r <= g) ? "met" : "missed" }')
  printf "goal: host side: %s at most %s x the floor: %.2f, %s\n" "$1" "$3" "$2" "$verdict"
}

batch_words="write $kModuleComponent inControlA 0.5; write $kModuleComponent inControlB 0.25; read $kModuleComponent outControl"
where="daemon, gorvy, broker and floors on CPU $server_cpu, clients on CPU $client_cpu"

section_control() {
  start_daemon control
  local run
  : >"$tmp/read.now"; : >"$tmp/read.floor"; : >"$tmp/c.now"; : >"$tmp/c.floor"
  : >"$tmp/batch.now"; : >"$tmp/batch.floor"
  for run in $(seq "$runs"); do
    taskset -c "$client_cpu" "$alternate" --runs "$processes" --label-a zuhost --label-b floor \
      -- "$zuhost" read "$kModuleComponent" outControl -- "$ctlclient" --socket "$socket" --read \
      >"$tmp/out" || fail "the one-shot read failed"
    grep '^zuhost:' "$tmp/out" | median_us >>"$tmp/read.now"
    grep '^floor:' "$tmp/out" | median_us >>"$tmp/read.floor"
    taskset -c "$client_cpu" "$alternate" --runs "$processes" --label-a zuhost --label-b floor \
      -- "$zuhost" -c "$batch_words" -- "$ctlclient" --socket "$socket" --batch \
      >"$tmp/out" || fail "the one-shot batch failed"
    grep '^zuhost:' "$tmp/out" | median_us >>"$tmp/c.now"
    grep '^floor:' "$tmp/out" | median_us >>"$tmp/c.floor"
    taskset -c "$client_cpu" "$ctlclient" --socket "$socket" --batch --round-trips "$round_trips" \
      >"$tmp/out" || fail "the batch on the control socket failed"
    median_us <"$tmp/out" >>"$tmp/batch.now"
    # The host straight to gorvy, in a namespace of its own (8080 is the daemon's here).
    "$host_link" "$build_dir" --cpu "$client_cpu" --gorvy-wrapper "taskset -c $server_cpu" --no-glib \
      --cycles "$round_trips" --rounds 1 --pipelined 100 --pipelined-runs 1 --alloc-requests 100 \
      >"$tmp/link.out" 2>&1 || true  # its own goals are not these
    awk '$1 == "gorvy" && $3 ~ /^[0-9.]+$/ { print $2; exit }' "$tmp/link.out" >>"$tmp/batch.floor"
    [ -s "$tmp/batch.floor" ] || { cat "$tmp/link.out" >&2; fail "bench/host-link.sh measured nothing"; }
  done
  stop_all
  echo "== host side: zuhost through the daemon against C clients ($runs runs; $where) =="
  echo "whole processes, $processes runs of each per run in turn, median wall time; batch: $round_trips in a row on one connection, median round trip"
  header
  row "one-shot zuhost read .. outControl vs C client" "$tmp/read.now" "$tmp/read.floor"
  local ratio_a=$ratio
  row "one-shot zuhost -c \"write A; write B; read\" vs C" "$tmp/c.now" "$tmp/c.floor"
  local ratio_b=$ratio
  row "batch on the control socket vs host straight to gorvy" "$tmp/batch.now" "$tmp/batch.floor"
  goal "a one-shot zuhost read through the daemon" "$ratio_a" "$kGoalOneShot"
  echo "for the record: a one-shot zuhost -c batch through the daemon: $ratio_b x the C client (no goal)"
  goal "a batch on the control socket (write A, write B, read)" "$ratio" "$kGoalControlBatch"
  echo
}

section_http() {
  local port token=$tmp/http-token run
  port=$(free_port)
  head -c 18 /dev/urandom | base64 | tr '+/' 'ab' >"$token"
  chmod 600 "$token"
  # The dashboard of the daemon names its robot as the bridge does: by
  # default the host name (--robot belongs to --mqtt).
  local robot
  robot=$(uname -n)
  start_daemon http --http "127.0.0.1:$port" --http-token-file "$token"
  local deadline=$((SECONDS + kStartTimeoutSeconds))
  until "$httpclient" --port "$port" --token-file "$token" --robot "$robot" --print-reply \
          >"$tmp/submit-reply.json" 2>"$tmp/httpclient.log"; do
    [ $SECONDS -lt $deadline ] || fail "the dashboard did not answer a submit ok"
    sleep 0.1
  done
  taskset -c "$server_cpu" "$httpfloor" --reply-file "$tmp/submit-reply.json" >"$tmp/httpfloor.out" 2>&1 &
  pids+=($!)
  wait_for "$tmp/httpfloor.out" "^listening"
  local floor_port
  floor_port=$(sed -n 's/^listening //p' "$tmp/httpfloor.out")
  : >"$tmp/http.now"; : >"$tmp/http.floor"
  for run in $(seq "$runs"); do
    taskset -c "$client_cpu" "$httpclient" --port "$port" --token-file "$token" --robot "$robot" \
      --posts "$round_trips" >"$tmp/out" || fail "the dashboard's submit failed"
    median_us <"$tmp/out" >>"$tmp/http.now"
    local sizes_now sizes_floor
    sizes_now=$(sed -n 's/.*answers of \([0-9]*\) bytes.*/\1/p' "$tmp/out")
    taskset -c "$client_cpu" "$httpclient" --port "$floor_port" --token-file "$token" --robot "$robot" \
      --posts "$round_trips" >"$tmp/out" || fail "the HTTP floor failed"
    median_us <"$tmp/out" >>"$tmp/http.floor"
    sizes_floor=$(sed -n 's/.*answers of \([0-9]*\) bytes.*/\1/p' "$tmp/out")
  done
  stop_all
  echo "== host side: the dashboard's POST /api/submit against a C HTTP responder ($runs runs; $where) =="
  echo "$round_trips submits of the batch (write A, write B, read outControl) per run on one keep-alive connection, median round trip;"
  echo "reply body $(wc -c <"$tmp/submit-reply.json" | awk '{ print $1 - 1 }') bytes both; whole answers $sizes_now bytes (dashboard) and $sizes_floor bytes (floor)"
  header
  row "POST /api/submit batch vs C responder" "$tmp/http.now" "$tmp/http.floor"
  goal "the dashboard's submit of a batch" "$ratio" "$kGoalHttp"
  echo
}

start_broker() {
  broker_port=$(free_port)
  {
    echo "user $(id -un)"
    echo "persistence false"
    echo "listener $broker_port 127.0.0.1"
    echo "allow_anonymous true"
    echo "set_tcp_nodelay true"
  } >"$tmp/mosquitto.conf"
  taskset -c "$server_cpu" "$mosquitto" -c "$tmp/mosquitto.conf" >"$tmp/broker.log" 2>&1 &
  pids+=($!)
  wait_for "$tmp/broker.log" "listen socket on port $broker_port"
}

# VmRSS and Private_Clean + Private_Dirty of a process, kB.
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
private_kb() { awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" { s += $2 } END { print s }' "/proc/$1/smaps_rollup"; }

section_mqtt() {
  start_broker
  start_daemon mqtt --mqtt "mqtt://127.0.0.1:$broker_port" --robot "$kRobot"
  local bridge_pid=$daemon_pid run
  "$mqttfloor" ask --port "$broker_port" --robot "$kRobot" --print-reply >"$tmp/cmd-reply.json" \
    2>"$tmp/mqttask.log" || fail "the bridge did not answer the batch ok"
  if wants mqtt; then
    taskset -c "$server_cpu" "$mqttfloor" echo --port "$broker_port" --robot "$kFloorRobot" \
      --reply-file "$tmp/cmd-reply.json" >"$tmp/mqttecho.log" 2>&1 &
    pids+=($!)
    wait_for "$tmp/mqttecho.log" "^ready"
    : >"$tmp/mqtt.now"; : >"$tmp/mqtt.floor"
    for run in $(seq "$runs"); do
      taskset -c "$client_cpu" "$mqttfloor" ask --port "$broker_port" --robot "$kRobot" \
        --round-trips "$round_trips" >"$tmp/out" || fail "the fleet batch failed"
      median_us <"$tmp/out" >>"$tmp/mqtt.now"
      taskset -c "$client_cpu" "$mqttfloor" ask --port "$broker_port" --robot "$kFloorRobot" \
        --round-trips "$round_trips" >"$tmp/out" || fail "the echo responder failed"
      median_us <"$tmp/out" >>"$tmp/mqtt.floor"
    done
    echo "== host side: a fleet batch through mosquitto against a libmosquitto echo responder ($runs runs; $where) =="
    echo "$round_trips commands (write A, write B, read outControl) per run, one after the other, QoS 1, p50 round trip;"
    echo "reply $(wc -c <"$tmp/cmd-reply.json" | awk '{ print $1 - 1 }') bytes both; mosquitto $("$mosquitto" -h | sed -n 's/^mosquitto version //p'), set_tcp_nodelay true"
    header
    row "fleet batch via zuhost serve --mqtt vs echo" "$tmp/mqtt.now" "$tmp/mqtt.floor"
    goal "a fleet batch through the broker (p50)" "$ratio" "$kGoalMqtt"
    echo
  fi
  if wants at-rest; then
    # A program linked moments ago has its pages dirty in the page cache
    # until they are written back, and smaps counts those as private dirty
    # memory of every process that maps them (about 1.1 MB of zuhost's):
    # written back first, they count as what they are, the program's file.
    sync
    "$mosquitto_sub" -h 127.0.0.1 -p "$broker_port" -t '#' >/dev/null 2>"$tmp/sub.log" &
    local sub_pid=$!
    pids+=("$sub_pid")
    sleep "$kSettleSeconds"
    local serving b_rss b_private s_rss s_private
    serving=$(serving_pid "$bridge_pid")
    b_rss=$(rss_kb "$serving"); b_private=$(private_kb "$serving")
    s_rss=$(rss_kb "$sub_pid"); s_private=$(private_kb "$sub_pid")
    echo "== host side: zuhost serve --mqtt at rest against mosquitto_sub -t '#' on the same broker =="
    echo "the bridge with gorvy connected, ${kSettleSeconds} s after its last command; kB"
    printf "%-52s %10s kB %10s kB %7s\n" "figure" "now" "floor" "ratio"
    awk -v n="$b_rss" -v f="$s_rss" 'BEGIN { printf "%-52s %10d kB %10d kB %7.2f\n", "resident (VmRSS)", n, f, n / f }'
    awk -v n="$b_private" -v f="$s_private" 'BEGIN { printf "%-52s %10d kB %10d kB %7.2f\n", "private (Private_Clean + Private_Dirty)", n, f, n / f }'
    goal "the bridge's private memory at rest" \
      "$(awk -v n="$b_private" -v f="$s_private" 'BEGIN { printf "%.2f", n / f }')" "$kGoalPrivateAtRest"
    echo
  fi
  stop_all
}

echo "== host side: $(date -u '+%Y-%m-%d %H:%M UTC'), $(basename "$zuhost") $zuhost, gorvy $gorvy =="
echo
! wants control || section_control
! wants http || section_http
! { wants mqtt || wants at-rest; } || section_mqtt
