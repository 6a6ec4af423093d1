#!/usr/bin/env bash
# A fleet ping through the broker: Debian's mosquitto set up as docs/mqtt.md
# shows it (its configuration and ACL read from that document), the real
# gorvy (Qt's offscreen platform) bridged by `zuhost serve --mqtt`, and
# `zuhost --mqtt URL --robot robot1 -c "ping; ping; ..."` as the controller,
# whose every line says the round trip. Measured twice: with the documented
# configuration, and with it less its set_tcp_nodelay line (the reference:
# mosquitto's default). Prints the median, 10th and 90th percentile of each.
#   bench/mqtt-ping.sh [BUILD_DIR] [--pings N] [--cpus LIST]
# BUILD_DIR defaults to build-bench; --pings (default 200) per configuration;
# --cpus (default 0-1) pins the broker, the bridge, gorvy and the controller.
# gorvy always connects to 127.0.0.1:8080 and the broker listens on 1883 and
# 1884: the script runs in a network namespace of its own where it can.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$root/build-bench
pings=200
cpus=0-1
while [ $# -gt 0 ]; do
  case "$1" in
    --pings) pings=$2; shift ;;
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

gorvy=$build_dir/module/gorvy
zuhost=$build_dir/host/zuhost
for program in "$gorvy" "$zuhost" /usr/sbin/mosquitto /usr/bin/mosquitto_passwd; do
  [ -x "$program" ] || { echo "error: $program missing (build, or apt-get install mosquitto)" >&2; exit 1; }
done

if [ -z "${GORVY_MQTT_PING_STARTED:-}" ]; then
  GORVY_MQTT_PING_STARTED=1 exec "$root/scripts/netns-run" --require -- \
    "$0" "$build_dir" --pings "$pings" --cpus "$cpus"
fi

source "$root/bench/mqtt-bench-lib.sh"

# One configuration: NAME (of its files), its LABEL, and whether the
# documented set_tcp_nodelay line stays (1) or goes (0).
measure() {
  local name=$1 label=$2 nodelay=$3 conf=$tmp/$1.conf
  {
    echo "user $(id -un)"
    echo "persistence false"
    documented mosquitto-conf |
      sed -e "s#/etc/mosquitto/zu-robots.passwd#$tmp/robots.passwd#" \
          -e "s#/etc/mosquitto/zu-controllers.passwd#$tmp/controllers.passwd#" \
          -e "s#/etc/mosquitto/zu.acl#$tmp/zu.acl#"
  } >"$conf"
  if [ "$nodelay" = 0 ]; then sed -i '/^set_tcp_nodelay/d' "$conf"; fi
  grep -q "^listener $kRobotsPort" "$conf" && grep -q "^listener $kControllersPort" "$conf" ||
    { echo "error: docs/mqtt.md's listeners are no longer $kRobotsPort and $kControllersPort" >&2; exit 1; }

  taskset -c "$cpus" /usr/sbin/mosquitto -c "$conf" >"$tmp/$name-broker.log" 2>&1 &
  pids+=($!)
  taskset -c "$cpus" "$zuhost" serve --control "$tmp/control.sock" \
    --mqtt "mqtt://127.0.0.1:$kRobotsPort" --robot robot1 --mqtt-user robot1 \
    --mqtt-password-file "$tmp/robot1.password" >"$tmp/$name-bridge.log" 2>&1 &
  pids+=($!)
  taskset -c "$cpus" "$gorvy" >"$tmp/$name-gorvy.log" 2>&1 &
  pids+=($!)

  local controller=("$zuhost" --mqtt "mqtt://127.0.0.1:$kControllersPort" --mqtt-user controller
                    --mqtt-password-file "$tmp/controller.password")
  local waited=0
  until "${controller[@]}" robots 2>/dev/null | grep -q '^robot1  online'; do
    waited=$((waited + 1))
    if [ "$waited" -gt $((kStartTimeoutSeconds * 10)) ]; then
      echo "error: robot1 not online within ${kStartTimeoutSeconds} s; logs:" >&2
      tail -n 5 "$tmp/$name"-*.log >&2
      exit 1
    fi
    sleep 0.1
  done

  local script
  script=$(printf 'ping; %.0s' $(seq 1 "$pings"))
  taskset -c "$cpus" "${controller[@]}" --robot robot1 -c "$script" >"$tmp/$name-pings.txt" \
    2>"$tmp/$name-controller.log"
  stop_all
  sed -n 's/^pong from .* in \([0-9.]*\) ms$/\1/p' "$tmp/$name-pings.txt" | sort -n >"$tmp/$name-ms.txt"
  local count
  count=$(wc -l <"$tmp/$name-ms.txt")
  [ "$count" -eq "$pings" ] || { echo "error: $count of $pings pings answered" >&2; exit 1; }
  awk -v name="$label" '{ v[NR] = $1 }
    END { printf "%-40s median %8.3f ms   p10 %8.3f ms   p90 %8.3f ms   (%d pings)\n",
                 name, v[int((NR + 1) / 2)], v[int(NR * 0.1) + 1], v[int(NR * 0.9)], NR }' \
    "$tmp/$name-ms.txt"
}

echo "mosquitto $(/usr/sbin/mosquitto -h | sed -n 's/^mosquitto version //p'), CPUs $cpus, $(date -u '+%Y-%m-%d %H:%M UTC')"
measure documented "documented (set_tcp_nodelay true)" 1
measure reference "without set_tcp_nodelay (reference)" 0
