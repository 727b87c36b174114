#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the project in DIR, through ccache.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh
dir=$1; shift
echo "==> configure $dir" >&2
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$ccache_launcher" "$@" >/dev/null \
  || { echo "FAILED: configure $dir" >&2; exit 1; }
echo "==> build $dir" >&2
cmake --build "$dir" -j "$(nproc)" || { echo "FAILED: build $dir" >&2; exit 1; }
