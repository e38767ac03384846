# shellcheck shell=bash disable=SC2034  # sourced; callers read the bench_* results
# Shared by the benchmark scripts that run quillbox against the local cloud and
# a local RTMP ingest, all on loopback. Source it from a script that has
# `set -euo pipefail`; every process started here is remembered in bench_pids
# and bench_stop_all (call it from the script's EXIT trap) stops them.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bench_pids=()

# Stops every process started here, newest first, and waits for them.
bench_stop_all() {
  local i
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do kill -TERM "${bench_pids[i]}" 2>/dev/null || true; done
  for i in "${bench_pids[@]}"; do wait "$i" 2>/dev/null || true; done
  bench_pids=()
}

# Runs <command...> and prints the CPU seconds (user + system) it and its
# children used, as one figure ("0.411"); its standard output goes to
# <out file>. Read from the kernel's accounting of the waited-for child
# (getrusage), not from a shell's `time` text, whose form depends on the
# shell and the locale. Fails with the command's status.
bench_cpu_seconds() {  # <out file> <command...>
  local out=$1
  shift
  python3 - "$@" 3>&1 >"$out" <<'PY' && return 0
import os, resource, subprocess, sys
status = subprocess.run(sys.argv[1:]).returncode
r = resource.getrusage(resource.RUSAGE_CHILDREN)
os.write(3, f"{r.ru_utime + r.ru_stime:.3f}\n".encode())
sys.exit(status)
PY
}

# A loopback TCP port that nothing listens on at the moment.
bench_free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Polls `command...` every 0.1 s until it succeeds; fails after <seconds>, or
# at once when process <pid> has ended.
bench_wait_until() {  # <seconds> <pid> <command...>
  local deadline=$((SECONDS + $1)) pid=$2
  shift 2
  while ((SECONDS < deadline)); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# The local cloud (object store and presign service) below <data dir>, with
# its log in <data dir>.log. Sets bench_presign_url (the device's presign
# URL, token included) and bench_objects (the bucket's folder).
bench_start_cloud() {  # <data dir> [start.js options...]
  local dir=$1 ready=""
  shift
  bash "$bench_root/scripts/cloud-modules.sh"
  node "$bench_root/dev/cloud/start.js" --data "$dir" "$@" >"$dir.log" 2>&1 &
  bench_pids+=($!)
  bench_wait_until 30 "${bench_pids[-1]}" grep -q '^cloud: ready' "$dir.log" ||
    { echo "the local cloud did not start:" >&2; cat "$dir.log" >&2; return 1; }
  ready=$(grep -m1 '^cloud: ready' "$dir.log")
  bench_presign_url=$(cat "$(sed -n 's/.* presign_url_file=\([^ ]*\).*/\1/p' <<<"$ready")")
  bench_objects=$(sed -n 's/.* objects=\([^ ]*\).*/\1/p' <<<"$ready")
}

# nginx-rtmp on a free loopback port, configured from bench/live/nginx.conf.in:
# it records the video of each publish to <dir>/rec/<stream key>-<time>.flv
# and appends the path of each file it closes to <dir>/full. Sets
# bench_ingest_url (rtmp://127.0.0.1:<port>/live2: files of at most <frames>
# frames, closed when full) and bench_ingest_whole_url (.../whole: one file
# per publish, closed at its end; for publishers that end by themselves).
bench_start_ingest() {  # <dir> <frames>
  local dir=$1 port
  port=$(bench_free_port)
  mkdir -p "$dir/rec"
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@FRAMES@|$2|g" \
    "$bench_root/bench/live/nginx.conf.in" >"$dir/nginx.conf"
  nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  bench_pids+=($!)
  bench_wait_until 10 "${bench_pids[-1]}" eval "(exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" ||
    { echo "the ingest did not start:" >&2; cat "$dir/error.log" >&2; return 1; }
  bench_ingest_url=rtmp://127.0.0.1:$port/live2
  bench_ingest_whole_url=rtmp://127.0.0.1:$port/whole
}

# Video frames the ingest in <dir> recorded of stream <name> (its files,
# record_max_frames each, so a long publish may span several). A file nginx
# opened after the last frame holds no video and counts 0.
bench_ingest_frames() {  # <dir> <stream name>
  local total=0 n f
  for f in "$1"/rec/"$2"-*.flv; do
    [ -s "$f" ] || continue
    n=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets \
      -of csv=p=0 "$f" 2>/dev/null) || n=0
    total=$((total + ${n:-0}))
  done
  echo "$total"
}

# Fails loudly when the ingest in <dir> did not get exactly <frames> frames
# of <name>: a comparison is only printed for publishers that did the same work.
# Waits first (up to 30 s) until nginx has closed a file of <name>: a
# publisher that has ended may still have frames in flight, and a file that
# is still being written reads short.
bench_same_work() {  # <dir> <stream name> <frames> <who>
  local got deadline=$((SECONDS + 30))
  until grep -qs "/$2-" "$1/full"; do
    ((SECONDS < deadline)) || break
    sleep 0.1
  done
  got=$(bench_ingest_frames "$1" "$2")
  if [ "$got" -ne "$3" ]; then
    echo "NOT THE SAME WORK: the ingest recorded $got video frames of $4, expected $3" >&2
    exit 1
  fi
}

# 5 s of 1080p at 30 fps, a key frame every second, about 4 Mbit/s like a
# camera's main stream, played in a loop; cached in <build dir>. The
# simulated camera holds the clip in the process's memory (on a camera the
# frames live in the video service), so it is kept short. Sets bench_clip.
bench_recording_clip() {  # <build dir>
  bench_clip="$1/bench-1080p-5s.h264"
  [ -f "$bench_clip" ] && return 0
  echo "generating the 1080p clip"
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 5 \
    -c:v libx264 -preset veryfast -b:v 4M -maxrate 4M -bufsize 8M -pix_fmt yuv420p -threads 2 \
    -x264-params aud=1:repeat-headers=1:keyint=30:min-keyint=30:scenecut=0:bframes=0 \
    -bsf:v h264_mp4toannexb -f h264 "$bench_clip.tmp"
  mv "$bench_clip.tmp" "$bench_clip"
}
