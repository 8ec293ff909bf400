#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: packages already present are left alone, and nothing is
# downloaded outside Debian's archive and the npm registry.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config openssl ca-certificates
  libboost-dev libboost-system-dev libssl-dev libcurl4-openssl-dev
  libsqlite3-dev sqlite3 libmsgpack-cxx-dev nlohmann-json3-dev libfmt-dev libpsl-dev
  libzip-dev zlib1g-dev libre2-dev libicu-dev libssh-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev llvm-16
  xvfb xauth openssh-server iproute2
  python3-pytest python3-msgpack python3-websockets python3-cryptography
  chromium imagemagick
  curl
)

# Reference tools that only the benches use: with --bench they join the list
# (scripts/bench.sh passes it).
bench_packages=(stunnel4 wrk nginx-light x11-utils xdotool)
if [ "${1:-}" = "--bench" ]; then
  packages+=("${bench_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
