#!/usr/bin/env bash
# Installs the build into a temporary prefix with `cmake --install` and checks
# that the installed tree works on its own, from there:
#  - every file a user or the package needs is where the install rules say,
#    the library with its two links;
#  - the programs and the plugin find libzuTools in the prefix through their
#    run path ($ORIGIN-relative), not in the build tree and not through
#    LD_LIBRARY_PATH, and every other library they need resolves;
#  - zuhost loads neither libzuTools nor Qt Widgets, Qt Gui or the GL, X11
#    and xcb libraries behind them (it links the host's part, zucommon, in),
#    nor the HTTP server, the MQTT client or Qt WebSockets, which only its
#    helper programs in LIBEXECDIR/gorvy/ load (serve, dashboard, --mqtt);
#  - the installed zuhost finds its installed helpers and runs them;
#  - the installed zuhost reports the project's version, and the installed
#    gorvy (offscreen) connects to the installed zuhost, answers a motor
#    command exchange and is still running afterwards.
#
# check_install.sh BUILD_DIR WORK_DIR VERSION BINDIR LIBDIR PLUGINDIR DOCDIR DATADIR HELPERDIR
# (the folders relative to the prefix, as GNUInstallDirs set them; HELPERDIR
# zuhost's helper programs' folder, GORVY_INSTALL_HELPERDIR)
# Needs bash, coreutils, binutils (readelf) and ldd. The exchange uses the
# module's fixed port 127.0.0.1:8080: CTest runs this script through
# scripts/netns-run, in a network namespace of its own.
set -euo pipefail

[ $# -eq 9 ] || { echo "usage: $0 BUILD_DIR WORK_DIR VERSION BINDIR LIBDIR PLUGINDIR DOCDIR DATADIR HELPERDIR" >&2; exit 2; }
build_dir=$1 work_dir=$2 version=$3 bindir=$4 libdir=$5 plugindir=$6 docdir=$7 datadir=$8 helperdir=$9

prefix="$work_dir/prefix"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$prefix"
mkdir -p "$work_dir"
if ! cmake --install "$build_dir" --prefix "$prefix" >"$work_dir/install.log" 2>&1; then
  cat "$work_dir/install.log" >&2
  echo "FAIL: cmake --install failed" >&2
  exit 1
fi
# Nothing below may find the build tree's libraries by way of the environment.
unset LD_LIBRARY_PATH
# Resolved paths below are compared with the prefix's real path.
prefix=$(realpath "$prefix")

# What the install must hold: type (x executable, f file, l:TARGET link) and path.
expected=(
  "x $bindir/gorvy"
  "x $bindir/zuhost"
  "x $bindir/gorvy-lds-viewer"
  "x $bindir/gorvy-lds-sim"
  "x $helperdir/zuhost-serve"
  "x $helperdir/zuhost-dashboard"
  "x $helperdir/zuhost-mqtt"
  "f $libdir/libzuTools.so.1.0.0"
  "l:libzuTools.so.1.0.0 $libdir/libzuTools.so.1"
  "l:libzuTools.so.1 $libdir/libzuTools.so"
  "f $plugindir/libgorvyplugin.so"
  "f lib/systemd/system/gorvy.service"
  "f lib/systemd/system/zuhost.service"
  "f etc/zuhost/zuhost.conf"
  "f $datadir/man/man1/zuhost.1.gz"
  "f $datadir/man/man1/gorvy.1.gz"
  "f $datadir/man/man1/gorvy-lds-viewer.1.gz"
  "f $datadir/man/man1/gorvy-lds-sim.1.gz"
  "f $datadir/bash-completion/completions/zuhost"
  "f $datadir/applications/gorvy.desktop"
  "f $datadir/icons/hicolor/scalable/apps/gorvy.svg"
  "f $docdir/README.md"
  "f $docdir/docs/host-protocol.md"
  "f $docdir/docs/lds.md"
  "f $docdir/docs/lds-viewer.png"
  "f $docdir/examples/mosquitto/zu.conf"
  "f $docdir/examples/mosquitto/zu.acl"
  "f $docdir/examples/mosquitto/zu-site-bridge.conf"
  "f $docdir/examples/mosquitto/zu-sites.acl"
)
for entry in "${expected[@]}"; do
  kind=${entry%% *} path="$prefix/${entry#* }"
  case "$kind" in
    x) [ -f "$path" ] && [ -x "$path" ] || fail "no executable $path" ;;
    f) [ -f "$path" ] && [ ! -L "$path" ] || fail "no file $path" ;;
    l:*)
      if [ ! -L "$path" ]; then
        fail "no link $path"
      elif [ "$(readlink "$path")" != "${kind#l:}" ]; then
        fail "$path points to $(readlink "$path"), expected ${kind#l:}"
      fi ;;
  esac
