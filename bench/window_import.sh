#!/usr/bin/env bash
# Bundle import through the desktop window against the local API: a signed
# bundle (150 MB unless WINDOW_IMPORT_MB says otherwise) imported with curl
# POST /zorurud/apps, and through the launcher page in the real window under
# a virtual X server, driven with xdotool as a user would: "Manage versions",
# "Add version", "Upload .szip file", the path typed into the window's file
# chooser. A second window row takes the same bundle from an address: it is
# served over loopback (python3's http.server, with CORS) and its address
# typed into the Version Manager, so the page fetches the bytes and hands
# them to the window in pieces, the way a dropped file goes (a real drop
# cannot be driven under Xvfb). Each import ends when GET /zorurud/apps
# lists the version; it is deleted again before the next one. Prints the
# rows of scripts/bench.sh.
#   bench/window_import.sh <build dir> [rounds]
# The build dir needs the program built with the launcher page
# (-DZORURUD_WEB=ON) and the signer. A build without the page (bench.sh's)
# gives way to build/release when that one has it; else nothing is printed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
has_page() { grep -q '^ZORURUD_WEB:BOOL=ON' "$1/CMakeCache.txt" 2>/dev/null && [ -x "$1/src/mainapp/morvane-zorurud" ]; }
if ! has_page "$build" && has_page "$root/build/release"; then
  echo "window_import: $build has no launcher page; using $root/build/release" >&2
  build="$root/build/release"
fi
rounds="${2:-3}"
mb="${WINDOW_IMPORT_MB:-150}"
exe="${WINDOW_IMPORT_EXE:-$build/src/mainapp/morvane-zorurud}"
signer="$build/tools/zorurud-signer"
key="$build/root-cert/dev-root.key"
if ! grep -q '^ZORURUD_WEB:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "window_import: no build with the launcher page (-DZORURUD_WEB=ON); skipped" >&2
  exit 0
fi
for f in "$exe" "$signer" "$key"; do
  [ -e "$f" ] || { echo "window_import: $f is missing" >&2; exit 1; }
