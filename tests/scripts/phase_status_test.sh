#!/usr/bin/env bash
# scripts/phase.sh (given as $1) passes the command's exit status through: to a caller that tests
# it, and under `set -e`, where a failing step ends the script with that status. Each phase is
# reported on standard error.
set -euo pipefail
phase_script=$1
source "$phase_script"
err=$(mktemp)
trap 'rm -f "$err"' EXIT

for expected in 0 1 7; do
  status=0
  phase step bash -c "exit $expected" 2>"$err" || status=$?
  if [ "$status" != "$expected" ]; then
    echo "FAILED: phase gave $status for a command that exited $expected" >&2
    exit 1
  fi
  if ! grep -Eq '^phase step +wall +[0-9.]+ s +cpu +[0-9.]+ s$' "$err"; then
    echo "FAILED: no phase line for exit $expected: $(cat "$err")" >&2
    exit 1
  fi
done

status=0
bash -c 'set -euo pipefail; source "$1"; phase step bash -c "exit 5"; exit 0' _ "$phase_script" 2>/dev/null || status=$?
if [ "$status" != 5 ]; then
  echo "FAILED: a failing phase under set -e ended the script with $status, not 5" >&2
  exit 1
fi
