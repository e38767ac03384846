#!/usr/bin/env bash
# Live push cost: CPU seconds (user + system) of quillbox publishing 60 s of
# 1080p camera video, unpaced, to a local nginx-rtmp, against FFmpeg publishing
# the same video to the same server in the same run:
#   - FFmpeg video only:              -c:v copy -an
#   - FFmpeg with silent AAC audio:   -c:v copy plus anullsrc encoded as AAC
# quillbox always sends its silent AAC track. Also the resident size of
# quillbox while it streams.
#
# The video is a 10 s 1080p clip played over and over: the simulated camera
# loops it (it holds its whole clip in quillbox's memory, which a camera does
# not, so a short clip keeps that cost small); FFmpeg reads a file holding the
# clip as many times as the duration needs (on raw H.264, -stream_loop sends
# the clip once and stops). Each side must deliver the same work: nginx
# records every publish's video, and the frames it recorded (ffprobe
# -count_packets) must be the duration's frames for quillbox and for each
# FFmpeg run, else the script fails without a ratio.
#
# With BENCH_LIVE_LONG=1 it also measures 600 s and reports the ratio of the
# differences (600 s minus 60 s), the steady state without start-up costs.
#
# CPU time is the kernel's accounting: quillbox's from /proc once the ingest
# has its frames, FFmpeg's from getrusage after it ended (bench_cpu_seconds).
# The ingest's recording of a publisher is probed only once nginx has closed
# the file (bench_same_work waits for it): FFmpeg ends as soon as it has
# written its last frame, before nginx has finished the file.
#
#   bench/live/run.sh <build-dir>
# Targets: quillbox / FFmpeg video-only <= 1.0 for each duration, <= 0.3 in the
# steady state; resident size < 16 MiB.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:?usage: run.sh <build-dir>}")
source "$root/bench/common/local_system.sh"
quillbox=$build/quillbox
[ -x "$quillbox" ] || { echo "no $quillbox" >&2; exit 1; }

durations=(60)
[ "${BENCH_LIVE_LONG:-0}" = 1 ] && durations+=(600)
clip_seconds=10
fps=30
clip=$build/bench-clip-1080p-${clip_seconds}s.h264
if [ ! -s "$clip" ]; then
  echo "generating $clip (once)"
  bash "$root/scripts/make-sample-clip.sh" "$clip.tmp" 1920 1080 "$clip_seconds" high
  mv "$clip.tmp" "$clip"
fi
clip_bytes=$(stat -c %s "$clip")
clip_frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
  -of csv=p=0 -f h264 "$clip")
[ "$clip_frames" -eq $((clip_seconds * fps)) ] ||
  { echo "$clip holds $clip_frames frames, not $((clip_seconds * fps))" >&2; exit 1; }

