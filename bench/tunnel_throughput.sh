#!/usr/bin/env bash
# Throughput of the bore tunnel: a 1 GiB download through tvx-relay and the tvx tunnel client
# from a local nginx, beside curl fetching the same file over HTTPS straight from nginx (the cost
# of TLS alone), all on loopback with the test certificate. Direct and tunnelled downloads take
# turns for ROUNDS rounds, so a change in the machine's load hits both alike; prints each round
# and the medians: MB/s, the tunnel client's and the relay's CPU seconds per GiB (from
# /proc/PID/stat of each process), the load average, and the client's resident memory. The ratio
# in the median row is the ratio of the two medians.
# Usage: bench/tunnel_throughput.sh [BUILD_DIR]   (default build/release; SIZE_MIB=1024, ROUNDS=5)
set -euo pipefail
# A relative BUILD_DIR is taken from where the script was started.
build=${1:-${BUILD_DIR:-}}
[ -z "$build" ] || build=$(realpath -m "$build")
cd "$(dirname "$0")/.."
root=$(pwd)
build=${build:-$root/build/release}
size_mib=${SIZE_MIB:-1024}
rounds=${ROUNDS:-5}

. bench/common.sh
bench_build "$build" tvx-relay tunnel_driver

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bash tests/fakes/make-test-ca.sh "$work/ca"
mkdir -p "$work/www" "$work/nginx"
# Sparse file: TLS and the relay do the same work whatever the bytes are.
truncate -s "${size_mib}M" "$work/www/file.bin"
bytes=$((size_mib * 1024 * 1024))

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port)
https_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $work/nginx/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$http_port; root $work/www; }
  server {
    listen 127.0.0.1:$https_port ssl;
    server_name relay.test;
    ssl_certificate $work/ca/relay.pem;
    ssl_certificate_key $work/ca/relay.key;
    root $work/www;
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

"$build/src/relay/tvx-relay" --host relay.test --listen 127.0.0.1:0 \
  --cert "$work/ca/relay.pem" --key "$work/ca/relay.key" >"$work/relay.out" 2>"$work/relay.err" &
relay=$!
pids+=($relay)
for _ in $(seq 100); do grep -q "listening on" "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
relay_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/relay.out")

export TVX_BUILTIN_TUNNEL=relay.test TVX_CONNECT_TO="::127.0.0.1:$relay_port" SSL_CERT_FILE="$work/ca/ca.pem"
mkfifo "$work/driver.in"
"$build/bench/tunnel_driver" "$http_port" <"$work/driver.in" >"$work/driver.out" 2>"$work/driver.err" &
driver=$!
pids+=($driver)
exec 3>"$work/driver.in"
for _ in $(seq 200); do [ -s "$work/driver.out" ] && break; sleep 0.1; done
link=$(head -n1 "$work/driver.out")
[ -n "$link" ] || { cat "$work/driver.err"; echo "tunnel did not open" >&2; exit 1; }

cpu_seconds() {  # user+system CPU seconds of a process
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}
rss_kib() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }

fetch() {  # fetch URL -> seconds
  curl -sS -o /dev/null --cacert "$work/ca/ca.pem" --connect-to "::127.0.0.1:$2" -w '%{time_total}' "$1"
}

rss_log="$work/rss.log"
( while kill -0 "$driver" 2>/dev/null; do rss_kib "$driver" >>"$rss_log" 2>/dev/null || true; sleep 0.2; done ) &
sampler=$!
rss_before=$(rss_kib "$driver")
rounds_log="$work/rounds.log"
for _ in $(seq "$rounds"); do
  direct_s=$(fetch "https://relay.test:$https_port/file.bin" "$https_port")
  cpu_before=$(cpu_seconds "$driver")
  relay_before=$(cpu_seconds "$relay")
  tunnel_s=$(fetch "${link}file.bin" "$relay_port")
  cpu_after=$(cpu_seconds "$driver")
  relay_after=$(cpu_seconds "$relay")
  echo "$direct_s $tunnel_s $cpu_before $cpu_after $relay_before $relay_after $(cut -d' ' -f1 /proc/loadavg)" >>"$rounds_log"
done
kill "$sampler" 2>/dev/null || true
exec 3>&-

python3 - "$bytes" "$rounds_log" "$rss_before" "$rss_log" "$(nproc)" <<'PY'
import statistics
import sys
size, rounds_log, rss0, log, cores = sys.argv[1:]
size = int(size)
gib = size / 2**30
mbps = lambda s: size / s / 1e6
rows = []
for line in open(rounds_log):
    direct, tunnel, cpu0, cpu1, relay0, relay1, load = map(float, line.split())
    rows.append((mbps(direct), mbps(tunnel), direct / tunnel, (cpu1 - cpu0) / gib, (relay1 - relay0) / gib, load))
rss = [int(x) for x in open(log).read().split()] or [int(rss0)]
print(f"file {size / 2**20:.0f} MiB, {len(rows)} rounds, {cores} cores; MB/s, CPU s/GiB")
header = ("direct HTTPS", "tunnel", "ratio", "client CPU", "relay CPU", "load")
print("       " + "".join(f"{h:>14}" for h in header))
for i, row in enumerate(rows, 1):
    print(f"round {i}" + "".join(f"{v:14.2f}" for v in row))
medians = [statistics.median(col) for col in zip(*rows)]
# The ratio of the medians: a median of per-round ratios pairs rounds whose halves saw different loads.
medians[2] = medians[1] / medians[0]
print("median " + "".join(f"{v:14.2f}" for v in medians))
print(f"tunnel client RSS before {int(rss0) / 1024:.1f} MiB, during min {min(rss) / 1024:.1f} / max {max(rss) / 1024:.1f} MiB")
PY
