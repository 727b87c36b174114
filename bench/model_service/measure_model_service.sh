#!/usr/bin/env bash
# measure_model_service.sh BUILD_DIR [samples] [sample_ms]: the service's processor use and peak
# resident memory without a model and with the test MLP attached, each in a private mount
# namespace whose platform folder is a tmpfs (the machine secret made for the model stays there).
set -euo pipefail
build=$(realpath "$1")
samples=${2:-40}
sample_ms=${3:-100}
here=$(dirname "$(realpath "$0")")
for mode in without with; do
  echo "== $mode model" >&2
  unshare --mount bash -euo pipefail -c '
    mount --make-rprivate /
    mount -t tmpfs tmpfs /var/lib/kestovane-platform
    data=$(mktemp -d)
    trap "rm -rf $data" EXIT
    if [ "$1" = with ]; then
      "$2/bench/model_service/bench_install_model" "$data/Kestovane" "$2/tests/inference/models/good.onnx"
    fi
    /usr/bin/python3 "$3/../service/measure_service.py" "$2/src/main/kvx-agent" "$4" "$5" "$data" | grep -E "^(samples|processor|peak)"
    if [ "$1" = with ]; then
      echo "model runs: $(grep -c "\"neural\":{\"kind\"" "$data/Kestovane/logs/observe.jsonl" || true)"
    fi
  ' _ "$mode" "$build" "$here" "$samples" "$sample_ms"
done
