#!/usr/bin/env bash
# Checks gorvy.service under a running systemd, on a machine (a container
# booted by scripts/package-check) where the package gorvy is installed.
# Standalone: bash, coreutils, grep, systemd, apt-get.
#   check-service.sh RESULT_FILE
#  - the package installed the service without enabling it;
#  - the README's commands work: systemctl enable --now gorvy enables and
#    starts it, systemctl status gorvy reports it running, journalctl -u gorvy
#    shows the module's log, systemctl disable --now gorvy stops it;
#  - the service runs /usr/bin/gorvy as an unprivileged user, and the module
#    connects to zuhost on 127.0.0.1:8080 and answers a motor command;
#  - zuhost.service, installed and not enabled, starts zuhost serve with its
#    owner-only control socket /run/zuhost/8080.sock, its main process the
#    daemon's helper program (/usr/libexec/gorvy/zuhost-serve); the module comes to it,
#    zuhost commands go through it, and once it is stopped the module is back
#    at a one-shot zuhost at once;
#  - when the module crashes (SIGSEGV), systemd starts it again;
#  - removing the package stops and disables an enabled, running service.
# Writes one line per check, PASS or FAIL, and a last line "passed" or
# "failed" to RESULT_FILE. All waits are bounded.
set -uo pipefail

result=${1:?usage: $0 RESULT_FILE}
: >"$result"
failures=0
pass() { echo "PASS: $*" >>"$result"; }
fail() { echo "FAIL: $*" >>"$result"; failures=$((failures + 1)); }
detail() { sed 's/^/    /' >>"$result"; }

# wait_for SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
main_pid() { systemctl show -p MainPID --value gorvy.service; }
# Active, and its main process is the program itself (past systemd's set-up,
# which runs as root under the name "(gorvy)" until it executes the program).
running() {
  local pid
  pid=$(main_pid)
  [ "$(systemctl is-active gorvy.service)" = active ] && [ "$pid" != 0 ] &&
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = /usr/bin/gorvy ]
}

state=$(systemctl is-enabled gorvy.service 2>&1)
if [ "$state" = disabled ]; then pass "installed, not enabled"; else fail "after installation the service is $state, expected disabled"; fi

# As the README says, to start it now and at every boot.
systemctl enable --now gorvy 2>/dev/null || fail "systemctl enable --now gorvy"
state=$(systemctl is-enabled gorvy.service 2>&1)
if [ "$state" = enabled ]; then pass "systemctl enable --now gorvy: enabled"; else fail "after systemctl enable --now the service is $state"; fi
if wait_for 20 running; then
  pid=$(main_pid)
  pass "started: main process $pid, $(tr '\0' ' ' </proc/"$pid"/cmdline)"
  uid=$(stat -c %u "/proc/$pid")
  if [ "$uid" -ne 0 ]; then pass "runs as the unprivileged user $(stat -c %U "/proc/$pid") (uid $uid)"; else fail "runs as root"; fi
else
  fail "the service did not start"
  systemctl status --no-pager gorvy.service 2>&1 | detail
fi
if status=$(systemctl status gorvy 2>&1); then
  pass "systemctl status gorvy: $(grep -m1 'Active:' <<<"$status" | sed 's/^ *//')"
else
  fail "systemctl status gorvy failed"
  detail <<<"$status"
fi

frame="gorvyMotorControl.outControl = 7B 00 00 00 3F 00 00 80 3E 03 7D (motor frame: A 0.5, B 0.25)"
out=$(zuhost --wait-timeout 30 --reply-timeout 5 \
        -c "write gorvyMotorControl inControlA 0.5; write gorvyMotorControl inControlB 0.25; read gorvyMotorControl outControl" 2>&1)
if grep -qxF "$frame" <<<"$out"; then
  pass "the service's module answered zuhost: $frame"
else
  fail "the service's module did not answer zuhost"
  detail <<<"$out"
fi

# The host as a service.
socket=/run/zuhost/8080.sock
state=$(systemctl is-enabled zuhost.service 2>&1)
if [ "$state" = disabled ]; then pass "zuhost.service installed, not enabled"; else fail "after installation zuhost.service is $state, expected disabled"; fi
systemctl start zuhost 2>/dev/null || fail "systemctl start zuhost"
if wait_for 20 test -S "$socket"; then
  pass "zuhost.service: control socket $socket ($(stat -c '%A %U' "$socket"))"
  [ "$(stat -c %a "$socket")" = 700 ] || [ "$(stat -c %a "$socket")" = 600 ] || fail "$socket is not owner-only"
