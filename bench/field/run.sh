#!/usr/bin/env bash
# Recording as a camera in the field runs it: <build-dir>/quillbox on the
# simulated camera in real time (a 1080p clip of about 4 Mbit/s, a key frame
# every second) recording into the local cloud, whose store is slowed with
# --rate as a stand-in for the site's uplink. One row per uplink (unlimited,
# 2, 1.2 and 0.8 x the video's bit rate) and segment length (10 s, 30 s), each
# for at least FIELD_SECONDS (default 90) of camera time, plus one outage row:
# 10 s segments, the store refusing every PUT for 60 s, then healthy. Two
# rows record cameras of a higher bit rate, whose segments outgrow the upload
# queue's configured 32 MiB: 60 s segments at 6 Mbit/s and 30 s segments at
# 16 Mbit/s (clips of that rate made here), each through an uplink of 1.5 x
# the video's bit rate, for at least two segments of camera time.
#
# Each row: the run is switched off through the API once the camera's time
# is reached, and its last upload and final manifest are waited for; the
# camera stream's release line (VDO_SIM_REPORT_EVERY) gives the frames the
# camera delivered and dropped. Then:
#   stored      frames ffprobe -count_frames counts in init + the final
#               manifest's segments joined in manifest order
#   cut/stored/dropped   segments: stored = listed in the final manifest,
#               dropped = quillbox's log lines that drop a segment, cut = both
#   peak RSS    VmHWM of the process at the end
#   decode errors   lines of ffmpeg -v error decoding the joined file
# A row fails loudly when its camera time was not reached, no frame arrived
# or no final manifest was written.
#
# usage: bench/field/run.sh <build-dir>
#   FIELD_SECONDS=90     camera time of each row
#   FIELD_ROWS="..."     only these rows, e.g. "unlimited/10 0.8x/30 outage 1.5x/60@6"
#   FIELD_KEEP=1         keep the rows' files (logs, stored objects, joined.mp4)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build-bench}")
source bench/common/local_system.sh
seconds=${FIELD_SECONDS:-90}
outage_start=20 outage_seconds=60
work=$(mktemp -d)
if [ -n "${FIELD_KEEP:-}" ]; then
  trap 'bench_stop_all; echo "kept $work"' EXIT
else
  trap 'bench_stop_all; rm -rf "$work"' EXIT
fi
[ -x "$build/quillbox" ] || { echo "no $build/quillbox" >&2; exit 1; }

# The same clip as bench/recording (5 s of 1080p at 30 fps, played in a loop).
bench_recording_clip "$build"
clip=$bench_clip
# A 1080p clip of <mbit> Mbit/s: the test pattern under moving noise, so that
# the encoder spends the bits. Prints its path.
rate_clip() {  # <mbit>
  local out="$build/bench-1080p-5s-$1M.h264"
  if [ ! -f "$out" ]; then
    echo "generating the $1 Mbit/s 1080p clip" >&2
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi \
      -i "testsrc2=size=1920x1080:rate=30,noise=alls=24:allf=t" -t 5 \
      -c:v libx264 -preset veryfast -b:v "$1M" -minrate "$1M" -maxrate "$1M" -bufsize "$1M" \
      -pix_fmt yuv420p -threads 2 \
      -x264-params aud=1:repeat-headers=1:keyint=30:min-keyint=30:scenecut=0:bframes=0 \
      -bsf:v h264_mp4toannexb -f h264 "$out.tmp"
    mv "$out.tmp" "$out"
  fi
  echo "$out"
}
# Bytes per second of a clip played at 30 fps.
clip_bps() {  # <clip>
  local frames
  frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
    -of csv=p=0 "$1")
  echo $(($(stat -c %s "$1") * 30 / frames))
}
video_bps=$(clip_bps "$clip")
echo "video: $((video_bps * 8 / 1000)) kbit/s; $seconds s of camera time per row"

rows=()
for seg in 10 30; do for up in unlimited 2x 1.2x 0.8x; do rows+=("$up/$seg"); done; done
rows+=(outage 1.5x/60@6 1.5x/30@16)
if [ -n "${FIELD_ROWS:-}" ]; then read -ra rows <<<"$FIELD_ROWS"; fi

fail() { echo "FIELD BENCHMARK FAILED: $*" >&2; exit 1; }

