#!/usr/bin/env bash
# Memory given back after large work: the launcher's private dirty memory
# (Private_Dirty of /proc/PID/smaps_rollup) while idle, before and after a
# bundle import through the local API (150 MB unless MEMORY_BENCH_MB says
# otherwise), and vault-transfer's before and after an upload and a download
# of 256 MiB in 16 MiB chunks, window 4, against the native vault sink.
#   bench/memory_after_work.sh [build dir]
# The launcher takes the fixed ports 8080-8090: the bench waits up to five
# minutes for them to be free. The build dir (default build/bench, Release) gets the programs
# it needs built when they are missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/bench}"
mb="${MEMORY_BENCH_MB:-150}"
goal_mib=50

launcher="$build/src/mainapp/morvane-zorurud" signer="$build/tools/zorurud-signer"
needed=(morvane-zorurud zorurud-signer vault-transfer fake-vault-sink)
for program in "$launcher" "$signer" "$build/bin/vault-transfer" "$build/bin/fake-vault-sink"; do
  if [[ ! -x "$program" ]]; then
    source "$root/scripts/env.sh"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORURUD_WEB=OFF -DZORURUD_TESTS=ON >/dev/null
    ninja -C "$build" -j "${JOBS:-4}" "${needed[@]}" >/dev/null
    break
  fi
done
root_key="$build/root-cert/dev-root.key"
[[ -r "$root_key" ]] || { echo "memory bench: no signing key at $root_key" >&2; exit 1; }