work=$(mktemp -d)
quillbox_pid=""
cleanup() {
  [ -n "$quillbox_pid" ] && kill "$quillbox_pid" 2>/dev/null || true
  bench_stop_all
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# FFmpeg's CPU seconds for one publish of <frames> frames (it ends by itself).
ffmpeg_cpu() {  # <stream name> <frames> <extra ffmpeg arguments...>
  local name=$1 n=$2; shift 2
  local input=$work/input-$n.h264 i
  if [ ! -s "$input" ]; then
    for ((i = 0; i < n / (clip_seconds * fps); i++)); do cat "$clip"; done >"$input"
  fi
  bench_cpu_seconds /dev/null ffmpeg -nostdin -hide_banner -loglevel error \
      -f h264 -framerate $fps -i "$input" "$@" -f flv "$whole_url/$name" 2>"$work/ffmpeg-$name.err" ||
    { echo "FFmpeg ($name) failed:" >&2; cat "$work/ffmpeg-$name.err" >&2; return 1; }
}

# quillbox: publishes as <stream name> from a camera that has exactly <frames>
# frames (then nothing new) until the ingest has recorded <frames> video
# frames of it (one full file); its CPU time is read from /proc then. An
# endless camera would have kept the unpaced push going while the marker was
# noticed, and nginx names its files to the second, so a second file opened
# in the same second overwrote the first.
quillbox_cpu() {  # <stream name> <frames>
  local name=$1 data=$work/quillbox-$1
  mkdir -p "$data"
  printf '{\n  "youtube_enabled": true\n}' > "$data/config.json"
  QUILLBOX_DATA_DIR=$data API_PORT=$(bench_free_port) YOUTUBE_STREAM_KEY=$name \
    YOUTUBE_INGEST_URL=$url VDO_SIM_H264=$clip VDO_SIM_REALTIME=0 VDO_SIM_FPS=$fps VDO_SIM_FRAMES=$2 \
    "$quillbox" >"$work/$name.out" 2>&1 &
  quillbox_pid=$!
  local rss_max=0 rss ticks
  while ! grep -q "/$name-" "$work/ingest/full" 2>/dev/null; do
    kill -0 "$quillbox_pid" 2>/dev/null || { echo "quillbox ended early:" >&2; cat "$work/$name.out" >&2; exit 1; }
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$quillbox_pid/status")
    [ "${rss:-0}" -gt "$rss_max" ] && rss_max=$rss
    sleep 0.02
  done
  ticks=$(awk '{ print $14 + $15 }' "/proc/$quillbox_pid/stat")
  local hwm
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$quillbox_pid/status")
  kill "$quillbox_pid"; wait "$quillbox_pid" 2>/dev/null || true; quillbox_pid=""
  [ "$(grep -c "youtube: connected to" "$work/$name.out")" -eq 1 ] ||
    { echo "quillbox did not push in one connection:" >&2; cat "$work/$name.out" >&2; exit 1; }
  echo "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }') $rss_max $hwm"
}

status=0
declare -A q_cpu f_video f_audio
for seconds in "${durations[@]}"; do
  frames=$((seconds * fps))
  bench_stop_all
  rm -rf "$work/ingest"
  bench_start_ingest "$work/ingest" "$frames"
  url=$bench_ingest_url whole_url=$bench_ingest_whole_url
  : > "$work/ingest/full"

  read -r q q_rss q_hwm < <(quillbox_cpu "qb$seconds" "$frames")
  [ -n "${q:-}" ] || exit 1
  bench_same_work "$work/ingest" "qb$seconds" "$frames" "quillbox"
  fv=$(ffmpeg_cpu "ffvideo$seconds" "$frames" -c:v copy -an) || exit 1
  bench_same_work "$work/ingest" "ffvideo$seconds" "$frames" "FFmpeg video only"
  fa=$(ffmpeg_cpu "ffaudio$seconds" "$frames" -f lavfi -i anullsrc=r=44100:cl=stereo -map 0:v -map 1:a \
    -c:v copy -c:a aac -shortest) || exit 1
  bench_same_work "$work/ingest" "ffaudio$seconds" "$frames" "FFmpeg with AAC"
  rm -f "$work"/input-*.h264
  q_cpu[$seconds]=$q f_video[$seconds]=$fv f_audio[$seconds]=$fa

  echo "video: $clip x $((seconds / clip_seconds)) ($frames frames, ${seconds} s of camera time); the ingest recorded $frames frames of each publisher"
  echo "CPU seconds (user+sys): quillbox (video + silent AAC) $q, FFmpeg video only $fv, FFmpeg with AAC from anullsrc $fa"
  awk -v q="$q" -v v="$fv" -v a="$fa" -v s="$seconds" 'BEGIN {
    printf "ratio quillbox / FFmpeg video only (%d s): %.2f (target <= 1.0)\n", s, q / v
    printf "ratio quillbox / FFmpeg with AAC   (%d s): %.2f\n", s, q / a
  }'
  awk -v r="$q_rss" -v h="$q_hwm" -v c="$clip_bytes" 'BEGIN {
    printf "quillbox resident size while streaming: max %.1f MiB sampled, peak %.1f MiB (target < 16 MiB)\n", r / 1024, h / 1024
    printf "  of which the clip held by the simulated camera: %.1f MiB; without it: peak %.1f MiB\n", c / 1048576, h / 1024 - c / 1048576
  }'
  awk -v q="$q" -v v="$fv" 'BEGIN { exit !(q / v <= 1.0) }' || status=1
done

if [ "${#durations[@]}" -eq 2 ]; then
  awk -v q1="${q_cpu[60]}" -v q2="${q_cpu[600]}" -v v1="${f_video[60]}" -v v2="${f_video[600]}" \
      -v a1="${f_audio[60]}" -v a2="${f_audio[600]}" 'BEGIN {
    printf "steady state (600 s minus 60 s): quillbox %.3f s, FFmpeg video only %.3f s, FFmpeg with AAC %.3f s\n", q2 - q1, v2 - v1, a2 - a1
    if (v2 - v1 <= 0 || a2 - a1 <= 0) { print "steady state: FFmpeg did not take longer over 600 s; no ratio"; exit 1 }
    printf "steady-state ratio quillbox / FFmpeg video only: %.2f (target <= 0.3); / FFmpeg with AAC: %.2f\n", (q2 - q1) / (v2 - v1), (q2 - q1) / (a2 - a1)
    exit !((q2 - q1) / (v2 - v1) <= 0.3)
  }' || status=1
fi
exit $status