# The newest "vdo-sim: at <s> s: <n> frames delivered, <m> dropped" line of <file>: "<s> <n> <m>".
camera_counts() { sed -n 's/^vdo-sim: at \([0-9]*\) s: \([0-9]*\) frames delivered, \([0-9]*\) dropped$/\1 \2 \3/p' "$1" | tail -1; }

results="$work/results"
: >"$results"
run_row() {  # <name>: <uplink>/<segment s>[@<Mbit/s of the clip>], or outage
  local name=$1 up seg rate=0 target=$seconds dir ready store qb_pid api row_clip=$clip row_bps=$video_bps
  if [ "$name" = outage ]; then
    up=unlimited seg=10 target=$((seconds > outage_start + outage_seconds + 30 ? seconds : outage_start + outage_seconds + 30))
  else
    up=${name%/*} seg=${name#*/}
    if [[ $seg == *@* ]]; then
      row_clip=$(rate_clip "${seg#*@}")
      row_bps=$(clip_bps "$row_clip")
      seg=${seg%@*}
    fi
    # At least two whole segments and the start of a third.
    ((target >= 2 * seg + 10)) || target=$((2 * seg + 10))
  fi
  case $up in
    unlimited) rate=0 ;;
    *x) rate=$(python3 -c "print(round(${up%x} * $row_bps))") ;;
  esac
  dir="$work/$(tr '/.' '__' <<<"$name")"
  mkdir -p "$dir/qb"
  bench_start_cloud "$dir/cloud" --rate "$rate"
  ready=$(grep -m1 '^cloud: ready' "$dir/cloud.log")
  store=$(sed -n 's/.* store=\([^ ]*\).*/\1/p' <<<"$ready")
  printf '{"enabled": true, "segment_seconds": %s, "presign_url": "%s"}' "$seg" "$bench_presign_url" \
    >"$dir/qb/config.json"
  api=$(bench_free_port)
  env -u PRESIGN_URL -u YOUTUBE_STREAM_KEY -u API_BIND QUILLBOX_DATA_DIR="$dir/qb" API_PORT="$api" \
    DEVICE_MAC=accc8e0a1b2c VDO_SIM_REALTIME=1 VDO_SIM_H264="$row_clip" VDO_SIM_FPS=30 \
    VDO_SIM_REPORT_EVERY=5 "$build/quillbox" >"$dir/out.log" 2>"$dir/err.log" &
  qb_pid=$!
  bench_pids+=("$qb_pid")
  echo "row $name: $((row_bps * 8 / 1000)) kbit/s, store at $rate B/s, $seg s segments, $target s of camera time"
  local outage_on=0 outage_off=0 t=0
  while :; do
    kill -0 "$qb_pid" 2>/dev/null || { tail -20 "$dir/out.log" "$dir/err.log" >&2; fail "$name: quillbox ended"; }
    read -r t _ _ <<<"$(camera_counts "$dir/err.log")" || true
    t=${t:-0}
    if [ "$name" = outage ]; then
      if [ $outage_on = 0 ] && [ "$t" -ge $outage_start ]; then
        curl -fsS -X POST "$store/_admin/fail-put" -H 'Content-Type: application/json' \
          -d '{"pattern":"","status":503}' >/dev/null
        outage_on=$SECONDS
        echo "  store refuses every PUT from camera time $t s"
      elif [ $outage_on != 0 ] && [ $outage_off = 0 ] && ((SECONDS - outage_on >= outage_seconds)); then
        curl -fsS -X DELETE "$store/_admin/fail-put" >/dev/null
        outage_off=$SECONDS
        echo "  store healthy again at camera time $t s"
      fi
    fi
    [ "$t" -ge "$target" ] && { [ "$name" != outage ] || [ $outage_off != 0 ]; } && break
    sleep 1
  done
  curl -fsS -X POST "http://127.0.0.1:$api/local/quillbox/api?action=config" \
    -d '{"enabled":false}' >/dev/null
  bench_wait_until 300 "$qb_pid" grep -q 'recording: run stopped' "$dir/out.log" ||
    fail "$name: the run did not stop within 300 s"
  bench_wait_until 10 "$qb_pid" grep -q '^vdo-sim: [0-9]* frames dropped' "$dir/err.log" ||
    fail "$name: the camera stream was not released"
  local hwm delivered dropped
  hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$qb_pid/status")
  read -r t delivered dropped <<<"$(camera_counts "$dir/err.log")"
  kill -TERM "$qb_pid"; wait "$qb_pid" 2>/dev/null || true
  [ "$t" -ge "$target" ] || fail "$name: camera time $t s, wanted $target s"
  [ "$delivered" -gt 0 ] || fail "$name: the camera delivered no frame"

  local run manifest joined stored_frames decode_errors listed largest
  run=$(find "$bench_objects" -mindepth 2 -maxdepth 2 -type d | sort | tail -1)
  manifest="$run/manifest.json"
  [ -f "$manifest" ] || fail "$name: no manifest"
  jq -e '.ended_ms != null' "$manifest" >/dev/null || fail "$name: no final manifest (ended_ms null)"
  joined="$dir/joined.mp4"
  {
    cat "$run/init.mp4"
    for ts in $(jq -r '.segments[]' "$manifest"); do cat "$run/$ts.m4s"; done
  } >"$joined"
  listed=$(jq '.segments | length' "$manifest")
  stored_frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$joined" 2>/dev/null || echo 0)
  local decode_text
  decode_text=$(ffmpeg -nostdin -v error -i "$joined" -f null - 2>&1 || true)
  decode_errors=$(grep -c . <<<"$decode_text" || true)
  [ -z "$decode_text" ] || echo "  ffmpeg: $(head -3 <<<"$decode_text" | tr '\n' ' ')"
  largest=$(find "$run" -name '*.m4s' -printf '%s\n' | sort -n | tail -1)
  local seg_dropped
  seg_dropped=$(grep -cE 'recording: .*(seg [0-9]+.*(dropped|dropping)|dropping seg [0-9])' "$dir/out.log" || true)
  echo "$name $up $seg $t $delivered ${stored_frames:-0} $dropped $((listed + seg_dropped)) $listed $seg_dropped $hwm $decode_errors ${largest:-0} $rate $row_bps" >>"$results"
  bench_stop_all
}

