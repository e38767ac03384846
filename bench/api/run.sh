#!/usr/bin/env bash
# Load figures of the local HTTP API, on loopback against <build-dir>/quillbox:
#   - "health" under 50 concurrent connections for 10 s (wrk): requests/s, p99
#     latency, and that every answer was a 200;
#   - "stats" sampled by several clients at once: total time against one
#     request alone (about 1 when requests overlap, about n when serialised);
#   - "metrics" with both jobs running (recording into the local cloud, live
#     push to a local nginx-rtmp): one connection for <seconds>, its p99
#     latency against "health" measured the same way in the same run;
#   - the process's peak resident memory afterwards.
# Usage: bench/api/run.sh <build-dir> [seconds] [connections] [parallel stats]
set -euo pipefail
build=$(realpath "${1:?usage: run.sh <build-dir>}")
seconds=${2:-10}
connections=${3:-50}
parallel=${4:-8}

binary="$build/quillbox"
[ -x "$binary" ] || { echo "no $binary" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

# A port nobody answers on right now.
port=
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 20000))
  if ! (exec 3<>/dev/tcp/127.0.0.1/$candidate) 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free port found" >&2; exit 1; }

data=$(mktemp -d)
out="$data/stdout.log"
source "$(dirname "$0")/../common/local_system.sh"
cleanup() {
  if [ -n "${pid:-}" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  bench_stop_all
  rm -rf "$data"
}
trap cleanup EXIT

env -u PRESIGN_URL -u YOUTUBE_STREAM_KEY -u API_BIND \
  QUILLBOX_DATA_DIR="$data" API_PORT="$port" DEVICE_MAC=0a1b2c3d4e5f \
  YOUTUBE_INGEST_URL=rtmp://127.0.0.1:1/live2 "$binary" >"$out" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  grep -q "API listening on" "$out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { echo "quillbox ended early:"; cat "$out"; exit 1; }
  sleep 0.05
done
base="http://127.0.0.1:$port/local/quillbox/api"
curl -sf "$base?action=health" >/dev/null || { echo "API does not answer"; cat "$out"; exit 1; }

echo "-- health: $connections connections, ${seconds}s, loopback"
report=$(wrk -t2 -c"$connections" -d"${seconds}s" --latency "$base?action=health")
echo "$report" | sed 's/^/   /'
rps=$(echo "$report" | awk '/^Requests\/sec:/ {print $2}')
p99=$(echo "$report" | awk '$1 == "99%" {print $2}')
echo "health: requests/s=$rps p99=$p99"
status=0
if echo "$report" | grep -qE 'Non-2xx|Socket errors'; then
  echo "health: some requests failed"; status=1
fi

echo "-- stats: one request, then $parallel at once"
now_ms() { date +%s%3N; }
t0=$(now_ms)
curl -sf -o /dev/null "$base?action=stats"
single=$(( $(now_ms) - t0 ))
t0=$(now_ms)
pids=()
for _ in $(seq 1 "$parallel"); do curl -sf -o /dev/null "$base?action=stats" & pids+=($!); done
for p in "${pids[@]}"; do wait "$p" || status=1; done
together=$(( $(now_ms) - t0 ))
ratio=$(awk -v a="$together" -v b="$single" 'BEGIN { printf "%.2f", a / b }')
echo "stats: single=${single}ms parallel($parallel)=${together}ms ratio=$ratio (serialised would be ~$parallel)"

# wrk's latency in microseconds ("350.00us", "1.20ms").
to_us() { awk '{ v = $1 + 0; if ($1 ~ /ms$/) v *= 1000; else if ($1 ~ /[0-9]s$/) v *= 1000000; printf "%.0f", v }' <<<"$1"; }
one_connection_p99() {  # <action>; "failed" when an answer was not a 200 or a socket failed
  wrk -t1 -c1 -d"${seconds}s" --latency "$base?action=$1" |
    awk '$1 == "99%" {p = $2} /Non-2xx|Socket errors/ {bad = 1} END {print bad ? "failed" : p}'
}

echo "-- metrics with both jobs running: one connection, ${seconds}s each"
bench_start_cloud "$data/cloud"
bench_start_ingest "$data/ingest" 100000
curl -sf -X POST "$base?action=config" -d "$(jq -nc --arg url "$bench_presign_url" \
  --arg ingest "$bench_ingest_url" '{enabled: true, segment_seconds: 2, presign_url: $url,
    youtube_enabled: true, youtube_stream_key: "bench-api", youtube_ingest_url: $ingest}')" >/dev/null
both_running() {
  curl -sf "$base?action=status" |
    jq -e '.recording.running and .live.connected and .recording.segments_uploaded > 0' >/dev/null
}
bench_wait_until 30 "$pid" both_running || { echo "the jobs did not start"; tail -20 "$out"; exit 1; }
# The work measured: an exposition with the jobs' figures.
curl -sf "$base?action=metrics" | grep -q '^quillbox_segments_uploaded_total [1-9]' ||
  { echo "the metrics action gave no upload figure"; exit 1; }
metrics_p99=$(one_connection_p99 metrics)
health_p99=$(one_connection_p99 health)
both_running || { echo "a job stopped during the run"; status=1; }
[ "$metrics_p99" != failed ] && [ "$health_p99" != failed ] ||
  { echo "some answers were not a 200 (metrics: $metrics_p99, health: $health_p99)"; exit 1; }
ratio=$(awk -v m="$(to_us "$metrics_p99")" -v h="$(to_us "$health_p99")" 'BEGIN { printf "%.2f", m / h }')
target=$([ "$(to_us "$metrics_p99")" -lt 1000 ] && echo met || echo "not met")
echo "metrics: p99=$metrics_p99 (target below 1 ms: $target; health alike: p99=$health_p99, ratio $ratio)"

hwm=$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$pid/status")
rss=$(awk '/^VmRSS:/ {print $2, $3}' "/proc/$pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
echo "memory: peak=$hwm now=$rss threads=$threads"
kill -0 "$pid" 2>/dev/null || { echo "quillbox died under load"; status=1; }
exit $status
