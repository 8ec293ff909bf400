#!/usr/bin/env bash
# Builds the launcher and starts it.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$root/scripts/install-deps.sh"
# The program and the signer (see the README's first run); the tests are
# scripts/test.sh's to build.
configure "$root/build/release" "${release_build[@]}"
ninja -C "$root/build/release" -j "$jobs" morvane-zorurud zorurud-signer
exe="$root/build/release/src/main/morvane-zorurud"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found; running the window on a virtual X server." >&2
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$exe" "$@"
fi
exec "$exe" "$@"