for row in "${rows[@]}"; do run_row "$row"; done

python3 - "$results" "$video_bps" <<'PY'
import sys
video = int(sys.argv[2])
print()
print(f"{'uplink':<30} {'segment':>7} {'camera':>7} {'delivered':>9} {'stored':>7} {'cam dropped':>11} "
      f"{'segs cut/stored/dropped':>23} {'peak RSS':>9} {'decode err':>10}  targets")
for line in open(sys.argv[1]):
    (name, up, seg, t, delivered, stored, dropped, cut, listed, seg_dropped, hwm_kib, errors,
     largest, rate, row_bps) = line.split()
    delivered, stored, dropped, errors = int(delivered), int(stored), int(dropped), int(errors)
    hwm = int(hwm_kib) * 1024
    label = "unlimited" if up == "unlimited" else f"{up} ({int(rate) * 8 / 1e6:.1f} Mbit/s)"
    if int(row_bps) != video:
        label += f" of {int(row_bps) * 8 / 1e6:.1f}"
    if name == "outage":
        label = "outage 60 s, unlimited"
    missed = []
    if dropped:
        missed.append("camera dropped frames")
    factor = None if up == "unlimited" else float(up[:-1])
    if name != "outage" and (factor is None or factor >= 1.2):
        if stored != delivered:
            missed.append("stored != delivered")
        if int(seg_dropped):
            missed.append("segments dropped")
        if errors:
            missed.append("decode errors")
    if factor is not None and factor < 1:
        if hwm >= 80 * 2**20:
            missed.append("RSS >= 80 MiB")
    if factor == 1.2 and seg == "30" and hwm > 2.2 * int(largest) + 16 * 2**20:
        missed.append(f"RSS > 2.2 x segment ({int(largest) / 2**20:.1f} MiB) + 16 MiB")
    print(f"{label:<30} {seg + ' s':>7} {t + ' s':>7} {delivered:>9} {stored:>7} {dropped:>11} "
          f"{cut + ' / ' + listed + ' / ' + seg_dropped:>23} {hwm / 2**20:>5.1f} MiB {errors:>10}  "
          f"{'met' if not missed else 'MISSED: ' + ', '.join(missed)}")
PY
