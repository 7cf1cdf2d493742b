#!/usr/bin/env bash
# Throughput of the push upload: the real `tvx --cli share FILE --upload "3 hours"`, logged in
# against the stand-in service (tests/fakes/service), sends a file of SIZE_MIB MiB of random
# bytes to the service's chunk sink on loopback, in its no-verify mode (chunks are read in large
# blocks and dropped, so the sink costs both clients little). Beside it, `curl --parallel
# --parallel-max 8` PUTs the same chunks, with the headers tvx sent (copied from the service's
# request log), to the same URLs. The two take turns for ROUNDS rounds, so a change in the
# machine's load hits both alike. Prints each round and the medians: MB/s of each (tvx from
# "Start to upload file." to "All chunks uploaded successfully", the chunk pipeline with its
# checksums; curl its whole run), the ratio tvx/curl (target 0.9 or more), tvx's CPU seconds and
# peak resident memory for its whole run (start-up, authorisation, announcement, chunks, end and
# the readiness wait), and the load average.
# As root it runs in a network namespace of its own with loopback only.
# Usage: bench/upload_throughput.sh [BUILD_DIR]   (default build/release; SIZE_MIB=1024,
#        CHUNK_MIB=8 (what tvx picks for 1 GiB), ROUNDS=3; PERF_DATA=FILE records tvx's runs with
#        `perf record -g` into FILE.N, one per round)
set -euo pipefail
# A relative BUILD_DIR is taken from where the script was started.
build=${1:-${BUILD_DIR:-}}
[ -z "$build" ] || build=$(realpath -m "$build")
cd "$(dirname "$0")/.."
root=$(pwd)
build=${build:-$root/build/release}
if [ "$(id -u)" = 0 ] && [ -z "${TVX_BENCH_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec unshare -n env TVX_BENCH_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$root/bench/upload_throughput.sh" "$build"
fi
size_mib=${SIZE_MIB:-1024}
chunk_mib=${CHUNK_MIB:-8}
rounds=${ROUNDS:-3}
python=/usr/bin/python3  # Debian's, with python3-cryptography and python3-crc32c
tvx="$build/src/app/tvx"

. bench/common.sh
bench_build "$build" tvx

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

"$python" tests/fakes/service/service.py --port 0 --xor-key talvero-relay >"$work/service.out" 2>"$work/service.err" &
service=$!
pids+=($service)
for _ in $(seq 200); do [ -s "$work/service.out" ] && break; sleep 0.1; done
[ -s "$work/service.out" ] || { cat "$work/service.err"; echo "the service did not start" >&2; exit 1; }
port=$("$python" -c 'import json,sys; print(json.load(sys.stdin)["port"])' <"$work/service.out")
endorsement=$("$python" -c 'import json,sys; print(json.load(sys.stdin)["endorsementPublicKey"])' <"$work/service.out")
base="http://127.0.0.1:$port"

control() {  # control METHOD NAME [JSON]
  curl -sS --noproxy '*' -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$base/__test__/$2"
}

mkdir -p "$work/storage"
export FILESHARE_TEST="$base" TVX_ENDORSEMENT_KEY="$endorsement" TVX_STORAGE_LOCATION="$work/storage" \
  TVX_ANALYTICS_HOST=http://analytics.test TVX_CONNECT_TO="analytics.test:80:127.0.0.1:$port" \
  SENTRY_DSN= RAISE_EXCEPTION= DISPLAY= WAYLAND_DISPLAY= http_proxy= https_proxy= HTTP_PROXY= HTTPS_PROXY= \
  all_proxy= ALL_PROXY= UPLOAD_NO_RETRY=1 UPLOAD_METHOD=push

# Log in as a user would at the terminal: the one-time code typed once the service has sent it.
email=bench@example.test
mkfifo "$work/login.in"
"$tvx" login --mode cli --email "$email" <"$work/login.in" >"$work/login.out" 2>&1 &
login=$!
pids+=($login)
exec 4>"$work/login.in"
code=
for _ in $(seq 300); do
  code=$(control GET code | "$python" -c \
    'import json,sys; a=json.load(sys.stdin); print(a["code"] if a["email"]==sys.argv[1] else "")' "$email")
  [ -n "$code" ] && break
  sleep 0.1
done
echo "$code" >&4
exec 4>&-
wait "$login" || { cat "$work/login.out"; echo "login failed" >&2; exit 1; }

control POST upload "{\"verify\": false, \"chunkSize\": $((chunk_mib * 1024 * 1024))}" >/dev/null
head -c "${size_mib}M" /dev/urandom >"$work/file.bin"
bytes=$((size_mib * 1024 * 1024))
mkdir "$work/chunks"
split -b "${chunk_mib}M" -d -a 5 "$work/file.bin" "$work/chunks/c."
cat "$work/file.bin" "$work/chunks"/* >/dev/null  # both in the page cache before the first round

# Runs a command under /usr/bin/time (standard error to LOG.err); prints "PHASE_SECONDS WALL_SECONDS CPU_SECONDS MAX_RSS_KIB".
# The phase runs from a line containing START to one containing END of its standard output
# (timed as they arrive); without START it is the whole run.
cat >"$work/timed.py" <<'PY'
import subprocess, sys, time
start_text, end_text, log, timing = sys.argv[1:5]
command = ["/usr/bin/time", "-o", timing, "-f", "%U %S %M"] + sys.argv[5:]
began = time.monotonic()
phase = [None, None]
with open(log, "w") as out, open(log + ".err", "w") as err:
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
    for line in child.stdout:
        now = time.monotonic()
        text = line.decode("utf-8", "replace")
        out.write(text)
        if start_text and phase[0] is None and start_text in text:
            phase[0] = now
        if end_text and phase[1] is None and end_text in text:
            phase[1] = now
    status = child.wait()
ended = time.monotonic()
if status != 0:
    sys.exit(f"{sys.argv[5:]} exited {status}; see {log} and {log}.err")
if start_text and None in phase:
    sys.exit(f"no '{start_text}' ... '{end_text}' in {log}")
user, system, rss = open(timing).read().split()[-3:]
seconds = phase[1] - phase[0] if start_text else ended - began
print(f"{seconds:.4f} {ended - began:.4f} {float(user) + float(system):.2f} {rss}")
PY

# The curl configuration for the chunk requests tvx just made: same URLs, same headers (an
# "Expect:" that tvx did not send is switched off), each chunk from its own file.
cat >"$work/curl_config.py" <<'PY'
import json, os, sys
base, chunks_dir = sys.argv[1:3]
log = json.load(sys.stdin)["requests"]
files = sorted(os.listdir(chunks_dir))
skip = {"host", "content-length", "user-agent", "accept", "accept-encoding", "connection"}
seen = set()
for entry in log:
    if entry["path"] != "/upload/chunk" or entry["method"] != "PUT":
        continue
    index = int(entry["headers"]["x-upload-chunk-index"])
    if index in seen:
        continue
    if seen:
        print("next")
    seen.add(index)
    url = base + entry["path"] + ("?" + entry["query"] if entry["query"] else "")
    print(f'url = "{url}"')
    print(f'upload-file = "{os.path.join(chunks_dir, files[index - 1])}"')
    print('output = "/dev/null"')
    print('noproxy = "*"')
    print('write-out = "%{http_code}\\n"')
    headers = entry["headers"]
    for name, value in headers.items():
        if name not in skip:
            print(f'header = "{name}: {value}"')
    if "expect" not in headers:
        print('header = "Expect:"')
if len(seen) != len(files):
    sys.exit(f"tvx sent {len(seen)} distinct chunks, the file has {len(files)}")
PY

uid_of_last_upload() {
  control GET requests | "$python" -c '
import json, sys
chunks = [e for e in json.load(sys.stdin)["requests"] if e["path"] == "/upload/chunk"]
print(chunks[-1]["headers"]["x-upload-uid"])'
}
chunks_held() { control GET "upload/$1" | "$python" -c 'import json,sys; print(len(json.load(sys.stdin)["chunks"]))'; }
total_chunks=$(ls "$work/chunks" | wc -l)

cpu_seconds() {  # user+system CPU seconds of a process
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}
rounds_log="$work/rounds.log"
for round in $(seq "$rounds"); do
  control POST requests/clear >/dev/null
  sink0=$(cpu_seconds "$service")
  read -r tvx_s tvx_wall tvx_cpu tvx_rss < <("$python" "$work/timed.py" "Start to upload file." \
    "All chunks uploaded successfully" "$work/tvx.$round.log" "$work/tvx.time" \
    ${PERF_DATA:+perf record -q -g -o "$PERF_DATA.$round" --} "$tvx" --cli share "$work/file.bin" --upload "3 hours")
  grep -q "https://files.test/" "$work/tvx.$round.log" || { cat "$work/tvx.$round.log"; exit 1; }
  uid=$(uid_of_last_upload)
  [ "$(chunks_held "$uid")" = "$total_chunks" ] || { echo "tvx: the sink holds too few chunks" >&2; exit 1; }

  sink1=$(cpu_seconds "$service")
  control GET requests | "$python" "$work/curl_config.py" "$base" "$work/chunks" >"$work/curl.conf"
  sink2=$(cpu_seconds "$service")
  read -r curl_s _ curl_cpu _ < <("$python" "$work/timed.py" "" "" "$work/curl.$round.log" "$work/curl.time" \
    curl -sS --parallel --parallel-max 8 -K "$work/curl.conf")
  bad=$(grep -cv '^200$' "$work/curl.$round.log" || true)
  [ "$bad" = 0 ] || { echo "curl: $bad chunk requests did not answer 200" >&2; head "$work/curl.$round.log"; exit 1; }
  sink3=$(cpu_seconds "$service")
  sink_tvx=$(awk "BEGIN { print $sink1 - $sink0 }")
  sink_curl=$(awk "BEGIN { print $sink3 - $sink2 }")
  echo "$tvx_s $curl_s $tvx_cpu $tvx_rss $tvx_wall $curl_cpu $sink_tvx $sink_curl $(cut -d' ' -f1 /proc/loadavg)" \
    >>"$rounds_log"
done

"$python" - "$bytes" "$rounds_log" "$(nproc)" "$chunk_mib" "$total_chunks" <<'PY'
import statistics
import sys
size, rounds_log, cores, chunk_mib, chunks = sys.argv[1:]
size = int(size)
mbps = lambda s: size / s / 1e6
rows = []
for line in open(rounds_log):
    tvx, curl, tvx_cpu, rss, wall, curl_cpu, sink_tvx, sink_curl, load = map(float, line.split())
    rows.append((mbps(tvx), mbps(curl), curl / tvx, tvx_cpu, rss / 1024, wall, curl_cpu, sink_tvx, sink_curl, load))
print(f"file {size / 2**20:.0f} MiB in {chunks} chunks of {chunk_mib} MiB, {len(rows)} rounds, {cores} cores;"
      " MB/s; tvx CPU s, RSS MiB and wall s of its whole run; the sink's CPU s while each client sent")
header = ("tvx MB/s", "curl MB/s", "tvx/curl", "tvx CPU s", "tvx RSS", "tvx wall s", "curl CPU s", "sink/tvx", "sink/curl",
          "load")
print("       " + "".join(f"{h:>12}" for h in header))
for i, row in enumerate(rows, 1):
    print(f"round {i}" + "".join(f"{v:12.2f}" for v in row))
medians = [statistics.median(col) for col in zip(*rows)]
# The ratio of the medians: a median of per-round ratios pairs rounds whose halves saw different loads.
medians[2] = medians[0] / medians[1]
print("median " + "".join(f"{v:12.2f}" for v in medians))
PY
