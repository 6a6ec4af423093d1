#!/usr/bin/env bash
# What one MQTT batch costs the bridge: Debian's mosquitto set up as
# docs/mqtt.md shows it, the real gorvy (Qt's offscreen platform) bridged by
# `zuhost serve --mqtt`, and mosquitto_rr as the controller sending
# "write inControlA, write inControlB, read outControl" batches whose pair
# changes every time (so every value changes). Counts per batch:
#   - module requests: the bridge's writes to the module's socket (strace);
#   - publications: what a subscriber of zu/v1/# receives, and in which
#     order the reply and the value topics come;
#   - system calls of the bridge's process (strace -f -c), in a second run
#     of as many batches without the tracing of the first.
#   bench/mqtt-batch.sh [BUILD_DIR] [--batches N] [--cpus LIST]
# BUILD_DIR defaults to build; --batches (default 50) per run; --cpus
# (default 2-14) pins every process. gorvy always connects to 127.0.0.1:8080:
# the script runs in a network namespace of its own.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/build
batches=50
cpus=2-14
while [ $# -gt 0 ]; do
  case "$1" in
    --batches) batches=$2; shift ;;
    --cpus) cpus=$2; shift ;;
    --help|-h) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "error: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) build_dir=$1 ;;
  esac
  shift
done
build_dir=$(cd "$build_dir" && pwd)

readonly kStartTimeoutSeconds=20
readonly kRobotsPort=1883      # docs/mqtt.md's listeners
readonly kControllersPort=1884
readonly kModulePort=8080      # where gorvy connects
readonly kReplyWaitSeconds=10  # mosquitto_rr's bound for one reply
readonly kSettleSeconds=1      # after the last reply, for the subscriber's last lines

gorvy=$build_dir/module/gorvy
zuhost=$build_dir/host/zuhost
for program in "$gorvy" "$zuhost" /usr/sbin/mosquitto /usr/bin/mosquitto_passwd \
               /usr/bin/mosquitto_rr /usr/bin/mosquitto_sub /usr/bin/strace; do
  [ -x "$program" ] || { echo "error: $program missing (build, or apt-get install mosquitto mosquitto-clients strace)" >&2; exit 1; }
done

if [ -z "${GORVY_MQTT_BATCH_STARTED:-}" ]; then
  GORVY_MQTT_BATCH_STARTED=1 exec "$root/scripts/netns-run" --require -- \
    "$0" "$build_dir" --batches "$batches" --cpus "$cpus"
fi

source "$root/bench/mqtt-bench-lib.sh"
{
  echo "user $(id -un)"
  echo "persistence false"
  documented mosquitto-conf |
    sed -e "s#/etc/mosquitto/zu-robots.passwd#$tmp/robots.passwd#" \
        -e "s#/etc/mosquitto/zu-controllers.passwd#$tmp/controllers.passwd#" \
        -e "s#/etc/mosquitto/zu.acl#$tmp/zu.acl#"
} >"$tmp/broker.conf"

taskset -c "$cpus" /usr/sbin/mosquitto -c "$tmp/broker.conf" >"$tmp/broker.log" 2>&1 &
pids+=($!)
taskset -c "$cpus" "$zuhost" serve --control "$tmp/control.sock" \
  --mqtt "mqtt://127.0.0.1:$kRobotsPort" --robot robot1 --mqtt-user robot1 \
  --mqtt-password-file "$tmp/robot1.password" >"$tmp/bridge.log" 2>&1 &
bridge=$!
pids+=($bridge)
taskset -c "$cpus" "$gorvy" >"$tmp/gorvy.log" 2>&1 &
pids+=($!)

