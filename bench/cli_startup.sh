#!/usr/bin/env bash
# Start-up time and memory of tvx.
#
#   bench/cli_startup.sh [BUILD_DIR]     (default build/release; builds tvx and tvx-relay there)
#
# 1. `tvx --version` and `tvx --help` beside `curl --version`, in interleaved rounds (each round
#    runs every command once, in a rotating order) so that all see the same machine load: median
#    wall time and median CPU time (user + system) over RUNS rounds (default 200) after a few
#    warm-up runs, tvx's ratio of medians to curl, the load average before and after, and the
#    number of shared libraries each command loads (LD_DEBUG=files). The targets for `--version`:
#    a CPU ratio of at most 1.0 and at most 45 libraries. STARTUP_ONLY=1 stops after this part.
# 2. Peak resident memory (VmHWM) of tvx while it shares a 4 GiB sparse file that curl downloads
#    once through a tvx-relay on loopback (SIZE_MIB overrides the size).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-$root/build/release}
runs=${RUNS:-200}
size_mib=${SIZE_MIB:-4096}

if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target tvx tvx-relay >/dev/null
tvx="$build/src/app/tvx"
relay="$build/src/relay/tvx-relay"

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== start-up: $tvx beside $(command -v curl) ($runs interleaved rounds)"
python3 - "$tvx" "$runs" <<'PY'
import os, statistics, subprocess, sys, time
tvx, runs = sys.argv[1], int(sys.argv[2])
env = {"PATH": "/usr/bin:/bin", "SENTRY_DSN": ""}
commands = {
    "curl --version": ["curl", "--version"],
    "tvx --version": [tvx, "--version"],
    "tvx --help": [tvx, "--help"],
}
MAX_RATIO, MAX_LIBRARIES = 1.0, 45
devnull = os.open(os.devnull, os.O_WRONLY)

def run(argv):
    """Wall and CPU time (user + system) of one run, in milliseconds."""
    start = time.perf_counter()
    pid = os.posix_spawnp(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter() - start) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000

def libraries(argv):
    """The shared objects the dynamic loader maps for one run, dlopen included."""
    traced = subprocess.run(argv, env=dict(env, LD_DEBUG="files"), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, check=True)
    return len({line.split("file=")[1].split()[0] for line in traced.stderr.splitlines()
                if "generating link map" in line})

def load():
    return " ".join(f"{value:.2f}" for value in os.getloadavg())

for argv in commands.values():
    for _ in range(5):
        run(argv)
load_before = load()
names = list(commands)
samples = {name: ([], []) for name in names}
for round_ in range(runs):
    # A rotating order: no command always runs right after another's exit.
    for name in names[round_ % len(names):] + names[:round_ % len(names)]:
        wall, cpu = run(commands[name])
        samples[name][0].append(wall)
        samples[name][1].append(cpu)
load_after = load()
median = {name: (statistics.median(w), statistics.median(c)) for name, (w, c) in samples.items()}
counts = {name: libraries(argv) for name, argv in commands.items()}
base_wall, base_cpu = median["curl --version"]
print(f"load average (1, 5, 15 min): {load_before} before, {load_after} after")
for name, (wall, cpu) in median.items():
    walls = samples[name][0]
    print(f"{name:15s} wall median {wall:6.2f} ms (min {min(walls):6.2f}, max {max(walls):6.2f})   "
          f"cpu median {cpu:6.2f} ms   ratio of medians to curl: wall {wall / base_wall:4.2f}x, "
          f"cpu {cpu / max(base_cpu, 0.001):4.2f}x   libraries {counts[name]}")
ratio = median["tvx --version"][1] / max(base_cpu, 0.001)
verdict = lambda ok: "met" if ok else "MISSED"
print(f"target tvx --version: cpu ratio {ratio:4.2f}x <= {MAX_RATIO}: {verdict(ratio <= MAX_RATIO)}; "
      f"libraries {counts['tvx --version']} <= {MAX_LIBRARIES}: {verdict(counts['tvx --version'] <= MAX_LIBRARIES)}")
PY
[ "${STARTUP_ONLY:-0}" = 1 ] && exit 0

echo "== memory while sharing a ${size_mib} MiB sparse file through the relay"
bash tests/fakes/make-test-ca.sh "$work/ca"
"$relay" --host relay.test --listen 127.0.0.1:0 --cert "$work/ca/relay.pem" --key "$work/ca/relay.key" \
  >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/relay.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "tvx-relay did not start" >&2; exit 1; }

truncate -s "${size_mib}M" "$work/big.bin"
TVX_BUILTIN_TUNNEL=relay.test TVX_CONNECT_TO="relay.test:443:127.0.0.1:$port,0.relay.test:443:127.0.0.1:$port" \
  SSL_CERT_FILE="$work/ca/ca.pem" SENTRY_DSN="" \
  "$tvx" --cli share "$work/big.bin" --max-downloads 1 >"$work/tvx.out" 2>&1 </dev/null &
tvx_pid=$!
pids+=("$tvx_pid")
link=""
for _ in $(seq 600); do
  link=$(grep -m1 '^https://' "$work/tvx.out" || true)
  [ -n "$link" ] && break
  sleep 0.1
done
[ -n "$link" ] || { cat "$work/tvx.out" >&2; echo "no link" >&2; exit 1; }
rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$tvx_pid/status")

peak=0
(
  while kill -0 "$tvx_pid" 2>/dev/null; do
    hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$tvx_pid/status" 2>/dev/null || true)
    [ -n "$hwm" ] && echo "$hwm"
    sleep 0.2
  done
) >"$work/hwm.log" &
sampler=$!
start=$(date +%s.%N)
curl -sS --noproxy '*' --cacert "$work/ca/ca.pem" --connect-to "::127.0.0.1:$port" -o /dev/null \
  -w 'curl: %{size_download} bytes, %{speed_download} bytes/s\n' "$link"
end=$(date +%s.%N)
wait "$tvx_pid" || true
wait "$sampler" || true
peak=$(sort -n "$work/hwm.log" | tail -n 1)
echo "tvx resident memory: ${rss_before} KiB with the link up, peak ${peak:-?} KiB over the download"
echo "download took $(python3 -c "print(f'{$end - $start:.1f}')") s"
