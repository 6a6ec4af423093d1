#!/usr/bin/env bash
# Every script's --help exits 0 and prints its leading comment block, without
# the comment marks and without any of the script's code.
#   check_script_help.sh SOURCE_DIR
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 2; }
root=$1
scripts=(scripts/test scripts/run scripts/package scripts/package-check scripts/check-readme
         scripts/load-run scripts/fault-host-restart scripts/fault-serial-peer scripts/fleet-sim scripts/netns-run
         bench/run bench/mqtt-ping.sh bench/host-side.sh bench/control-batch.sh bench/mqtt-batch.sh fuzz/run)
passed=0 failed=0
for script in "${scripts[@]}"; do
  # What --help must print: the comments after the #! line, up to the first other line.
  expected=$(awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$root/$script")
  status=0
  out=$(bash "$root/$script" --help 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL: $script --help exited $status" >&2; failed=$((failed + 1))
  elif [ -z "$out" ] || [ "$out" != "$expected" ]; then
    echo "FAIL: $script --help printed something else than its leading comment block:" >&2
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$out") | sed 's/^/  /' >&2 || true
    failed=$((failed + 1))
  elif grep -qE '^(set |source |[a-z_]+=)' <<<"$out"; then
    echo "FAIL: $script --help prints code" >&2; failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "script help: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
