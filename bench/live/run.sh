#!/usr/bin/env bash
# Live push cost: CPU seconds (user + system) of quillbox publishing 60 s of
# 1080p camera video, unpaced, to a local nginx-rtmp, against FFmpeg publishing
# the same video to the same server in the same run:
#   - FFmpeg video only:              -c:v copy -an
#   - FFmpeg with silent AAC audio:   -c:v copy plus anullsrc encoded as AAC
# quillbox always sends its silent AAC track. Also the resident size of
# quillbox while it streams.
#
# The video is a 10 s 1080p clip played six times over (the simulated camera
# loops it; FFmpeg gets -stream_loop 5): the simulator holds its whole clip
# in quillbox's memory and loads it at start, which a camera does not, so a
# short clip keeps that cost out of both figures. The clip's size is also
# reported separately from the resident size.
#
#   bench/live/run.sh <build-dir>
# Targets: quillbox / FFmpeg video-only <= 1.0; resident size < 16 MiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:?usage: run.sh <build-dir>}")
source "$root/bench/common/local_system.sh"
quillbox=$build/quillbox
[ -x "$quillbox" ] || { echo "no $quillbox" >&2; exit 1; }

seconds=60
clip_seconds=10
loops=$((seconds / clip_seconds))
fps=30
frames=$((seconds * fps))
clip=$build/bench-clip-1080p-${clip_seconds}s.h264
if [ ! -s "$clip" ]; then
  echo "generating $clip (once)"
  bash "$root/scripts/make-sample-clip.sh" "$clip.tmp" 1920 1080 "$clip_seconds" high
  mv "$clip.tmp" "$clip"
fi
clip_bytes=$(stat -c %s "$clip")

work=$(mktemp -d)
quillbox_pid=""
cleanup() {
  [ -n "$quillbox_pid" ] && kill "$quillbox_pid" 2>/dev/null || true
  bench_stop_all
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench_start_ingest "$work/ingest" "$frames"
url=$bench_ingest_url

# FFmpeg's CPU seconds for one publish of the whole clip (it ends by itself).
ffmpeg_cpu() {  # <stream name> <extra ffmpeg arguments...>
  local name=$1; shift
  local TIMEFORMAT='%3U %3S'
  { time ffmpeg -nostdin -hide_banner -loglevel error -stream_loop $((loops - 1)) \
      -f h264 -framerate $fps -i "$clip" \
      "$@" -f flv "$url/$name" >/dev/null 2>"$work/ffmpeg-$name.err"; } 2>"$work/time-$name" ||
    { echo "FFmpeg ($name) failed:" >&2; cat "$work/ffmpeg-$name.err" >&2; return 1; }
  awk '{ printf "%.3f", $1 + $2 }' "$work/time-$name"
}

# quillbox: publishes until the ingest has recorded $frames video frames of
# its stream; its CPU time is read from /proc at that moment.
quillbox_cpu() {
  local data=$work/quillbox
  mkdir -p "$data"
  printf '{\n  "youtube_enabled": true\n}' > "$data/config.json"
  : > "$work/ingest/full"
  QUILLBOX_DATA_DIR=$data API_PORT=$(bench_free_port) YOUTUBE_STREAM_KEY=benchkey \
    YOUTUBE_INGEST_URL=$url VDO_SIM_H264=$clip VDO_SIM_REALTIME=0 VDO_SIM_FPS=$fps \
    "$quillbox" >"$work/quillbox.out" 2>&1 &
  quillbox_pid=$!
  local rss_max=0 rss ticks
  while ! grep -q benchkey "$work/ingest/full" 2>/dev/null; do
    kill -0 "$quillbox_pid" 2>/dev/null || { echo "quillbox ended early:" >&2; cat "$work/quillbox.out" >&2; exit 1; }
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$quillbox_pid/status")
    [ "${rss:-0}" -gt "$rss_max" ] && rss_max=$rss
    sleep 0.02
  done
  ticks=$(awk '{ print $14 + $15 }' "/proc/$quillbox_pid/stat")
  local hwm
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$quillbox_pid/status")
  kill "$quillbox_pid"; wait "$quillbox_pid" 2>/dev/null || true; quillbox_pid=""
  echo "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }') $rss_max $hwm"
}

read -r q_cpu q_rss q_hwm < <(quillbox_cpu)
f_video=$(ffmpeg_cpu ffvideo -c:v copy -an) || exit 1
f_audio=$(ffmpeg_cpu ffaudio -f lavfi -i anullsrc=r=44100:cl=stereo -map 0:v -map 1:a \
  -c:v copy -c:a aac -shortest) || exit 1

echo "video: $clip x $loops ($frames frames, ${seconds} s of camera time)"
echo "CPU seconds (user+sys): quillbox (video + silent AAC) $q_cpu, FFmpeg video only $f_video, FFmpeg with AAC from anullsrc $f_audio"
awk -v q="$q_cpu" -v v="$f_video" -v a="$f_audio" 'BEGIN {
  printf "ratio quillbox / FFmpeg video only: %.2f (target <= 1.0)\n", q / v
  printf "ratio quillbox / FFmpeg with AAC:   %.2f\n", q / a
}'
awk -v r="$q_rss" -v h="$q_hwm" -v c="$clip_bytes" 'BEGIN {
  printf "quillbox resident size while streaming: max %.1f MiB sampled, peak %.1f MiB (target < 16 MiB)\n", r / 1024, h / 1024
  printf "  of which the clip held by the simulated camera: %.1f MiB; without it: peak %.1f MiB\n", c / 1048576, h / 1024 - c / 1048576
}'
