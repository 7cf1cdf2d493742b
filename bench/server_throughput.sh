#!/usr/bin/env bash
# Download-server throughput and memory, in one run:
#  1. a 1 GiB file downloaded over loopback with curl from tvx's server, from nginx (sendfile on)
#     and from Python's threaded http.server, all serving the same file; MB/s of each and tvx's
#     share of nginx's figure;
#  2. the resident-size growth of tvx's server while 8 clients download that file at once.
# Usage: bench/server_throughput.sh [runs per server, default 3]. Needs curl, nginx and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=${1:-3}

build="$root/build/bench-server"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVX_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target server_driver -j2 >/dev/null
driver="$build/bench/server_driver"

work=$(mktemp -d /tmp/tvx-bench-server.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

file="$work/files/big.bin"
mkdir -p "$work/files"
# Real blocks (not a sparse file), so every server reads the same page-cached data.
dd if=/dev/urandom of="$file" bs=1M count=1024 status=none
cat "$file" >/dev/null
size=$(stat -c %s "$file")

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  return 1
}

# tvx
"$driver" "$file" >"$work/driver.out" &
tvx_pid=$!
pids+=("$tvx_pid")
for _ in $(seq 100); do [ -s "$work/driver.out" ] && break; sleep 0.1; done
tvx_port=$(head -n1 "$work/driver.out")
tvx_url="http://127.0.0.1:$tvx_port/benchuid/download"

# nginx, private configuration
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  sendfile on;
  tcp_nopush on;
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/files;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
pids+=($!)
nginx_url="http://127.0.0.1:$nginx_port/big.bin"

# Python's threaded standard-library server
python_port=$(free_port)
python3 -m http.server "$python_port" --bind 127.0.0.1 --directory "$work/files" >/dev/null 2>&1 &
pids+=($!)
python_url="http://127.0.0.1:$python_port/big.bin"

wait_port "$nginx_port"
wait_port "$python_port"

# Best of N runs: the machine is shared, the best run is the one least disturbed.
measure() {
  local url=$1 best=0 speed
  for _ in $(seq "$runs"); do
    speed=$(curl -s -o /dev/null -w '%{speed_download}' "$url")
    best=$(python3 -c "print(max($best, $speed))")
  done
  echo "$best"
}

tvx_speed=$(measure "$tvx_url")
nginx_speed=$(measure "$nginx_url")
python_speed=$(measure "$python_url")

mbps() { python3 -c "print(f'{$1 / 1e6:8.1f}')"; }
echo "1 GiB over loopback with curl, best of $runs runs (MB/s = 10^6 bytes per second):"
printf '  tvx server        %s MB/s\n' "$(mbps "$tvx_speed")"
printf '  nginx (sendfile)  %s MB/s\n' "$(mbps "$nginx_speed")"
printf '  python http.server%s MB/s\n' "$(mbps "$python_speed")"
python3 -c "print(f'  tvx / nginx       {$tvx_speed / $nginx_speed:8.2f}')"

# Memory: peak resident size while 8 clients download at once, against the idle size.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$tvx_pid/status"; }
before=$(rss_kib)
peak=$before
clients=()
for _ in $(seq 8); do
  curl -s -o /dev/null --limit-rate 200M "$tvx_url" &
  clients+=($!)
done
while :; do
  running=0
  for pid in "${clients[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
  now=$(rss_kib)
  [ "$now" -gt "$peak" ] && peak=$now
  [ "$running" -eq 0 ] && break
  sleep 0.05
done
wait "${clients[@]}"
echo "Resident size with 8 concurrent 1 GiB downloads (file of $size bytes):"
echo "  idle ${before} KiB, peak ${peak} KiB, growth $((peak - before)) KiB (limit 16384 KiB)"