done

# The ELF files: their run path is relative to themselves, and every library
# they need resolves, libzuTools to the prefix's copy.
elf_files=("$prefix/$bindir/gorvy" "$prefix/$bindir/zuhost" "$prefix/$bindir/gorvy-lds-viewer"
           "$prefix/$bindir/gorvy-lds-sim" "$prefix/$plugindir/libgorvyplugin.so"
           "$prefix/$helperdir/zuhost-serve" "$prefix/$helperdir/zuhost-dashboard"
           "$prefix/$helperdir/zuhost-mqtt")
for elf in "${elf_files[@]}"; do
  [ -f "$elf" ] || continue
  runpath=$(readelf -d "$elf" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  if [ -z "$runpath" ]; then
    fail "$elf has no RUNPATH"
  else
    IFS=: read -r -a entries <<<"$runpath"
    for dir in "${entries[@]}"; do
      case "$dir" in
        '$ORIGIN'|'$ORIGIN/'*) ;;
        *) fail "$elf: run path entry $dir is not relative to \$ORIGIN" ;;
      esac
    done
  fi
  deps=$(ldd "$elf")
  if grep -q 'not found' <<<"$deps"; then
    fail "$elf: libraries not found: $(grep 'not found' <<<"$deps" | tr -s ' \t\n' ' ')"
  fi
  zutools=$(sed -n 's/^[[:space:]]*libzuTools\.so\.1 => \(\/[^ ]*\) .*/\1/p' <<<"$deps")
  if [ "$(basename "$elf")" = zuhost ]; then
    # A one-shot zuhost spends most of its time loading libraries: the
    # windowing ones are for the module window and the console only, the
    # HTTP server, the MQTT client and Qt WebSockets for its helpers.
    windowing=$(grep -oE '^[[:space:]]*lib(zuTools|Qt5Widgets|Qt5Gui|GL|GLX|X11|xcb|microhttpd|mosquitto|Qt5WebSockets)\.so[^ ]*' <<<"$deps" \
                | tr -s ' \t\n' ' ' || true)
    [ -z "$windowing" ] || fail "$elf loads$windowing"
  # Neither do its helpers need the framework library.
  elif [[ "$(basename "$elf")" == zuhost-* ]]; then
    [ -z "$zutools" ] || fail "$elf loads libzuTools"
  # gorvy-lds-sim does not use the framework library.
  elif [ -n "$zutools" ]; then
    case "$(realpath "$zutools")" in
      "$prefix/$libdir/"*) ;;
      *) fail "$elf loads libzuTools from $zutools, not from the prefix" ;;
    esac
  elif [ "$(basename "$elf")" != gorvy-lds-sim ] && ! grep -q libzuTools <<<"$deps"; then
    fail "$elf does not link libzuTools.so.1"
  fi
done

zuhost="$prefix/$bindir/zuhost"
gorvy="$prefix/$bindir/gorvy"

# The manual pages are roff that man reads (where man is installed).
for page in zuhost gorvy gorvy-lds-viewer gorvy-lds-sim; do
  file="$prefix/$datadir/man/man1/$page.1.gz"
  [ -f "$file" ] || continue
  if ! gzip -dc "$file" | grep -q '^\.TH "'"$page"'" "1"'; then
    fail "$file is no manual page of $page(1)"
  elif command -v man >/dev/null 2>&1 && ! man -l "$file" 2>/dev/null | grep -q "^NAME"; then
    fail "man -l $file shows no page"
  fi