else
  fail "zuhost.service made no control socket"
  systemctl status --no-pager zuhost.service 2>&1 | detail
fi
# zuhost serve became its helper in the same process: the service's main PID.
zuhost_pid=$(systemctl show -p MainPID --value zuhost.service)
if [ "$(readlink "/proc/$zuhost_pid/exe" 2>/dev/null)" = /usr/libexec/gorvy/zuhost-serve ]; then
  pass "zuhost.service's main process $zuhost_pid is the daemon, /usr/libexec/gorvy/zuhost-serve"
else
  fail "zuhost.service's main process $zuhost_pid runs $(readlink "/proc/$zuhost_pid/exe" 2>&1), not /usr/libexec/gorvy/zuhost-serve"
fi
out=$(zuhost --wait-timeout 30 --reply-timeout 5 \
        -c "write gorvyMotorControl inControlA 0.5; write gorvyMotorControl inControlB 0.25; read gorvyMotorControl outControl" 2>&1)
if grep -qxF "$frame" <<<"$out"; then
  pass "through the daemon of zuhost.service: $frame"
else
  fail "zuhost through the daemon of zuhost.service"
  detail <<<"$out"
  journalctl -u zuhost --no-pager 2>&1 | tail -n 20 | detail
fi
systemctl stop zuhost 2>/dev/null || fail "systemctl stop zuhost"
if [ ! -e "$socket" ]; then pass "systemctl stop zuhost removed $socket"; else fail "$socket is left after systemctl stop zuhost"; fi
started=$(date +%s%N)
if out=$(zuhost --wait-timeout 10 ping 2>&1); then
  pass "after the daemon stopped in order the module was back at a one-shot zuhost in $((($(date +%s%N) - started) / 1000000)) ms"
else
  fail "no module at a one-shot zuhost after the daemon stopped"
  detail <<<"$out"
fi

restarted() { running && [ "$(main_pid)" != "$1" ]; }
before=$(main_pid) restarts=$(systemctl show -p NRestarts --value gorvy.service)
if [ "$before" != 0 ]; then
  kill -SEGV "$before"
  if wait_for 30 restarted "$before"; then
    pass "after a crash of process $before systemd started process $(main_pid) (restarts: $restarts -> $(systemctl show -p NRestarts --value gorvy.service))"
  else
    fail "not restarted after a crash of process $before"
    systemctl status --no-pager gorvy.service 2>&1 | detail
  fi
fi

log=$(journalctl -u gorvy 2>&1)
if grep -q 'zu\.host: connecting to host 127\.0\.0\.1:8080' <<<"$log"; then
  pass "journalctl -u gorvy has the module's log: $(grep -m1 'zu\.host:' <<<"$log")"
else
  fail "journalctl -u gorvy has no line of the module"
  tail -n 20 <<<"$log" | detail
fi

systemctl disable --now gorvy 2>/dev/null || fail "systemctl disable --now gorvy"
state="$(systemctl is-enabled gorvy.service 2>&1), $(systemctl is-active gorvy.service 2>&1)"
if [ "$state" = "disabled, inactive" ]; then pass "systemctl disable --now gorvy: $state"; else fail "after systemctl disable --now: $state"; fi

# Enabled and running again, for the removal.
systemctl enable --now gorvy 2>/dev/null && wait_for 20 running || fail "enabled and started again"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq gorvy >/dev/null 2>&1 || fail "apt-get remove gorvy"
if [ "$(systemctl is-active gorvy.service 2>&1)" != active ] && ! pgrep -x gorvy >/dev/null \
   && [ -z "$(find /etc/systemd/system -name gorvy.service)" ]; then
  pass "removing the package stopped and disabled the service"
else
  fail "after apt-get remove: $(systemctl is-active gorvy.service 2>&1), processes: $(pgrep -x gorvy | tr '\n' ' '), links: $(find /etc/systemd/system -name gorvy.service)"
fi

if [ "$failures" -eq 0 ]; then echo passed >>"$result"; else echo failed >>"$result"; fi
