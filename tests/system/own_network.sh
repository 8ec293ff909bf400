#!/usr/bin/env bash
# Runs a test that starts the launcher on its fixed ports (8080 to 8090)
# apart from any other launcher on the machine:
#   own_network.sh COMMAND [ARGS...]
# Where the machine allows it (as root) the test gets a network namespace of
# its own with only a loopback device, so that nothing else (a launcher
# started by scripts/run.sh, another test run) can hold the ports or answer
# on them, and the test reaches nothing but loopback. Elsewhere it runs once
# the ports are free, and fails when something keeps listening on them,
# naming it. Either way it gets a runtime folder of its own, where the
# launcher keeps its one-copy lock: a test's launcher never hands over to
# the user's.
set -euo pipefail
first=8080 last=8090

# Listeners on the ports, as ss prints them.
listeners() {
  ss -Hltnp 2>/dev/null | awk -v first="$first" -v last="$last" \
    '{ n = split($4, a, ":"); if (a[n] >= first && a[n] <= last) print }'
}

ports_free() {
  # A launcher just stopped by an earlier test may listen a moment longer.
  for _ in $(seq 60); do
    [ -z "$(listeners)" ] && return 0
    sleep 0.25
  done
  {
    echo "The launcher's ports $first to $last are in use, and this test needs them:"
    listeners | while read -r line; do
      echo "  $line"
      pids=$(grep -o 'pid=[0-9]*' <<<"$line" | cut -d= -f2 | sort -u)
      [ -n "$pids" ] || echo "    (a process of another user)"
      for pid in $pids; do
        echo "    pid $pid: $(ps -o args= -p "$pid" 2>/dev/null || echo '(gone)')"
      done
    done
    echo "Close that program (for example a launcher started by scripts/run.sh), or run the tests"
    echo "as root, where each such test gets a network namespace of its own."
  } >&2
  return 1
}

if [ "${1:-}" = --inside ]; then
  shift
  ip link set lo up
elif [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- /bin/bash "${BASH_SOURCE[0]}" --inside "$@"
else
  ports_free || exit 1
fi

runtime="$(mktemp -d)"
trap 'rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR="$runtime" "$@"