client=(-h 127.0.0.1 -p "$kControllersPort" -u controller -P controller-bench)
waited=0
until mosquitto_sub "${client[@]}" -t zu/v1/robot1/status -C 1 -W 1 2>/dev/null | grep -q '"online"'; do
  waited=$((waited + 1))
  if [ "$waited" -gt "$kStartTimeoutSeconds" ]; then
    echo "error: robot1 not online within ${kStartTimeoutSeconds} s; logs:" >&2
    tail -n 5 "$tmp"/*.log >&2
    exit 1
  fi
done
# The values of the module's first connection published: its refresh done.
until mosquitto_sub "${client[@]}" -t zu/v1/robot1/value/gorvyMotorControl/outControl -C 1 -W 1 \
      >/dev/null 2>&1; do
  waited=$((waited + 1))
  [ "$waited" -le "$kStartTimeoutSeconds" ] || { echo "error: no outControl value" >&2; exit 1; }
done

batch() {
  printf '{"ops": [{"op": "write", "component": "gorvyMotorControl", "object": "inControlA", "value": %s}, {"op": "write", "component": "gorvyMotorControl", "object": "inControlB", "value": %s}, {"op": "read", "component": "gorvyMotorControl", "object": "outControl"}]}' "$1" "$2"
}

# N batches, each with another pair than the one before.
send_batches() {
  local i
  for i in $(seq 1 "$batches"); do
    if [ $((i % 2)) = 1 ]; then payload=$(batch 0.5 0.25); else payload=$(batch -0.75 0.125); fi
    taskset -c "$cpus" mosquitto_rr "${client[@]}" -t zu/v1/robot1/cmd \
      -e zu/v1/robot1/reply/bench -W "$kReplyWaitSeconds" -m "$payload" >>"$tmp/replies.txt"
  done
  local count
  count=$(grep -c '"status":"ok"' "$tmp/replies.txt")
  [ "$count" -eq "$batches" ] || { echo "error: $count of $batches batches ok" >&2; exit 1; }
  rm -f "$tmp/replies.txt"
}

# Run 1: the module requests (writes on the module's socket) and the
# publications with their order.
mosquitto_sub "${client[@]}" -v -t 'zu/v1/#' -T 'zu/v1/robot1/status' -T 'zu/v1/robot1/description' \
  -T 'zu/v1/robot1/cmd' -R >"$tmp/published.txt" 2>/dev/null &
sub=$!
strace -f -qq -yy -e trace=write,writev,sendto,sendmsg -o "$tmp/writes.txt" -p "$bridge" &
tracer=$!
sleep "$kSettleSeconds" # the subscription and the tracer standing before the first batch
send_batches
sleep "$kSettleSeconds"
kill "$tracer" "$sub" 2>/dev/null || true
wait "$tracer" "$sub" 2>/dev/null || true

requests=$(grep -c "TCP:\[127.0.0.1:$kModulePort->" "$tmp/writes.txt" || true)
replies=$(grep -c '^zu/v1/robot1/reply/' "$tmp/published.txt" || true)
values=$(grep -c '^zu/v1/robot1/value/' "$tmp/published.txt" || true)
# The order of the first two batches' publications.
order=$(awk '{ sub(/^zu\/v1\/robot1\//, ""); n = split($1, t, "/");
               printf "%s%s", (NR > 1 ? ", " : ""), (t[1] == "reply" ? "reply" : t[n]) }
             NR == 8 { exit }' "$tmp/published.txt")

# The same list as one zuhost -c at the robot, through the control socket
# (one command per write or read, in one batch), for comparison.
strace -f -qq -yy -e trace=write,writev,sendto,sendmsg -o "$tmp/local.txt" -p "$bridge" &
tracer=$!
sleep "$kSettleSeconds"
taskset -c "$cpus" "$zuhost" --control "$tmp/control.sock" -q -c \
  "write gorvyMotorControl inControlA 0.375; write gorvyMotorControl inControlB -0.625; read gorvyMotorControl outControl" \
  >/dev/null
sleep "$kSettleSeconds"
kill "$tracer" 2>/dev/null || true
wait "$tracer" 2>/dev/null || true
local_requests=$(grep -c "TCP:\[127.0.0.1:$kModulePort->" "$tmp/local.txt" || true)

# Run 2: the system calls, without the tracing of run 1; those of the
# process at rest for as long as the tracer waits before and after are
# taken off.
syscalls() { awk '$NF == "total" { n = $4 } END { print n + 0 }' "$1"; }
strace -f -qq -c -o "$tmp/rest.txt" -p "$bridge" &
tracer=$!
sleep $((2 * kSettleSeconds))
kill -INT "$tracer" 2>/dev/null || true
wait "$tracer" 2>/dev/null || true
strace -f -qq -c -o "$tmp/syscalls.txt" -p "$bridge" &
tracer=$!
sleep "$kSettleSeconds"
send_batches
sleep "$kSettleSeconds"
kill -INT "$tracer" 2>/dev/null || true
wait "$tracer" 2>/dev/null || true
calls=$(( $(syscalls "$tmp/syscalls.txt") - $(syscalls "$tmp/rest.txt") ))

echo "mosquitto $(/usr/sbin/mosquitto -h | sed -n 's/^mosquitto version //p'), CPUs $cpus, $batches batches a run, $(date -u '+%Y-%m-%d %H:%M UTC')"
awk -v b="$batches" -v r="$requests" -v p="$replies" -v v="$values" -v c="$calls" -v o="$order" -v l="$local_requests" 'BEGIN {
  printf "module requests per batch      %6.2f\n", r / b
  printf "publications per batch         %6.2f  (replies %.2f, value topics %.2f)\n", (p + v) / b, p / b, v / b
  printf "first two batches published    %s\n", o
  printf "bridge system calls per batch  %6.1f  (strace -f -c, less those at rest)\n", c / b
  printf "zuhost -c of the same list     %6d  module requests (control socket)\n", l
}'
sed -n '1,12p' "$tmp/syscalls.txt"
