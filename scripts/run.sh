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
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe" "$@"
fi

echo "No display found; running the window on a virtual X server." >&2
# Without a session bus there is nowhere to save settings or to find the
# accessibility bus: settings stay in memory, and GTK does not look for
# that bus (each failed attempt would be a warning on the terminal).
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
fi
# The X server runs in a session of its own, away from this terminal: Ctrl+C
# reaches only the program, which then shuts down as on any signal, with its
# display still there. The server goes once the program has ended.
xdir="$(mktemp -d)"
xvfb_pid=""
stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$xdir"
}
trap stop_xvfb EXIT
# Only clients given the cookie may draw on the display. The server takes
# every cookie in its file, whichever display an entry names.
cookie="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
: >"$xdir/server"
: >"$xdir/Xauthority"
xauth -q -f "$xdir/server" add :0 . "$cookie"
mkfifo "$xdir/ready"
# Xvfb picks a free display and writes its number once it takes connections.
setsid Xvfb -displayfd 3 -auth "$xdir/server" -nolisten tcp -screen 0 1280x800x24 \
  3>"$xdir/ready" 2>"$xdir/xvfb.log" </dev/null &
xvfb_pid=$!
display=""
read -r display <"$xdir/ready" || true
if [ -z "$display" ]; then
  echo "The virtual X server did not start:" >&2
  cat "$xdir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display" XAUTHORITY="$xdir/Xauthority"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
status=0
"$exe" "$@" || status=$?
exit "$status"
