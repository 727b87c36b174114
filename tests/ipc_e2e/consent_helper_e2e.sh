#!/usr/bin/env bash
# consent_helper_e2e.sh HELPER HARNESS: the consent helper against the agent's pipe server, in a
# private mount namespace with empty /run and /var/lib so the real paths can be used.
set -euo pipefail
if [[ ${1:-} != --inside ]]; then
  [[ $(id -u) == 0 ]] || { echo "SKIP: needs root for a mount namespace"; exit 77; }
  exec unshare --mount --propagation private "$0" --inside "$@"
fi
helper=$2 harness=$3
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mkdir -m 0755 /run/kestovane
work=$(mktemp -d)
trap 'kill "$harness_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
harness_pid=0

fail() { echo "FAIL: $*" >&2; exit 1; }

# No agent: about 5 s of retries, then "no answer".
start=$(date +%s%N)
set +e
"$helper" allow 2.1 >"$work/out" 2>"$work/err"; code=$?
set -e
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
[[ $code == 4 ]] || fail "no agent: exit $code"
[[ $(cat "$work/err") == "service unavailable: no answer" ]] || fail "no agent: $(cat "$work/err")"
(( elapsed_ms >= 4900 && elapsed_ms < 8000 )) || fail "no agent: took $elapsed_ms ms"

"$harness" "$work/root" >"$work/decisions" 2>"$work/harness.err" &
harness_pid=$!
for _ in $(seq 200); do grep -q listening "$work/decisions" 2>/dev/null && break; sleep 0.05; done
grep -q listening "$work/decisions" || fail "harness did not start: $(cat "$work/harness.err")"

# Root counts as elevated.
out=$("$helper" allow 2.1) || fail "root grant: exit $?"
[[ $out == granted ]] || fail "root grant printed $out"
for _ in $(seq 100); do [[ -f "$work/root/consent.json" ]] && break; sleep 0.05; done
grep -q '"revision":1,' "$work/root/consent.json" || fail "consent.json: $(cat "$work/root/consent.json")"
grep -q '"granted":true' "$work/root/consent.json" || fail "consent.json not granted"
floor=/var/lib/kestovane-platform/registry/HKLM/SOFTWARE/Kestovane/Consent/telemetry.qword
[[ $(stat -c %s "$floor") == 8 ]] || fail "floor file"

# Another user may connect but not grant.
set +e
setpriv --reuid=65534 --regid=65534 --clear-groups "$helper" allow 2.1 >"$work/out" 2>"$work/err"; code=$?
set -e
[[ $code == 3 ]] || fail "unprivileged: exit $code ($(cat "$work/err"))"
[[ $(cat "$work/err") == "forbidden: run elevated" ]] || fail "unprivileged: $(cat "$work/err")"

# "sharing" is two requests: telemetry, then collective learning.
out=$("$helper" allow 3.0 sharing) || fail "sharing: exit $?"
[[ $out == granted ]] || fail "sharing printed $out"
for _ in $(seq 100); do (( $(grep -c '^decision .* 3.0$' "$work/decisions") == 2 )) && break; sleep 0.05; done
[[ $(grep '^decision .* 3.0$' "$work/decisions") == $'decision telemetry granted 3.0\ndecision collective_learning granted 3.0' ]] \
  || fail "sharing decisions: $(cat "$work/decisions")"
grep -q '"revision":2,' "$work/root/consent.json" || fail "second telemetry grant not stored"
[[ -f "$work/root/collective.json" ]] || fail "collective.json missing"
echo "consent helper end to end: ok"
