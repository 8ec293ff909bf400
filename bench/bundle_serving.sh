#!/usr/bin/env bash
# Bundle serving against nginx: wrk fetches a 2 KiB hashed asset and a 5 MB
# file from the launcher's bundle server and from nginx serving the same
# files out of a temporary folder, at 1 and 16 connections, and prints the
# rows of scripts/bench.sh.
#   bench/bundle_serving.sh <build dir> [seconds per run]
set -euo pipefail
build="$1"
seconds="${2:-5}"
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || PATH="$PATH:/usr/sbin" command -v "$tool" >/dev/null ||
    { echo "bundle_serving: $tool is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
PATH="$PATH:/usr/sbin"

dir="$(mktemp -d)"
server_pid="" nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/files" "$dir/nginx"
chmod 755 "$dir" "$dir/files"  # nginx's workers drop root
printf '<html>app</html>' >"$dir/files/index.html"
head -c 2048 /dev/zero | tr '\0' 'x' >"$dir/files/main.0123abcd.js"
/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(bytes(((i * 7919) >> 3) & 255 for i in range(5000000)))' \
  >"$dir/files/big.bin"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
launcher_port="$(free_port)"
nginx_port="$(free_port)"

cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000000;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  types { application/javascript js; text/html html; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $dir/files;
  }
}
CONF

# The bundle server runs until its standard input closes.
coproc SERVER { exec "$build/bench/bundle_server" "$dir/files" "$launcher_port"; }
server_pid=$SERVER_PID
read -r _ <&"${SERVER[0]}"
nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$nginx_port/index.html" >/dev/null 2>&1 && break
  sleep 0.1
done
for path in /main.0123abcd.js /big.bin; do
  for port in "$launcher_port" "$nginx_port"; do
    size="$(curl -sf -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$path")" ||
      { echo "bundle_serving: $path on port $port failed" >&2; exit 1; }
    [ "$size" = "$(stat -c %s "$dir/files$path")" ] || { echo "bundle_serving: $path on port $port: $size bytes" >&2; exit 1; }
  done
done

# Requests per second of one wrk run.
rate() {  # <port> <path> <connections>
  local threads=$(( $3 < 4 ? $3 : 4 ))
  wrk -t "$threads" -c "$3" -d "${seconds}s" "http://127.0.0.1:$1$2" | awk '/^Requests\/sec:/ { print $2 }'
}

row() {  # <work> <path> <connections> <goal ratio>
  local ours theirs
  ours="$(rate "$launcher_port" "$2" "$3")"
  theirs="$(rate "$nginx_port" "$2" "$3")"
  awk -v w="$1" -v o="$ours" -v t="$theirs" -v g="$4" 'BEGIN {
    r = o / t
    printf "ROW\t%s\t%.0f req/s\tnginx %.0f req/s\t%.2fx\t>= %.1fx nginx\t%s\n", w, o, t, r, g, (r >= g ? "yes" : "NO")
  }'
}

row "bundle: 2 KiB hashed asset, 1 connection" /main.0123abcd.js 1 1.0
row "bundle: 2 KiB hashed asset, 16 connections" /main.0123abcd.js 16 1.0
row "bundle: 5 MB file, 1 connection" /big.bin 1 1.0
row "bundle: 5 MB file, 16 connections" /big.bin 16 1.0
