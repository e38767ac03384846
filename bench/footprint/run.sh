#!/usr/bin/env bash
# Footprint of the camera builds: sizes, counts and ratios, no absolute times
# (those mean little under emulation).
#
#  1. Binary size per architecture: a stripped copy (the architecture's own
#     strip) in bytes, and text/data/bss from size. x86-64 is <build-dir>'s
#     binary; armhf and arm64 are build-armhf/ and build-arm64/ (make
#     build-armhf, make build-arm64), skipped when missing. The build type is
#     shown: the camera builds are RelWithDebInfo (-O2), the bench build
#     Release (-O3); build/quillbox (make build, -O2) is added when present so
#     that like can be compared with like.
#
#  2. Resident size (VmRSS, VmHWM from /proc/<pid>/status) on the simulated
#     camera playing the 360p sample clip in real time, natively for x86-64
#     and under qemu user-mode emulation for armhf and arm64:
#       idle: started, API up, recording and live push disabled, read a few
#             seconds after the API came up (both supervisors have polled);
#       busy: recording in 2 s segments to the local cloud and live push to
#             a local nginx-rtmp at once, VmRSS sampled every second for about
#             40 s of video, VmHWM at the end. The seconds of video that
#             reached the store and the ingest show whether the run kept up.
#     Under qemu the process is qemu's: translator, code cache and heap on
#     top of the emulated program. The program's own resident size is read
#     apart from /proc/<pid>/smaps: qemu keeps the emulated address space in
#     one block of host addresses (bench/footprint/resident.py); natively it
#     is the whole process. The ratio of the program's own size busy to the
#     native busy size is the figure to compare. A C program that only
#     waits is measured the same way, natively and under qemu, as a check
#     of the method (its own size should be about the native one) and to
#     show qemu's fixed cost. The simulated camera holds the whole clip in
#     the process (a camera's frames live in its video service); its size
#     is printed with the table.
#
#  3. Instructions per minute of video and per frame, x86-64, counted by
#     valgrind's callgrind (user-space instructions of every thread; the
#     kernel's share, sockets and file writes, is not counted; perf's
#     hardware counters are not available on this machine). Three runs of
#     <build-dir>/quillbox start together, the camera in real time at 30 fps
#     as on a camera: idle (both jobs disabled), recording only (2 s
#     segments) and live push only. The recording run is stopped as soon as
#     its 30th segment (60 s of video) is stored, right after a cut, so that
#     next to nothing is captured but not yet stored; the idle run is
#     stopped with it, so both last the same time. The live run is stopped
#     once the ingest has recorded 1800 frames. A job's cost is its run's
#     count minus the idle run's (start-up, supervisors' polls and API;
#     idle grows by a few thousand instructions a second, far below the
#     figures), divided by the frames that reached the store (ffprobe
#     -count_packets on the run's init segment and media segments joined)
#     or the ingest (the same on nginx's recording of the stream).
#     A minute of video is 1800 delivered frames. The table also shows the
#     frames quillbox took from the camera (callgrind's call count: a few
#     more than delivered, namely frames before the first key frame, which
#     are not sent, and frames in flight at the stop) and the delivered
#     video's span by its timestamps (frames / 30 unless the camera dropped
#     frames because the slowed program fell behind).
#     The simulated camera runs inside the process; its share (every call
#     into the vdo_* camera interface, inclusive: loading and splitting the
#     clip, copying frames into buffers) is taken out to give quillbox's own
#     figure, and shown separately.
#
# The table is printed and written to <build-dir>/footprint/figures.txt.
# FOOTPRINT_RESIDENT=0 leaves out part 2 (the emulated runs take the longest).
#   bench/footprint/run.sh <build-dir>

# The table rows' printf formats are held in variables.
# shellcheck disable=SC2059
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:?usage: run.sh <build-dir>}")
source "$root/bench/common/local_system.sh"

native_bin=$build/quillbox
clip=$build/sample-clip.h264
fps=30
segment_seconds=2
busy_seconds=40
cg_segments=30                     # 60 s of video in 2 s segments
cg_frames=$((cg_segments * segment_seconds * fps))
for f in "$native_bin" "$clip"; do [ -e "$f" ] || { echo "no $f (make bench builds it)" >&2; exit 1; }; done

out_dir=$build/footprint
mkdir -p "$out_dir"
work=$(mktemp -d)
trap 'bench_stop_all; rm -rf "$work"' EXIT

# Architectures: name, binary, tool prefix (strip, size, gcc), qemu runner.
arches=(x86-64)
declare -A bin=([x86-64]=$native_bin) prefix=([x86-64]="") runner=([x86-64]="")
for a in armhf:arm-linux-gnueabihf-:qemu-arm-static arm64:aarch64-linux-gnu-:qemu-aarch64-static; do
  IFS=: read -r name pre qemu <<<"$a"
  if [ -x "$root/build-$name/quillbox" ]; then
    arches+=("$name"); bin[$name]=$root/build-$name/quillbox; prefix[$name]=$pre; runner[$name]=$qemu
  else
    echo "skipping $name: no build-$name/quillbox (make build-$name)"
  fi
done

