#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need; quick when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libbotan-2-dev libssl-dev openssl nlohmann-json3-dev ca-certificates libcurl4-openssl-dev
  libtss2-dev swtpm swtpm-tools
  libsystemd-dev systemd systemd-journal-remote
  clang-16 libclang-rt-16-dev
  python3 time strace util-linux procps
  dbus-daemon python3-dbus python3-gi
)

step() { echo "==> $*" >&2; }

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "installed" ]; then missing+=("$p"); fi
done

if [ ${#missing[@]} -gt 0 ]; then
  step "apt-get update"
  apt-get update || { echo "FAILED: apt-get update" >&2; exit 1; }
  step "apt-get install ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" \
    || { echo "FAILED: apt-get install ${missing[*]}" >&2; exit 1; }
fi
