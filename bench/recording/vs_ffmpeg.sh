#!/usr/bin/env bash
# Recording cost against FFmpeg, in one run: CPU seconds (user + system) of
# quillbox recording <seconds> (default 600) of 1080p camera video in 30 s
# segments to the local cloud (mux, presign, PUT), and of FFmpeg's segment
# muxer writing the same video as fragmented MP4 files of 30 s, both paced
# alike at <speed> (default 20) times real time: the simulated camera's
# VDO_SIM_SPEED and FFmpeg's -readrate. Alike in wake-ups too: FFmpeg's
# -readrate sleeps 10 ms whenever it is ahead, about 100 wake-ups a second at
# any speed, so the camera hands out its frames on a 10 ms tick as well
# (VDO_SIM_TICK_MS=10); a wake-up per frame would be 600 a second at 20 times
# real time, where a camera delivering 30 frames a second wakes its
# application 30 times. Pacing matters for quillbox, whose
# capture waits on the camera as on a real one; unpaced it would drop
# segments, and its figure would not be a camera's.
#
# Each side must do the same work: the frames stored (quillbox: its init
# segment and media segments joined; FFmpeg: its files) are counted with
# ffprobe and must be the duration's frames, else no ratio is printed. The
# simulated camera gets a pool of 256 buffers instead of 8 (VDO_SIM_BUFFERS):
# at 20 times real time 8 buffers last 13 ms, which a shared machine's
# scheduling alone can exceed, and a frame the camera drops is work not done.
#
# The simulated camera runs inside quillbox (on a camera its work is the
# video service's): it is measured alone as well (bench/recording/camera_alone
# taking the same frames at the same pace and doing nothing with them), and a
# second ratio is printed without it. That one also leaves out the waits for
# the camera's frames, which quillbox has on a camera too.
#
#   bench/recording/vs_ffmpeg.sh <build-dir> [seconds] [speed]
#   (<build-dir> configured with -DQUILLBOX_BENCH=ON for camera_alone)
# Target: quillbox / FFmpeg <= 0.5.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:?usage: vs_ffmpeg.sh <build-dir> [seconds] [speed]}")
seconds=${2:-600}
speed=${3:-20}
source bench/common/local_system.sh
fps=30
segment_seconds=30
frames=$((seconds * fps))
segments=$((seconds / segment_seconds))
((seconds % segment_seconds == 0)) || { echo "seconds must be a multiple of $segment_seconds" >&2; exit 1; }
work=$(mktemp -d)
qb_pid=""
trap '[ -n "$qb_pid" ] && kill "$qb_pid" 2>/dev/null; bench_stop_all; rm -rf "$work"' EXIT

bench_recording_clip "$build"
clip=$bench_clip

# Video frames in the files given, together.
frames_in() {  # <file...>
  local f n total=0
  for f in "$@"; do
    n=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
      -of csv=p=0 "$f" 2>/dev/null) || n=0
    total=$((total + ${n:-0}))
  done
  echo "$total"
}

same_work() {  # <frames counted> <who>
  [ "$1" -eq "$frames" ] ||
    { echo "NOT THE SAME WORK: $2 stored $1 video frames, expected $frames" >&2; exit 1; }
}

# --- quillbox -------------------------------------------------------------------
# The camera has one frame more than the duration: that key frame cuts the
# last segment, and after it the camera has nothing new (VDO_SIM_FRAMES).
bench_start_cloud "$work/cloud"
mkdir -p "$work/qb"
printf '{"enabled": true, "segment_seconds": %d, "presign_url": "%s"}' \
  "$segment_seconds" "$bench_presign_url" >"$work/qb/config.json"
QUILLBOX_DATA_DIR="$work/qb" API_PORT=$(bench_free_port) DEVICE_MAC=accc8e0a1b2c PRESIGN_URL= \
  VDO_SIM_H264="$clip" VDO_SIM_FPS=$fps VDO_SIM_SPEED="$speed" VDO_SIM_FRAMES=$((frames + 1)) \
  VDO_SIM_BUFFERS=256 VDO_SIM_TICK_MS=10 \
  "$build/quillbox" >"$work/quillbox.log" 2>&1 &
qb_pid=$!
stored() { find "$bench_objects" -name '*.m4s' 2>/dev/null | wc -l; }
bench_wait_until $((seconds / speed + 120)) "$qb_pid" eval '(($(stored) >= segments))' ||
  { echo "quillbox stored only $(stored) of $segments segments:" >&2; tail -20 "$work/quillbox.log" >&2; exit 1; }
ticks=$(awk '{ print $14 + $15 }' "/proc/$qb_pid/stat")
kill "$qb_pid"; wait "$qb_pid" 2>/dev/null || true; qb_pid=""
q=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }')
run=$(dirname "$(find "$bench_objects" -name init.mp4 | head -1)")
find "$run" -name '*.m4s' | sort | xargs cat "$run/init.mp4" >"$work/joined.mp4"
same_work "$(frames_in "$work/joined.mp4")" "quillbox"
bench_stop_all

# --- the simulated camera alone -------------------------------------------------
c=$(VDO_SIM_H264="$clip" VDO_SIM_FPS=$fps VDO_SIM_SPEED="$speed" VDO_SIM_FRAMES=$((frames + 1)) \
  VDO_SIM_BUFFERS=256 VDO_SIM_TICK_MS=10 bench_cpu_seconds "$work/camera.out" "$build/bench/recording/camera_alone" $((frames + 1)))
[ "$(cat "$work/camera.out")" -eq $((frames + 1)) ] ||
  { echo "NOT THE SAME WORK: the camera alone gave $(cat "$work/camera.out") frames" >&2; exit 1; }

# --- FFmpeg ---------------------------------------------------------------------
for ((i = 0; i < seconds / 5; i++)); do cat "$clip"; done >"$work/input.h264"
mkdir -p "$work/ff"
f=$(bench_cpu_seconds /dev/null ffmpeg -nostdin -hide_banner -loglevel error \
  -readrate "$speed" -f h264 -framerate $fps -i "$work/input.h264" -map 0:v -c copy \
  -f segment -segment_time $segment_seconds -segment_format mp4 \
  -segment_format_options movflags=+frag_keyframe+empty_moov+default_base_moof \
  "$work/ff/seg%03d.mp4" 2>"$work/ffmpeg.err") ||
  { echo "FFmpeg failed:" >&2; cat "$work/ffmpeg.err" >&2; exit 1; }
same_work "$(frames_in "$work"/ff/seg*.mp4)" "FFmpeg"

echo "recording ${seconds} s of 1080p ($frames frames) in ${segment_seconds} s segments, both paced at ${speed} x real time; each stored $frames frames"
echo "CPU seconds (user+sys): quillbox (mux, presign, PUT to the local cloud) $q, FFmpeg segment muxer (fragmented MP4 files) $f"
echo "CPU seconds of the simulated camera alone (same frames, same pace): $c"
awk -v q="$q" -v f="$f" -v c="$c" 'BEGIN {
  printf "ratio quillbox / FFmpeg segment muxer: %.2f (target <= 0.5)\n", q / f
  printf "ratio without the simulated camera, (quillbox - camera) / FFmpeg: %.2f\n", (q - c) / f
  exit !(q / f <= 0.5)
}'
