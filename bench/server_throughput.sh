#!/usr/bin/env bash
# Download-server throughput and memory, in one run:
#  1. a 1 GiB file downloaded over loopback with curl from tvx's server, from nginx (sendfile on)
#     and from Python's threaded http.server, all serving the same file. The three take turns for
#     ROUNDS rounds, so a change in the machine's load hits all alike; prints each round, the
#     medians (MB/s) with the load average, and tvx's ratio to nginx as the ratio of the medians;
#  2. the resident-size growth of tvx's server while 8 clients download that file at once.
# Usage: bench/server_throughput.sh [BUILD_DIR]   (default build/release; ROUNDS=5). Needs curl,
#        nginx and python3.
set -euo pipefail
# A relative BUILD_DIR is taken from where the script was started.
build=${1:-${BUILD_DIR:-}}
[ -z "$build" ] || build=$(realpath -m "$build")
cd "$(dirname "$0")/.."
root=$(pwd)
build=${build:-$root/build/release}
rounds=${ROUNDS:-5}

. bench/common.sh
bench_build "$build" server_driver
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

rounds_log="$work/rounds.log"
for _ in $(seq "$rounds"); do
  for url in "$tvx_url" "$nginx_url" "$python_url"; do
    printf '%s ' "$(curl -s -o /dev/null -w '%{speed_download}' "$url")" >>"$rounds_log"
  done
  cut -d' ' -f1 /proc/loadavg >>"$rounds_log"
done
python3 - "$rounds_log" <<'PY'
import statistics, sys
rows = [[float(v) / 1e6 for v in line.split()[:3]] + [float(line.split()[3])] for line in open(sys.argv[1])]
print(f"1 GiB over loopback with curl, {len(rows)} rounds in turns (MB/s = 10^6 bytes per second):")
print("        " + "".join(f"{h:>12}" for h in ("tvx", "nginx", "python", "load")))
for i, row in enumerate(rows, 1):
    print(f"round {i:<2}" + "".join(f"{v:12.1f}" for v in row))
medians = [statistics.median(col) for col in zip(*rows)]
print("median  " + "".join(f"{v:12.1f}" for v in medians))
print(f"tvx / nginx (ratio of the medians) {medians[0] / medians[1]:.2f}")
PY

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
