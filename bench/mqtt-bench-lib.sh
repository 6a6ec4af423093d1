# The broker set-up bench/mqtt-ping.sh and bench/mqtt-batch.sh share, sourced
# by them once they run in their network namespace (root: the project's
# root): the offscreen platform, a temporary folder $tmp removed at the end,
# the processes started ($pids, stopped by stop_all and at the end),
# documented NAME (the fenced block of docs/mqtt.md after "<!-- NAME -->"),
# and the documented ACL with the users robot1 and controller and their
# password files in $tmp.
export QT_QPA_PLATFORM=offscreen
tmp=$(mktemp -d)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() { stop_all; rm -rf "$tmp"; }
trap cleanup EXIT

documented() {
  awk -v marker="<!-- $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (open) exit; open = 1; next }
    open { print }' "$root/docs/mqtt.md"
}

documented mosquitto-acl >"$tmp/zu.acl"
printf 'robot1:robot1-bench\n' >"$tmp/robots.passwd"
printf 'controller:controller-bench\n' >"$tmp/controllers.passwd"
mosquitto_passwd -U "$tmp/robots.passwd"
mosquitto_passwd -U "$tmp/controllers.passwd"
printf 'robot1-bench\n' >"$tmp/robot1.password"
printf 'controller-bench\n' >"$tmp/controller.password"
chmod 600 "$tmp"/*.password
