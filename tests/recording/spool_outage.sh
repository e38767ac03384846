#!/usr/bin/env bash
# Store and forward against the local cloud, by hand (not part of ctest):
#   1. the store refuses every media segment PUT for OUTAGE_S seconds while
#      quillbox records 2 s segments with the spool on, then heals;
#   2. SIGTERM while recording; 3. a restart with recording off drains.
# Then every segment listed in the manifest must be stored, the manifest in
# timestamp order without duplicates, the spool empty, and the run joined in
# manifest order must decode without an error, holding every frame the
# camera delivered. While the store is down, the resident memory and the
# spool's size are sampled every SAMPLE_S seconds (default 10), to show that
# memory does not grow with the spool.
# Usage: tests/recording/spool_outage.sh [build dir]
#   OUTAGE_S=20  seconds the store refuses segments
#   SPOOL_MB=64  the spool's limit (spool_max_mb)
#   VDO_SIM_H264=<clip>  another camera clip (e.g. a higher bit rate)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
outage=${OUTAGE_S:-20}
spool_mb=${SPOOL_MB:-64}
sample_s=${SAMPLE_S:-10}
work=$(mktemp -d)
cleanup() { kill "${cloud_pid:-}" "${q_pid:-}" 2>/dev/null || true; }
trap cleanup EXIT

node "$root/dev/cloud/start.js" --data "$work/cloud" --fail-put '\.m4s$' --fail-put-status 503 \
  >"$work/cloud.log" 2>&1 &
cloud_pid=$!
for _ in $(seq 100); do grep -q 'cloud: ready' "$work/cloud.log" && break; sleep 0.1; done
store=$(grep -o 'store=[^ ]*' "$work/cloud.log" | head -1 | cut -d= -f2)
presign=$(cat "$work/cloud/presign-url")
mkdir -p "$work/data"
settings() {
  printf '{"enabled": %s, "segment_seconds": 2, "presign_url": "%s", "spool_enabled": true, "spool_max_mb": %s}' \
    "$1" "$presign" "$spool_mb" >"$work/data/config.json"
}
run_quillbox() {  # <log> : starts quillbox in the background
  QUILLBOX_DATA_DIR=$work/data QUILLBOX_SPOOL_DIR=$work/spool API_PORT=${API_PORT:-55917} \
    DEVICE_MAC=0a1b2c3d4e5f VDO_SIM_REPORT_EVERY=3600 "$build/quillbox" >"$1" 2>&1 &
  q_pid=$!
}
stop_quillbox() {  # SIGTERM, and the exit status must be 0
  kill -TERM "$q_pid"
  local rc=0
  wait "$q_pid" || rc=$?
  [ "$rc" = 0 ] || { echo "FAIL: exit status $rc"; exit 1; }
}

settings true
run_quillbox "$work/q1.log"
printf 'second\trss_kib\tspool_bytes\n' >"$work/memory.tsv"
for ((t = 0; t < outage; t += sample_s)); do
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$q_pid/status" || true)
  spooled=$( (du -sb "$work/spool" 2>/dev/null || true) | cut -f1)
  printf '%s\t%s\t%s\n' "$t" "$rss" "${spooled:-0}" >>"$work/memory.tsv"
  sleep $((outage - t < sample_s ? outage - t : sample_s))
done
curl -fsS -X DELETE "${store%/}/_admin/fail-put" >/dev/null
sleep 10
stop_quillbox
tail -1 "$work/q1.log" | grep -q 'received signal terminated' || { echo "FAIL: last line"; exit 1; }
spooled_at_stop=$(ls "$work/spool" | grep -c '\.seg$' || true)

settings false
run_quillbox "$work/q2.log"
for _ in $(seq 6000); do
  [ "$(ls "$work/spool" | grep -c '\.seg$' || true)" = 0 ] && break
  sleep 0.1
done
sleep 2
stop_quillbox

run=$(ls -d "$work"/cloud/objects/quillbox/*/* | head -1)
manifest=$(cat "$run/manifest.json")
list=$(grep -o '"segments":\[[0-9,]*\]' <<<"$manifest" | tr -dc '0-9,' | tr , ' ')
count=$(wc -w <<<"$list")
sorted=$(tr ' ' '\n' <<<"$list" | grep . | sort -n | uniq | tr '\n' ' ')
[ "$(echo $sorted)" = "$(echo $list)" ] || { echo "FAIL: manifest not in order or with duplicates"; exit 1; }
missing=0
for ts in $list; do [ -f "$run/$ts.m4s" ] || missing=$((missing + 1)); done
stored=$(ls "$run" | grep -c '\.m4s$')
{ cat "$run/init.mp4"; for ts in $list; do cat "$run/$ts.m4s"; done; } >"$work/joined.mp4"
errors=$(ffmpeg -v error -i "$work/joined.mp4" -f null - 2>&1 | wc -l)
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$work/joined.mp4")
left=$(ls "$work/spool" | grep -c '\.seg$' || true)
spooled_lines=$(grep -c 'spooled (' "$work/q1.log" || true)
dropped=$(grep -c 'recording: .*dropp' "$work/q1.log" || true)
camera_drops=$(grep -o 'vdo-sim: [0-9]* frames dropped' "$work/q1.log" | grep -o '[0-9]*' | paste -sd+ | bc)
delivered=$(grep -o '[0-9]* frames delivered' "$work/q1.log" | tail -1 | grep -o '^[0-9]*')
evicted=$(grep -c 'spool full — deleted' "$work/q1.log" || true)
echo "outage ${outage}s: segments spooled ${spooled_lines} (in spool at SIGTERM ${spooled_at_stop}), " \
  "listed ${count}, stored ${stored}, missing ${missing}, left in spool ${left}, dropped ${dropped}, " \
  "camera drops ${camera_drops:-0} (the simulator's count, which includes frames after the stop), " \
  "frames ${frames} of ${delivered:-?} delivered, decode errors ${errors}," \
  "spool evictions ${evicted}, ended_ms $(grep -o '"ended_ms":[0-9a-z]*' <<<"$manifest")"
grep 'spool holds' "$work/q1.log" "$work/q2.log" | tail -3
grep 'spool full — deleted' "$work/q1.log" | head -3 || true  # none without evictions
echo "resident memory and spool size while the store was down:"
column -t "$work/memory.tsv"
echo "work folder: $work"
[ "$missing" = 0 ] && [ "$left" = 0 ] && [ "$errors" = 0 ] && [ "$dropped" = 0 ] || { echo FAIL; exit 1; }
# With evictions the run has gaps by design; without, it holds every frame.
[ "$evicted" != 0 ] || [ "$frames" = "${delivered:-}" ] || { echo "FAIL: frames"; exit 1; }
echo PASS