tmp="$(mktemp -d /tmp/memory-bench-XXXXXX)"
launcher_pid="" sink_pid=""
cleanup() {
  [[ -n "$launcher_pid" ]] && kill -KILL -- "-$launcher_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

private_dirty_kib() { awk '/^Private_Dirty:/ { print $2 }' "/proc/$1/smaps_rollup"; }
# Waits until the figure holds still for two seconds (at most a minute), then prints it.
idle_kib() {
  local last now
  last="$(private_dirty_kib "$1")"
  for _ in $(seq 60); do
    sleep 1
    now="$(private_dirty_kib "$1")"
    if (( now - last < 512 && last - now < 512 )); then
      sleep 1
      last="$now" now="$(private_dirty_kib "$1")"
      (( now - last < 512 && last - now < 512 )) && break
    fi
    last="$now"
  done
  echo "$now"
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
row() {  # <work> <idle kib> <after kib>
  local growth=$(( $3 - $2 ))
  local met; met="$(awk -v g="$growth" -v goal="$goal_mib" 'BEGIN { print (g / 1024 <= goal ? "yes" : "NO") }')"
  printf 'ROW\t%s\t+%s MiB idle growth\tidle %s MiB before, %s MiB after\t-\t<= %s MiB\t%s\n' "$1" \
    "$(mib "$growth")" "$(mib "$2")" "$(mib "$3")" "$goal_mib" "$met"
}

# ---- The launcher and a bundle import ----

ports_taken() {
  local port
  for port in $(seq 8080 8090); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0; done
  return 1
}
free_since=0
for _ in $(seq 300); do
  if ports_taken; then free_since=0; else free_since=$((free_since + 1)); fi
  (( free_since >= 3 )) && break
  sleep 1
done
(( free_since >= 3 )) || { echo "memory bench: the launcher's ports 8080-8090 stay taken" >&2; exit 1; }

mkdir -p "$tmp/app" "$tmp/appdata"
printf '<html>app</html>' >"$tmp/app/index.html"
head -c $((mb * 1000 * 1000)) /dev/urandom >"$tmp/app/payload.bin"
"$signer" bundle -key "$root_key" -name memorybench -version 1.0.0 -dir "$tmp/app" \
  -out "$tmp/bundle.szip" >/dev/null
cat >"$tmp/browser.sh" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" >"$tmp/opened.part" && mv "$tmp/opened.part" "$tmp/opened.txt"
SCRIPT
chmod +x "$tmp/browser.sh"

display=()
[[ -z "${DISPLAY:-}" ]] && display=(xvfb-run -a -s "-screen 0 1280x800x24")
LOCALAPPDATA="$tmp/appdata" BROWSER="$tmp/browser.sh" setsid "${display[@]}" "$launcher" \
  >"$tmp/launcher.out" 2>&1 &
launcher_pid=$!

port=""
for _ in $(seq 1200); do
  port="$(sed -n 's/^BaseURL: .*:\([0-9]*\)$/\1/p' "$tmp/launcher.out" | head -1)"
  [[ -n "$port" ]] && break
  sleep 0.1
done
if [[ -z "$port" ]]; then
  echo "memory bench: the launcher did not start" >&2
  cat "$tmp/launcher.out" "$tmp"/appdata/*/*/launcher.log >&2 2>/dev/null || true
  exit 1
fi
base="http://127.0.0.1:$port"
for _ in $(seq 300); do
  [[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$base/zorurud/show")" == 200 ]] && break
  sleep 0.1
done
# The program itself, not xvfb-run or the shell around it (all in its session).
pid="$(pgrep -s "$launcher_pid" -x "$(basename "$launcher" | cut -c1-15)" | head -1 || true)"
[[ -n "$pid" ]] || { echo "memory bench: the launcher is gone" >&2; cat "$tmp"/appdata/*/*/launcher.log >&2; exit 1; }

# A signed-in session, as the page gets it.
token="$(curl -s "$base/" | sed -n 's/.*name="token" value="\([^"]*\)".*/\1/p' | head -1)"
curl -s -o /dev/null --data-urlencode "token=$token" "$base/zorurud/open-browser"
for _ in $(seq 300); do [[ -s "$tmp/opened.txt" ]] && break; sleep 0.1; done
secret="$(sed -n 's/.*[?&]secret=\([^&]*\).*/\1/p' "$tmp/opened.txt")"
[[ -n "$secret" ]] || { echo "memory bench: no session secret" >&2; exit 1; }

before="$(idle_kib "$pid")"
status="$(curl -s -o "$tmp/import.out" -w '%{http_code}' -H "Secret: $secret" --data-binary @"$tmp/bundle.szip" \
  "$base/zorurud/apps")"
[[ "$status" == 201 ]] || { echo "memory bench: import answered $status: $(cat "$tmp/import.out")" >&2; exit 1; }
after="$(idle_kib "$pid")"
echo "launcher pid $pid: idle $(mib "$before") MiB, after a $mb MB import $(mib "$after") MiB" >&2
row "launcher: memory after a $mb MB bundle import" "$before" "$after"
kill -KILL -- "-$launcher_pid" 2>/dev/null || true
wait "$launcher_pid" 2>/dev/null || true
launcher_pid=""

# ---- vault-transfer: an upload and a download ----

size=$((256 << 20))
head -c "$size" /dev/urandom >"$tmp/src.bin"
key_hex="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
source "$root/bench/lib/vault_sink.sh"
start_vault_sink "$tmp" "$build"
id="$(curl -sS --fail --cacert "$tmp/cert.pem" -X POST "$url/files?chunkSize=$((16 << 20))" \
  -d "{\"name\":\"bench\",\"size\":$size}" | sed -n 's/.*"id":"\([^"]*\)".*/\1/p')"
for op in upload download; do
  where=(--path "$tmp/src.bin")
  [[ "$op" == download ]] && where=(--path "$tmp/back.bin")
  "$build/bin/vault-transfer" "$op" --base "$url" --session bench --file-id "$id" --key-hex "$key_hex" \
    "${where[@]}" --window 4 --memory >/dev/null 2>"$tmp/$op.err" ||
    { echo "memory bench: vault $op failed: $(cat "$tmp/$op.err")" >&2; exit 1; }
  read -r _ kib_before kib_after < <(grep '^private_dirty_kib ' "$tmp/$op.err")
  row "vault-transfer: memory after a 256 MiB $op (16 MiB chunks, window 4)" "$kib_before" "$kib_after"
done
cmp -s "$tmp/src.bin" "$tmp/back.bin" || { echo "memory bench: downloaded bytes differ" >&2; exit 1; }