done
for tool in Xvfb xdotool curl; do
  command -v "$tool" >/dev/null || { echo "window_import: $tool is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/window-import-XXXXXX)"
xvfb_pid="" launcher_pid="" server_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null || true
  [ -n "$launcher_pid" ] && wait "$launcher_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/appdata" "$work/home/Downloads" "$work/site"

# The bundle: a page and incompressible content, stored.
printf '<html>bench</html>' >"$work/site/index.html"
head -c "$((mb << 20))" /dev/urandom >"$work/site/content.bin"
(cd "$work/site" && /usr/bin/python3 -c '
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for n in ("index.html", "content.bin"): z.write(n)' "$work/site.zip")
"$signer" bundle -key "$key" -name bench -version 1.0.0 -zip "$work/site.zip" -out "$work/home/Downloads/bench.szip"
bundle="$work/home/Downloads/bench.szip"
rm -f "$work/site.zip" "$work/site/content.bin"
printf '{"deploymentName":"Bench","applicationName":"bench","baseURL":"http://127.0.0.1:9"}\n' >"$work/dep.json"
"$signer" deployment -key "$key" -config "$work/dep.json" -out "$work/bench.deployment"

# The bundle's address: loopback only, any origin may read it.
cat >"$work/serve.py" <<'EOF'
import http.server
class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        super().end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
EOF
(cd "$work/home/Downloads" && exec /usr/bin/python3 "$work/serve.py" >"$work/serve.port") &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/serve.port" ] && break; sleep 0.1; done
[ -s "$work/serve.port" ] || { echo "window_import: the bundle's server did not start" >&2; exit 1; }
bundle_url="http://127.0.0.1:$(head -1 "$work/serve.port")/bench.szip"

# A display of its own, so that xdotool reaches the window.
display=""
for n in $(seq 90 120); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
for _ in $(seq 100); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

printf '#!/bin/sh\nprintf "%%s\\n" "$1" > %s/opened.txt\n' "$work" >"$work/browser.sh"
chmod +x "$work/browser.sh"
LOCALAPPDATA="$work/appdata" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache" BROWSER="$work/browser.sh" \
  "$exe" >"$work/launcher.out" 2>&1 &
launcher_pid=$!
base=""
for _ in $(seq 300); do
  base="$(sed -n 's/^BaseURL: \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/launcher.out" | head -1)"
  [ -n "$base" ] && break
  sleep 0.1
done
[ -n "$base" ] || { echo "window_import: the launcher did not start" >&2; cat "$work/launcher.out" >&2; exit 1; }

# The session key, as a browser tab gets it from the notice page.
secret=""
for _ in $(seq 120); do
  token="$(curl -s "$base/" | sed -n 's/.*name="token" value="\([^"]*\)".*/\1/p' | head -1)"
  if [ "$(curl -s -o /dev/null -w '%{http_code}' --data-urlencode "token=$token" "$base/zorurud/open-browser")" = 200 ]; then
    for _ in $(seq 50); do [ -s "$work/opened.txt" ] && break; sleep 0.1; done
    secret="$(sed -n 's/.*[?&]secret=\([^&]*\).*/\1/p' "$work/opened.txt")"
    break
  fi
  sleep 0.25
done
[ -n "$secret" ] || { echo "window_import: no session key" >&2; exit 1; }
api() { curl -sS -H "Secret: $secret" "$@"; }
api -o /dev/null --data-binary @"$work/bench.deployment" "$base/zorurud/deployments"

installed() { api "$base/zorurud/apps" | grep -q '"bench"'; }
uninstall() {
  api -o /dev/null -X DELETE -H 'Content-Type: application/json' \
    --data '{"name":"bench","version":{"maj":1,"min":0,"pat":0}}' "$base/zorurud/apps"
}
now() { date +%s%N; }
seconds() { awk -v t0="$1" -v t1="$2" 'BEGIN { printf "%.2f", (t1 - t0) / 1e9 }'; }

api_import() {
  local t0 t1
  t0=$(now)
  api -o /dev/null -H 'Content-Type: application/octet-stream' --data-binary @"$bundle" "$base/zorurud/apps"
  t1=$(now)
  installed || { echo "window_import: the API import did not install" >&2; exit 1; }
  uninstall
  seconds "$t0" "$t1"
}

# The window sits where the launcher placed it (centred, 520 by 456); the
# page's controls are found at their places within it.
window=""
for _ in $(seq 300); do
  window="$(xdotool search --name '^Morvane Zorurud$' 2>/dev/null | head -1)" && [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "window_import: no window" >&2; exit 1; }
click() {  # <x> <y> within the window
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove "$((X + $1))" "$((Y + $2))" click 1
}
reload_page() {
  xdotool windowfocus --sync "$window" key ctrl+r
  sleep 3  # the page loads and lists the deployment
}

open_add_version() {
  click "${MANAGE_X:-358}" "${MANAGE_Y:-20}"     # "Manage versions"
  sleep 1
  click "${ADD_X:-380}" "${ADD_Y:-204}"          # "Add version"
  sleep 1
}

# Waits from t0 until the version is listed, closes the Version Manager and
# deletes the version again; prints the seconds taken.
finish_import() {  # <t0>
  local t1
  until installed; do
    [ "$(( ($(now) - $1) / 1000000000 ))" -lt 900 ] || { echo "window_import: the window import did not finish" >&2; exit 1; }
    sleep 0.05
  done
  t1=$(now)
  sleep 1
  xdotool windowfocus --sync "$window" key Escape  # closes the Version Manager
  uninstall
  seconds "$1" "$t1"
}

window_import() {
  local t0 chooser=""
  open_add_version
  click "${UPLOAD_X:-260}" "${UPLOAD_Y:-206}"    # "Upload .szip file"
  for _ in $(seq 100); do
    # The window's own chooser, or the web view's for a file input: the
    # one large window besides the launcher's (tooltips are small).
    for id in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
      [ "$id" = "$window" ] && continue
      eval "$(xdotool getwindowgeometry --shell "$id")"
      [ "$WIDTH" -ge 300 ] && [ "$HEIGHT" -ge 200 ] && chooser="$id"
    done
    [ -n "$chooser" ] && break
    sleep 0.1
  done
  [ -n "$chooser" ] || { echo "window_import: no file chooser" >&2; exit 1; }
  xdotool windowfocus --sync "$chooser" key ctrl+l
  sleep 0.3
  xdotool type --delay 5 "$bundle"
  sleep 0.5
  # A first Return may only take the entry's completion; the clock starts
  # at the one that closes the chooser.
  for _ in 1 2 3; do
    t0=$(now)
    xdotool key Return
    sleep 0.3
    xdotool getwindowname "$chooser" >/dev/null 2>&1 && [ -n "$(xdotool search --onlyvisible --name '.' 2>/dev/null | grep -x "$chooser")" ] || break
  done
  finish_import "$t0"
}

# The address typed into the Version Manager's field; the clock starts at
# the Return that sends it.
address_import() {
  local t0
  open_add_version
  click "${ADDRESS_X:-190}" "${ADDRESS_Y:-308}"  # "Paste a version URL and press Enter"
  sleep 0.3
  xdotool type --delay 5 "$bundle_url"
  sleep 0.3
  t0=$(now)
  xdotool key Return
  finish_import "$t0"
}

# Resident memory of the launcher and its web view's processes, in MB.
resident() {
  local pids
  pids="$launcher_pid $(pgrep -d ' ' -P "$launcher_pid" || true)"
  for p in $pids; do awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true; done |
    awk '{ s += $1 } END { printf "%.0f", s / 1024 }'
}

# The launcher's own share, for the record.
own() { awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$launcher_pid/status"; }

reload_page
ours="" fetched="" theirs=""
start_mb="$(resident)" start_own="$(own)"
# The Version Manager reads the catalogue again each time it opens, so the
# page needs no reload between rounds.
for _ in $(seq "$rounds"); do
  theirs="$theirs $(api_import)"
  ours="$ours $(window_import)"
  fetched="$fetched $(address_import)"
done
sleep 2
end_mb="$(resident)"
# A goal of "report" prints the figures without a goal (met: yes).
import_row() {  # <work> <window seconds> <API seconds> <goal: 2.0 | report>
  awk -v w="$1" -v o="$2" -v t="$3" -v g="$4" -f "$root/bench/lib/median.awk" -f /dev/stdin <<'AWK'
    BEGIN {
      medians(o, t)
      goal = g == "report" ? "report" : sprintf("<= %.1fx API", g)
      met = g == "report" || mr <= g ? "yes" : "NO"
      printf "ROW\t%s\t%.2f s\tAPI (curl) %.2f s\t%.2fx\t%s\t%s\n", w, mo, mt, mr, goal, met
    }
AWK
}
import_row "bundle import through the window, $mb MB" "$ours" "$theirs" 2.0
# Most of this row is the web view's own fetch of the address (about 8 s
# for 150 MB over loopback), which the page does not control.
import_row "bundle import through the window from an address, in pieces, $mb MB" "$fetched" "$theirs" report
# Memory still held a moment after the imports, by the launcher and by its
# web view's processes, next to the bundle's size.
mem_row() {  # <whose> <MB before> <MB after> <goal: 0.25 | report>
  awk -v w="memory kept by $1 after $((2 * rounds)) window imports of $mb MB" -v a="$2" -v b="$3" -v m="$mb" -v g="$4" 'BEGIN {
    d = b - a; r = d / m
    goal = g == "report" ? "report" : sprintf("<= %.2fx the bundle", g)
    met = g == "report" || r <= g ? "yes" : "NO"
    printf "ROW\t%s\t%+.0f MB\tthe bundle %d MB\t%.2fx\t%s\t%s\n", w, d, m, r, goal, met
  }'
}
end_own="$(own)"
mem_row "the launcher" "$start_own" "$end_own" 0.25
# The web view's processes keep what WebKit keeps (its caches and the
# fetched address's bytes until its collector runs); the page holds none.
mem_row "the web view" "$((start_mb - start_own))" "$((end_mb - end_own))" report