build_type() { sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$(dirname "$1")/CMakeCache.txt" 2>/dev/null || echo "?"; }

# --- 1. binary size ----------------------------------------------------------
size_format='  %-20s %10s %10s %8s %8s  %s\n'
size_row() {  # <label> <binary> <tool prefix>
  cp "$2" "$work/stripped"
  "${3}strip" "$work/stripped"
  local text data bss
  read -r text data bss _ < <("${3}size" "$work/stripped" | awk 'NR == 2')
  printf "$size_format" "$1" "$(stat -c %s "$work/stripped")" "$text" "$data" "$bss" "$(build_type "$2")"
}
sizes=$(printf "$size_format" "binary, stripped" bytes text data bss "build type")$'\n'
for a in "${arches[@]}"; do sizes+=$(size_row "$a" "${bin[$a]}" "${prefix[$a]}")$'\n'; done
[ -x "$root/build/quillbox" ] && sizes+=$(size_row "x86-64 (build/)" "$root/build/quillbox" "")$'\n'

# --- the local cloud and ingest, shared by every run below --------------------
bench_start_cloud "$work/cloud"
bench_start_ingest "$work/ingest" "$cg_frames"
objects_dir=$bench_objects/dev-camera

# Starts quillbox on the simulated camera with <settings> as its settings
# file, under <runner...> (nothing, qemu or valgrind); waits until its API is
# up. Sets qb_pid; the log is <data dir>/out.log.
start_quillbox() {  # <data dir> <settings json> [runner...] <binary>
  local data=$1
  mkdir -p "$data"
  printf '%s' "$2" >"$data/config.json"
  shift 2
  env -u PRESIGN_URL -u YOUTUBE_STREAM_KEY -u YOUTUBE_INGEST_URL -u API_BIND -u VDO_SIM_REALTIME \
    QUILLBOX_DATA_DIR="$data" API_PORT="$(bench_free_port)" DEVICE_MAC=accc8e0a1b2c \
    VDO_SIM_H264="$clip" VDO_SIM_FPS=$fps "$@" >"$data/out.log" 2>&1 &
  qb_pid=$!
  bench_pids+=("$qb_pid")
  bench_wait_until 120 "$qb_pid" grep -qs 'API listening on' "$data/out.log" ||
    { echo "quillbox did not start:" >&2; tail -20 "$data/out.log" >&2; return 1; }
}

stop() {  # <pid...>
  kill -TERM "$@" 2>/dev/null || true
  local pid
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}

recording='"enabled": true, "segment_seconds": '$segment_seconds', "presign_url": "'$bench_presign_url'"'
live() { echo '"youtube_enabled": true, "youtube_stream_key": "'"$1"'", "youtube_ingest_url": "'"$bench_ingest_url"'"'; }

status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }  # <pid> <VmRSS|VmHWM>
newest_run() { find "$objects_dir" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | sort | tail -1; }
segments_in() { find "$1" -name '*.m4s' 2>/dev/null | wc -l; }
# "<frames> <seconds>" of the video in <file>: frames counted, seconds from
# its timestamps (fewer frames than seconds x fps: frames were lost).
video_in() {  # <file>
  ffprobe -v error -count_packets -select_streams v:0 \
    -show_entries stream=nb_read_packets:format=duration -of default=nw=1:nk=1 "$1" | paste -sd' '
}

# Video stored by the recording run in <folder>: init and media segments
# (named by their start in ms, all of one width) joined in time order.
stored_video() {  # <run folder>
  [ -f "$1/init.mp4" ] || { echo 0 0; return; }
  find "$1" -name '*.m4s' | sort | xargs cat "$1/init.mp4" >"$work/joined.mp4"
  video_in "$work/joined.mp4"
}
# Video of stream <key> recorded by the ingest, all its files together.
ingest_video() {  # <stream key>
  local f
  for f in "$work/ingest/rec/$1"*.flv; do [ -s "$f" ] && video_in "$f"; done |
    awk '{ n += $1; s += $2 } END { printf "%d %.3f\n", n, s }'
}

# --- 3. instructions per minute of video (callgrind) --------------------------
# Measured first, before the emulated runs load the machine: the three runs
# side by side, each slowed ~50 times by callgrind but pacing in real time.
echo "callgrind: idle, recording only and live push only, $((cg_frames / fps)) s of video each"
callgrind=(valgrind --tool=callgrind)
start_quillbox "$work/cg-idle" '{}' "${callgrind[@]}" --callgrind-out-file="$work/cg-idle.out" "$native_bin"
idle_pid=$qb_pid
start_quillbox "$work/cg-rec" "{$recording}" "${callgrind[@]}" --callgrind-out-file="$work/cg-rec.out" "$native_bin"
rec_pid=$qb_pid
start_quillbox "$work/cg-live" "{$(live cg-live)}" "${callgrind[@]}" --callgrind-out-file="$work/cg-live.out" "$native_bin"
live_pid=$qb_pid
enough_segments() { local run; run=$(newest_run); [ -n "$run" ] && (($(segments_in "$run") >= cg_segments)); }
ingest_full() { grep -qs "/$1" "$work/ingest/full"; }
bench_wait_until 300 "$rec_pid" enough_segments ||
  { echo "the recording run stored too little:" >&2; tail -20 "$work/cg-rec/out.log" >&2; exit 1; }
