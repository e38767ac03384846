#!/usr/bin/env bash
# Recording benchmarks, against the local cloud on this machine:
#  1. peak resident size of build/quillbox recording a 1080p clip in 30 s
#     segments (camera unpaced), as a ratio to the largest segment stored;
#     target: at most 2.2 x segment + 16 MiB;
#  2. frames the real-time camera drops per upload while the store is slowed;
#  3. CPU against FFmpeg's segment muxer (bench/recording/vs_ffmpeg.sh).
# usage: bench/recording/run.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build-bench}")
source bench/common/local_system.sh
work=$(mktemp -d)
trap 'bench_stop_all; rm -rf "$work"' EXIT

bench_recording_clip "$build"
clip=$bench_clip

# --- 1. peak resident size against the largest segment ----------------------
segments=4
bench_start_cloud "$work/cloud1"
objects=$bench_objects
mkdir -p "$work/qb"
printf '{"enabled": true, "segment_seconds": 30, "presign_url": "%s"}' "$bench_presign_url" >"$work/qb/config.json"
api_port=$(bench_free_port)
QUILLBOX_DATA_DIR="$work/qb" API_PORT=$api_port DEVICE_MAC=accc8e0a1b2c VDO_SIM_REALTIME=0 \
  VDO_SIM_H264="$clip" PRESIGN_URL= "$build/quillbox" >"$work/quillbox.log" 2>&1 &
qb_pid=$!
bench_pids+=("$qb_pid")
count=0
for _ in $(seq 1 1200); do
  count=$(find "$objects" -name '*.m4s' 2>/dev/null | wc -l)
  [ "$count" -ge "$segments" ] && break
  kill -0 "$qb_pid" 2>/dev/null || { echo "quillbox ended"; tail -20 "$work/quillbox.log"; exit 1; }
  sleep 0.25
done
[ "$count" -ge "$segments" ] || { echo "only $count segments uploaded"; tail -20 "$work/quillbox.log"; exit 1; }
hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$qb_pid/status")
kill -TERM "$qb_pid"; wait "$qb_pid" 2>/dev/null || true
largest=$(find "$objects" -name '*.m4s' -printf '%s\n' | sort -n | tail -1)
python3 - "$hwm_kib" "$largest" "$count" "$(stat -c %s "$clip")" <<'PY'
import sys
hwm = int(sys.argv[1]) * 1024
seg = int(sys.argv[2])
clip = int(sys.argv[4])
target = 2.2 * seg + 16 * 1024 * 1024
print(f"peak RSS while recording 1080p in 30 s segments: {hwm / 2**20:.1f} MiB = "
      f"{hwm / seg:.2f} x largest segment ({seg / 2**20:.1f} MiB, {sys.argv[3]} segments; "
      f"simulated camera's clip in memory {clip / 2**20:.1f} MiB); "
      f"target 2.2 x segment + 16 MiB = {target / 2**20:.1f} MiB: "
      f"{'met' if hwm <= target else 'MISSED'}")
PY

# --- 2. frames dropped per upload with a slowed store -------------------------
# 2 s segments of ~1 MB each through a store that reads 1 MB/s: about one
# second of upload per segment, during which the camera's 8 buffers fill.
bench_start_cloud "$work/cloud2" --rate 1000000
VDO_SIM_H264="$clip" DEVICE_MAC=accc8e0a1b2c QUILLBOX_DATA_DIR="$work/qb-none" PRESIGN_URL= \
  "$build/bench/recording/recording_upload_stall_bench" "$bench_presign_url" 5 2 | grep '^real-time'

# --- 3. CPU against FFmpeg's segment muxer ------------------------------------
bash bench/recording/vs_ffmpeg.sh "$build"