done

# The installed zuhost hands --mqtt to its installed helper, which reports
# the broker it cannot reach (exit 7); a helper not found is exit 2.
status=0
out=$("$zuhost" --mqtt mqtt://127.0.0.1:1 --wait-timeout 10 robots 2>&1) || status=$?
if [ "$status" -ne 7 ] || ! grep -q '^zuhost: broker mqtt://127.0.0.1:1' <<<"$out"; then
  fail "installed zuhost --mqtt ... robots: exit $status, \"$out\" (expected 7 from its helper)"
fi

# The installed daemon (zuhost-serve, through zuhost) serves the installed
# dashboard page, found from the helpers' folder.
serve_log="$work_dir/serve.log"
XDG_RUNTIME_DIR="$work_dir" "$zuhost" serve --port 0 --control "$work_dir/serve.sock" --http 0 \
  >"$serve_log" 2>&1 &
serve_pid=$!
for _ in $(seq 200); do # up to 20 s for its first lines
  grep -q 'zuhost serve: dashboard ' "$serve_log" && break
  kill -0 "$serve_pid" 2>/dev/null || break
  sleep 0.1
done
kill "$serve_pid" 2>/dev/null || true
wait "$serve_pid" 2>/dev/null || true
page=$(realpath "$prefix/$datadir/zuhost/dashboard")
grep -q "serving $page " "$serve_log" \
  || fail "the installed zuhost serve --http does not serve $page: $(tr '\n' ' ' <"$serve_log")"

if ! out=$("$zuhost" --version 2>&1); then
  fail "installed zuhost --version failed: $out"
elif [ "$out" != "zuhost $version" ]; then
  fail "installed zuhost --version printed \"$out\", expected \"zuhost $version\""
fi

# The installed module against the installed host, on the module's fixed
# port. zuhost waits (bounded) for the module's connection.
gorvy_pid=
trap 'if [ -n "$gorvy_pid" ]; then kill "$gorvy_pid" 2>/dev/null || true; wait "$gorvy_pid" 2>/dev/null || true; fi' EXIT
exchange() {
  local status=0 zuhost_pid
  QT_QPA_PLATFORM=offscreen "$zuhost" --standalone --wait-timeout 20 --reply-timeout 5 \
    -c "write gorvyMotorControl inControlA 0.5; write gorvyMotorControl inControlB 0.25; read gorvyMotorControl outControl; ping" \
    >"$work_dir/zuhost.out" 2>&1 &
  zuhost_pid=$!
  QT_QPA_PLATFORM=offscreen "$gorvy" >"$work_dir/gorvy.log" 2>&1 &
  gorvy_pid=$!
  wait "$zuhost_pid" || status=$?
  local frame="gorvyMotorControl.outControl = 7B 00 00 00 3F 00 00 80 3E 03 7D (motor frame: A 0.5, B 0.25)"
  if [ "$status" -ne 0 ] || ! grep -qxF "$frame" "$work_dir/zuhost.out"; then
    echo "FAIL: the exchange failed (zuhost exit $status)" >&2
  elif ! kill -0 "$gorvy_pid" 2>/dev/null; then
    echo "FAIL: gorvy ended after the exchange" >&2
  else
    return 0
  fi
  sed 's/^/  zuhost: /' "$work_dir/zuhost.out" >&2
  sed 's/^/  gorvy: /' "$work_dir/gorvy.log" >&2
  return 1
}
where="the machine's shared loopback"
[ "${GORVY_NETNS:-}" = 1 ] && where="a network namespace of its own"
exchange || fail "installed zuhost and gorvy ($where)"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of the installed tree in $prefix failed" >&2
  exit 1
fi
echo "installed tree in $prefix: ${#expected[@]} files in place, run paths relative, programs run from there"