stop "$rec_pid" "$idle_pid"
rec_run=$(newest_run)
bench_wait_until 300 "$live_pid" ingest_full cg-live ||
  { echo "the live push run delivered too little:" >&2; tail -20 "$work/cg-live/out.log" >&2; exit 1; }
stop "$live_pid"
read -r rec_frames rec_seconds < <(stored_video "$rec_run")
read -r live_frames live_seconds < <(ingest_video cg-live)
instructions=$(python3 "$root/bench/footprint/callgrind_figures.py" "$fps" \
  "$work/cg-idle.out" "recording only" "$work/cg-rec.out" "$rec_frames" "$rec_seconds" \
  "live push only" "$work/cg-live.out" "$live_frames" "$live_seconds")

# --- 2. resident size ----------------------------------------------------------
# A C program that only waits: what a process costs natively and under qemu.
printf '#include <stdio.h>\n#include <unistd.h>\nint main(void) { puts("ready"); fflush(stdout); pause(); return 0; }\n' >"$work/trivial.c"

# "<VmRSS> <program's own>" in KiB of process <pid> running <binary>.
resident() {  # <pid> <arch> <binary>
  python3 "$root/bench/footprint/resident.py" "$1" ${runner[$2]:+"$(realpath "$3")"}
}

declare -A trivial idle busy busy_hwm stored streamed
[ "${FOOTPRINT_RESIDENT:-1}" = 0 ] && arches=()
for a in "${arches[@]}"; do
  echo "resident size: $a${runner[$a]:+ under ${runner[$a]}}"
  "${prefix[$a]}gcc" -O2 -o "$work/trivial-$a" "$work/trivial.c"
  ${runner[$a]:+"${runner[$a]}"} "$work/trivial-$a" >"$work/trivial-$a.out" &
  pid=$!
  bench_pids+=("$pid")
  bench_wait_until 30 "$pid" grep -qs ready "$work/trivial-$a.out"
  trivial[$a]=$(resident "$pid" "$a" "$work/trivial-$a")
  stop "$pid"

  start_quillbox "$work/idle-$a" '{}' ${runner[$a]:+"${runner[$a]}"} "${bin[$a]}"
  sleep 3  # both supervisors poll once at start; read after they have
  idle[$a]="$(resident "$qb_pid" "$a" "${bin[$a]}") $(status_kib "$qb_pid" VmHWM)"
  stop "$qb_pid"

  start_quillbox "$work/busy-$a" "{$recording, $(live "busy-$a")}" ${runner[$a]:+"${runner[$a]}"} "${bin[$a]}"
  max_rss=0 max_own=0 until=$((SECONDS + busy_seconds))
  while ((SECONDS < until)); do
    read -r rss own < <(resident "$qb_pid" "$a" "${bin[$a]}")
    ((rss > max_rss)) && max_rss=$rss
    ((own > max_own)) && max_own=$own
    sleep 1
  done
  busy[$a]="$max_rss $max_own"
  busy_hwm[$a]=$(status_kib "$qb_pid" VmHWM)
  stop "$qb_pid"
  read -r _ "stored[$a]" < <(stored_video "$(newest_run)")
  read -r _ "streamed[$a]" < <(ingest_video "busy-$a")
done

row_format='  %-20s %9s %9s %9s %9s %9s %9s %9s %9s %9s  %s\n'
memory=$(printf "$row_format" "resident size, KiB" "idle" "" "busy" "" "own" "own" "own busy" "trivial" "trivial" "video s stored"
         printf "$row_format" "" "RSS" "HWM" "RSS" "HWM" "idle" "busy" "/ native" "RSS" "own" "/ streamed")$'\n'
read -r _ native_own <<<"${busy[x86-64]:-0 1}"
for a in "${arches[@]}"; do
  read -r irss iown ihwm <<<"${idle[$a]}"
  read -r brss bown <<<"${busy[$a]}"
  read -r trss town <<<"${trivial[$a]}"
  memory+=$(printf "$row_format" "$a${runner[$a]:+ (qemu)}" "$irss" "$ihwm" "$brss" "${busy_hwm[$a]}" \
    "$iown" "$bown" "$(awk -v o="$bown" -v n="$native_own" 'BEGIN { printf "%.2f", o / n }')" \
    "$trss" "$town" "$(printf '%.1f / %.1f' "${stored[$a]}" "${streamed[$a]}")")$'\n'
done
memory+="  busy: recording ${segment_seconds} s segments and streaming at once; RSS and own are the highest of samples"$'\n'
memory+="  own: natively the whole process; under qemu the emulated program's pages only (-1: not found)"$'\n'
memory+="  simulated camera's clip, held in every quillbox process: $(($(stat -c %s "$clip") / 1024)) KiB"$'\n'

{
  echo "footprint of quillbox ($(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "?"))"
  echo
  printf '%s\n' "$sizes" "$memory" "$instructions"
} | tee "$out_dir/figures.txt"
echo "written to $out_dir/figures.txt"
