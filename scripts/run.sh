#!/usr/bin/env bash
# Builds the launcher and starts it.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$root/scripts/install-deps.sh"
# The program and the signer (see the README's first run); the tests are
# scripts/test.sh's to build.
configure "$root/build/release" "${release_build[@]}"
ninja -C "$root/build/release" -j "$jobs" morvane-zorurud zorurud-signer
exe="$root/build/release/src/mainapp/morvane-zorurud"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found; running the window on a virtual X server." >&2
  # Without a session bus there is nowhere to save settings or to find the
  # accessibility bus: settings stay in memory, and GTK does not look for
  # that bus (each failed attempt would be a warning on the terminal).
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
  fi
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$exe" "$@"
fi
exec "$exe" "$@"
