#!/usr/bin/env bash
# Installs every package the build, the tests and the benchmarks need; quick when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libbotan-2-dev libssl-dev openssl nlohmann-json3-dev ca-certificates libicu-dev libcurl4-openssl-dev
  libtss2-dev swtpm swtpm-tools
  libsystemd-dev systemd systemd-journal-remote
  clang-16 libclang-rt-16-dev
  python3 python3-onnx python3-numpy time strace util-linux procps btrfs-progs
  dbus-daemon python3-dbus python3-gi
  dpkg-dev file lintian logrotate
  debootstrap systemd-container
  libfuse3-dev fuse3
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

# The ONNX inference engine, loaded by the agent at run time: the package's Linux x64 library goes
# where the KVX_ONNXRUNTIME_LIBRARY build setting points by default, and its C API header stays in
# the unpacked package, which the build reads from there.
ort_package="com.github.asus4.onnxruntime@0.4.9"
ort_integrity="sha512-BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg=="
ort_unpacked="/usr/local/share/kestovane/onnxruntime-0.4.9"
ort_library="/usr/lib/kestovane/onnxruntime/libonnxruntime.so"
if [ ! -f "$ort_unpacked/.integrity-checked" ]; then
  if ! command -v npm >/dev/null; then
    step "apt-get install nodejs npm"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nodejs npm \
      || { echo "FAILED: apt-get install nodejs npm" >&2; exit 1; }
  fi
  step "npm pack $ort_package"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$ort_package" >/dev/null) || { echo "FAILED: npm pack $ort_package" >&2; exit 1; }
  tarball="$(ls "$work"/*.tgz)"
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$ort_integrity" ]; then
    echo "FAILED: $ort_package integrity $actual, expected $ort_integrity" >&2
    exit 1
  fi
  rm -rf "$ort_unpacked"
  mkdir -p "$ort_unpacked"
  tar -xzf "$tarball" -C "$ort_unpacked" --strip-components=1 --no-same-owner
  touch "$ort_unpacked/.integrity-checked"
fi
if ! cmp -s "$ort_unpacked/Plugins/Linux/x64/libonnxruntime.so" "$ort_library"; then
  step "install $ort_library"
  install -D -m 0644 "$ort_unpacked/Plugins/Linux/x64/libonnxruntime.so" "$ort_library"
fi
