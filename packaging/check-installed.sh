#!/usr/bin/env bash
# Checks the installed package gorvy on the machine (or in the tree) it runs
# in; scripts/package-check runs it on this machine and in a fresh Debian
# tree. Standalone: it needs bash, coreutils, grep, sed, dpkg and ldd only.
#   check-installed.sh VERSION
#  - the package is installed at VERSION, its programs and libraries resolve
#    every library they need, libzuTools from the package;
#  - /usr/bin/zuhost loads neither libmicrohttpd, libmosquitto, Qt WebSockets
#    nor Qt Widgets; its helpers are in /usr/libexec/gorvy/;
#  - zuhost --version reports VERSION; the manual pages zuhost(1),
#    gorvy(1), gorvy-lds-viewer(1) and gorvy-lds-sim(1), the bash completion,
#    the broker's example configuration (with set_tcp_nodelay) and ACL
#    and zuhost.service are in place, and man shows the pages where man is
#    installed;
#  - gorvy, started the way the systemd unit starts it (its ExecStart and its
#    Environment, without systemd's sandbox), connects to zuhost, answers a
#    motor command exchange and is still running afterwards.
# zuhost listens on the module's fixed port 127.0.0.1:8080; the caller gives
# this script a network namespace of its own where it can.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 VERSION" >&2; exit 2; }
version=$1
unit=/usr/lib/systemd/system/gorvy.service
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
work=$(mktemp -d)
gorvy_pid=
cleanup() {
  if [ -n "$gorvy_pid" ]; then kill "$gorvy_pid" 2>/dev/null || true; wait "$gorvy_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

installed=$(dpkg-query -W -f='${Status} ${Version}' gorvy 2>/dev/null || true)
if [ "$installed" != "install ok installed $version" ]; then
  echo "FAIL: package gorvy $version is not installed (dpkg: ${installed:-none})" >&2
  exit 1
fi

# Every ELF file of the package: no library missing, libzuTools the package's.
while IFS= read -r path; do
  [ -f "$path" ] && [ ! -L "$path" ] || continue
  case "$path" in /usr/bin/*|/usr/libexec/gorvy/*|*.so|*.so.*) ;; *) continue ;; esac
  deps=$(env -u LD_LIBRARY_PATH ldd "$path" 2>&1) || { fail "ldd $path: $deps"; continue; }
  if grep -q 'not found' <<<"$deps"; then
    fail "$path: $(grep 'not found' <<<"$deps" | tr -s ' \t\n' ' ')"
  fi
  zutools=$(sed -n 's/^[[:space:]]*libzuTools\.so\.1 => \(\/[^ ]*\) .*/\1/p' <<<"$deps")
  if [ -n "$zutools" ] && ! dpkg -S "$(realpath "$zutools")" 2>/dev/null | grep -q '^gorvy:'; then
    fail "$path loads $zutools, which is not the package's libzuTools"
  fi
done < <(dpkg -L gorvy)

# A one-shot zuhost loads none of what its helper programs need.
heavy=$(env -u LD_LIBRARY_PATH ldd /usr/bin/zuhost | grep -oE 'lib(microhttpd|mosquitto|Qt5WebSockets|Qt5Widgets)\.so[^ ]*' | tr '\n' ' ' || true)
[ -z "$heavy" ] || fail "/usr/bin/zuhost loads $heavy"
for helper in zuhost-serve zuhost-dashboard zuhost-mqtt; do
  [ -x "/usr/libexec/gorvy/$helper" ] || fail "no /usr/libexec/gorvy/$helper"
done

out=$(zuhost --version 2>&1) || fail "zuhost --version failed: $out"
[ "$out" = "zuhost $version" ] || fail "zuhost --version printed \"$out\", expected \"zuhost $version\""

for page in zuhost gorvy gorvy-lds-viewer gorvy-lds-sim; do
  file=/usr/share/man/man1/$page.1.gz
  if [ ! -f "$file" ]; then
    fail "no manual page $file"
  elif command -v man >/dev/null 2>&1 && ! man "$page" 2>/dev/null | grep -q "^NAME"; then
    fail "man $page shows no page"
  fi
done
[ -f /usr/share/bash-completion/completions/zuhost ] || fail "no bash completion for zuhost"
# The broker's example configuration of docs/mqtt.md, with TCP_NODELAY (a
# broker without it holds every reply back for about 40 ms), and its ACL.
examples=/usr/share/doc/gorvy/examples/mosquitto
if [ ! -f "$examples/zu.conf" ]; then
  fail "no $examples/zu.conf"
elif ! grep -qx 'set_tcp_nodelay true' "$examples/zu.conf"; then
  fail "$examples/zu.conf lacks set_tcp_nodelay true"
fi
[ -f "$examples/zu.acl" ] || fail "no $examples/zu.acl"
# A site broker's bridge to the central one, and its lines of the central ACL.
[ -f "$examples/zu-site-bridge.conf" ] || fail "no $examples/zu-site-bridge.conf"
[ -f "$examples/zu-sites.acl" ] || fail "no $examples/zu-sites.acl"
zuhost_unit=/usr/lib/systemd/system/zuhost.service
if [ ! -f "$zuhost_unit" ]; then
  fail "no $zuhost_unit"
elif [ "$(sed -n 's/^ExecStart=//p' "$zuhost_unit")" != "/usr/bin/zuhost serve --config /etc/zuhost/zuhost.conf" ]; then
  fail "$zuhost_unit does not run /usr/bin/zuhost serve --config /etc/zuhost/zuhost.conf"
fi
# The daemon's settings: a conffile, MQTT off (no setting uncommented).
if [ ! -f /etc/zuhost/zuhost.conf ]; then
  fail "no /etc/zuhost/zuhost.conf"
elif grep -qv '^[[:space:]]*\(#.*\)\?$' /etc/zuhost/zuhost.conf; then
  fail "/etc/zuhost/zuhost.conf sets something; it is to be all comments"
elif ! dpkg-query -W -f='${Conffiles}' gorvy 2>/dev/null | grep -q '/etc/zuhost/zuhost.conf'; then
  fail "/etc/zuhost/zuhost.conf is no conffile of the package"
fi

# The unit's command line and environment. %t and %C (runtime and cache
# folders) become private folders of this check.
[ -f "$unit" ] || { fail "no $unit"; exit 1; }
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ -x "${exec_start%% *}" ] || fail "the unit's ExecStart=$exec_start is not an installed program"
mkdir -m 0700 "$work/runtime" "$work/cache"
unit_env=()
while IFS= read -r assignment; do
  assignment=${assignment//%t/$work/runtime}
  assignment=${assignment//%C/$work/cache}
  unit_env+=("$assignment")
done < <(sed -n 's/^Environment=//p' "$unit")
printf '%s\n' "${unit_env[@]}" | grep -qx 'QT_QPA_PLATFORM=offscreen' \
  || fail "the unit does not run the module on Qt's offscreen platform"

# No display for the module: only what the unit gives it.
frame="gorvyMotorControl.outControl = 7B 00 00 00 3F 00 00 80 3E 03 7D (motor frame: A 0.5, B 0.25)"
zuhost --standalone --wait-timeout 20 --reply-timeout 5 \
  -c "write gorvyMotorControl inControlA 0.5; write gorvyMotorControl inControlB 0.25; read gorvyMotorControl outControl; ping" \
  >"$work/zuhost.out" 2>&1 &
zuhost_pid=$!
# shellcheck disable=SC2086 # ExecStart is a command line: split it as systemd does (no quoting in it)
env -u DISPLAY -u WAYLAND_DISPLAY "${unit_env[@]}" $exec_start >"$work/gorvy.log" 2>&1 &
gorvy_pid=$!
status=0
wait "$zuhost_pid" || status=$?
if [ "$status" -ne 0 ] || ! grep -qxF "$frame" "$work/zuhost.out"; then
  fail "zuhost and the unit's gorvy: the exchange failed (zuhost exit $status)"
  sed 's/^/  zuhost: /' "$work/zuhost.out" >&2
  sed 's/^/  gorvy: /' "$work/gorvy.log" >&2
elif ! kill -0 "$gorvy_pid" 2>/dev/null; then
  fail "gorvy ended after the exchange"
  sed 's/^/  gorvy: /' "$work/gorvy.log" >&2
else
  echo "gorvy $exec_start (${unit_env[*]}) answered zuhost and keeps running:"
  sed -n '/^wrote\|^gorvyMotorControl\|^pong/s/^/  /p' "$work/zuhost.out"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of the installed package failed" >&2
  exit 1
fi
echo "installed package gorvy $version: libraries resolve, zuhost $version, gorvy runs as its unit says"
