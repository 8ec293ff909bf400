#!/usr/bin/env bash
# Bundle serving against nginx: wrk fetches a 2 KiB hashed asset and a 5 MB
# file from a launched application (the whole launcher, bench/bundle_server)
# and from nginx serving the same files out of a temporary folder, at 1 and
# 16 connections, and prints the rows of scripts/bench.sh.
#   bench/bundle_serving.sh <build dir> [seconds per run] [rounds]
set -euo pipefail
build="$1"
seconds="${2:-3}"
rounds="${3:-5}"
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || PATH="$PATH:/usr/sbin" command -v "$tool" >/dev/null ||
    { echo "bundle_serving: $tool is missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
PATH="$PATH:/usr/sbin"

here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d)"
server_pid="" nginx_pid=""
server_in=""
cleanup() {
  if [ -n "$server_pid" ]; then  # the launcher stops its run when its input closes
    [ -n "$server_in" ] && eval "exec $server_in>&-" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$server_pid" 2>/dev/null || true
  fi
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/files" "$dir/nginx" "$dir/launcher"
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

# The launcher runs until its standard input closes; it logs every request
# to its standard output, as it does in use.
coproc SERVER { exec "$build/bench/bundle_server" "$dir/files" "$launcher_port" "$dir/launcher" \
  >/dev/null 2>"$dir/launcher.log"; }
server_pid=$SERVER_PID
server_in="${SERVER[1]}"
nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
nginx_pid=$!
for port in "$launcher_port" "$nginx_port"; do
  for _ in $(seq 600); do  # the launcher signs and installs the bundle first
    curl -sf "http://127.0.0.1:$port/main.0123abcd.js" >/dev/null 2>&1 && break
    sleep 0.1
  done
done
for path in /main.0123abcd.js /big.bin; do
  for port in "$launcher_port" "$nginx_port"; do
    size="$(curl -sf -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$path")" ||
      { echo "bundle_serving: $path on port $port failed" >&2; cat "$dir/launcher.log" >&2; exit 1; }
    [ "$size" = "$(stat -c %s "$dir/files$path")" ] || { echo "bundle_serving: $path on port $port: $size bytes" >&2; exit 1; }
  done
done

# Requests per second of one wrk run.
rate() {  # <port> <path> <connections>
  local threads=$(( $3 < 4 ? $3 : 4 ))
  wrk -t "$threads" -c "$3" -d "${seconds}s" "http://127.0.0.1:$1$2" | awk '/^Requests\/sec:/ { print $2 }'
}

# The machine is shared: both servers are measured in turns, rounds times,
# and the row gives the medians of the figures and of the turns' ratios.
row() {  # <work> <path> <connections> <goal ratio>
  local ours="" theirs="" i o t
  for i in $(seq "$rounds"); do
    o="$(rate "$launcher_port" "$2" "$3")"
    t="$(rate "$nginx_port" "$2" "$3")"
    ours="$ours $o" theirs="$theirs $t"
  done
  awk -v w="$1" -v o="$ours" -v t="$theirs" -v g="$4" -f "$here/lib/median.awk" -f /dev/stdin <<'AWK'
    BEGIN {
      medians(o, t)
      printf "ROW\t%s\t%.0f req/s\tnginx %.0f req/s\t%.2fx\t>= %.1fx nginx\t%s\n", w, mo, mt, mr, g, (mr >= g ? "yes" : "NO")
    }
AWK
}

row "bundle: 2 KiB hashed asset, 1 connection" /main.0123abcd.js 1 1.0
row "bundle: 2 KiB hashed asset, 16 connections" /main.0123abcd.js 16 1.0
row "bundle: 5 MB file, 1 connection" /big.bin 1 1.0
row "bundle: 5 MB file, 16 connections" /big.bin 16 1.0
