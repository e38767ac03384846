#!/usr/bin/env bash
# The live push on a real uplink: <build-dir>/quillbox in a network namespace
# whose only way out is a veth pair shaped by a token bucket (dev/uplink/uplink.sh),
# on the simulated camera in real time (the 1080p clip of bench/recording, about
# 4 Mbit/s, a key frame every second), pushing to a local nginx-rtmp.
#
# Rows: the uplink at 0.6, 0.9 and 1.5 x the video's bit rate, live only, for
# UPLINK_SECONDS (default 120) each; then both jobs (recording in 10 s
# segments with the spool on, and live) on 1.5 x for UPLINK_SECONDS, then
# unlimited until the recording has caught up.
#
# Each row: the pictures the ingest recorded are decoded and each one's
# checksum (ffmpeg framemd5) must be one of the clip's decoded pictures (a
# picture predicted from one that was never sent fails this); the status
# action's frames_skipped and frames_sent; the frames the camera dropped
# because nobody fetched them; resident size 20 s in and at the end. The
# both-jobs row also gives the segments stored while the link was limited
# and in the end, and the camera frames the stored recording holds.
#
# usage: bench/uplink/run.sh <build-dir>      (root: namespaces and tc)
#   UPLINK_SECONDS=120   UPLINK_ROWS="0.6x 0.9x 1.5x both"   UPLINK_KEEP=1
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=$(realpath "${1:-build-bench}")
source bench/common/local_system.sh
seconds=${UPLINK_SECONDS:-120}
uplink=$root/dev/uplink/uplink.sh
[ -x "$build/quillbox" ] || { echo "no $build/quillbox" >&2; exit 1; }
bash "$uplink" check || { echo "uplink benchmark skipped: network namespaces or tc are not available here" >&2; exit 0; }
work=$(mktemp -d)
names=()
cleanup() {
  bench_stop_all
  for n in "${names[@]}"; do bash "$uplink" down "$n" "$work/$n/uplink" || true; done
  if [ -n "${UPLINK_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

bench_recording_clip "$build"
clip=$bench_clip
frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$clip")
kbit=$(($(stat -c %s "$clip") * 8 * 30 / frames / 1000))
ffmpeg -nostdin -v error -i "$clip" -f framemd5 - | awk -F', *' '!/^#/ {print $6}' | sort -u >"$work/clip.md5"
echo "video: $kbit kbit/s; $(wc -l <"$work/clip.md5") distinct pictures in the clip; $seconds s per row"

status() { curl -fsS "http://127.0.0.1:$1/local/quillbox/api?action=status"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

results=$work/results
: >"$results"
run_row() {  # <row>
  local row=$1 factor dir name api port ready host qb kb rec=false
  case $row in both) factor=1.5 rec=true ;; *) factor=${row%x} ;; esac
  name=bu$(tr -d '.' <<<"$row")
  names+=("$name")
  dir=$work/$name
  mkdir -p "$dir/qb" "$dir/ingest"
  bench_start_ingest "$dir/ingest" 1000000
  port=${bench_ingest_url##*:}; port=${port%%/*}
  local ports=$port presign_port="" store_port=""
  if $rec; then
    bench_start_cloud "$dir/cloud"
    presign_port=$(sed -n 's|^http://127.0.0.1:\([0-9]*\)/.*|\1|p' <<<"$bench_presign_url")
    store_port=$(grep -m1 '^cloud: ready' "$dir/cloud.log" | sed -n 's|.* store=http://127.0.0.1:\([0-9]*\).*|\1|p')
    ports="$ports,$presign_port,$store_port"
  fi
  api=$(bench_free_port)
  kb=$(python3 -c "print(round($factor * $kbit))")
  ready=$(bash "$uplink" up "$name" "$kb" "$ports" "$api" "$dir/uplink")
  host=$(sed -n 's/.* host=\([^ ]*\).*/\1/p' <<<"$ready")
  printf '{"enabled": %s, "segment_seconds": 10, "presign_url": "%s", "spool_enabled": true, "youtube_enabled": true, "youtube_stream_key": "bench", "youtube_ingest_url": "rtmp://%s:%s/live2"}' \
    "$rec" "${bench_presign_url:-}" "$host" "$port" >"$dir/qb/config.json"
  env -u PRESIGN_URL -u YOUTUBE_STREAM_KEY -u YOUTUBE_INGEST_URL -u API_BIND QUILLBOX_DATA_DIR="$dir/qb" \
    QUILLBOX_SPOOL_DIR="$dir/spool" API_PORT="$api" DEVICE_MAC=accc8e0a1b2c VDO_SIM_REALTIME=1 \
    VDO_SIM_H264="$clip" VDO_SIM_FPS=30 VDO_SIM_REPORT_EVERY=5 \
    bash "$uplink" run "$name" "$build/quillbox" >"$dir/out.log" 2>"$dir/err.log" &
  qb=$!
  bench_pids+=("$qb")
  echo "row $row: uplink $kb kbit/s"
  sleep 20
  local rss_early rss_end limited_segs=0 all_segs=0 left=0 stored_frames=0
  rss_early=$(rss_kib "$qb")
  sleep $((seconds - 20))
  rss_end=$(rss_kib "$qb")
  if $rec; then
    limited_segs=$(find "$bench_objects" -name '*.m4s' | wc -l)
    bash "$uplink" rate "$name" unlimited
    # Caught up: the spool empty and nothing waiting in the queue.
    local deadline=$((SECONDS + 300))
    while ((SECONDS < deadline)); do
      [ -z "$(find "$dir/spool" -name '*.seg' 2>/dev/null)" ] &&
        [ "$(status "$api" | jq '.recording.queue_bytes')" = 0 ] && break
      sleep 2
    done
  fi
  local live
  live=$(status "$api" | jq -c '.live')
  curl -fsS -X POST "http://127.0.0.1:$api/local/quillbox/api?action=config" \
    -d '{"enabled":false,"youtube_enabled":false}' >/dev/null
  bench_wait_until 120 "$qb" grep -q 'stopped RTMP push' "$dir/out.log" || echo "  the push did not stop" >&2
  if $rec; then
    bench_wait_until 120 "$qb" grep -q 'recording: run stopped' "$dir/out.log" || echo "  the run did not stop" >&2
    sleep 5
    all_segs=$(find "$bench_objects" -name '*.m4s' | wc -l)
    left=$(find "$dir/spool" -name '*.seg' 2>/dev/null | wc -l)
    local run
    run=$(find "$bench_objects" -mindepth 2 -maxdepth 2 -type d | sort | tail -1)
    { cat "$run/init.mp4"; for ts in $(jq -r '.segments[]' "$run/manifest.json"); do cat "$run/$ts.m4s"; done; } >"$dir/joined.mp4"
    stored_frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$dir/joined.mp4" 2>/dev/null || echo 0)
  fi
  sleep 2
  local dropped
  dropped=$(sed -n 's/^vdo-sim: \([0-9]*\) frames dropped.*/\1/p' "$dir/err.log" | awk '{s += $1} END {print s + 0}')
  kill -TERM "$qb" 2>/dev/null; wait "$qb" 2>/dev/null || true
  # Every picture the ingest recorded against the clip's.
  local recorded=0 foreign=0 f
  for f in "$dir"/ingest/rec/*.flv; do
    [ -s "$f" ] || continue
    ffmpeg -nostdin -v error -i "$f" -an -f framemd5 - 2>/dev/null | awk -F', *' '!/^#/ {print $6}' >"$dir/rec.md5"
    recorded=$((recorded + $(wc -l <"$dir/rec.md5")))
    foreign=$((foreign + $(grep -cvxFf "$work/clip.md5" "$dir/rec.md5" || true)))
  done
  echo "$row $kb $(jq '.frames_sent' <<<"$live") $(jq '.frames_skipped' <<<"$live") $recorded $foreign $dropped $rss_early $rss_end $limited_segs $all_segs $left $stored_frames" >>"$results"
  bench_stop_all
  bash "$uplink" down "$name" "$dir/uplink"
}

rows=(0.6x 0.9x 1.5x both)
[ -n "${UPLINK_ROWS:-}" ] && read -ra rows <<<"$UPLINK_ROWS"
for r in "${rows[@]}"; do run_row "$r"; done

python3 - "$results" <<'PY'
import sys
print()
print(f"{'row':<22} {'sent':>6} {'skipped':>7} {'recorded':>8} {'not clip':>8} {'cam dropped':>11} {'RSS 20 s / end':>16} {'segments limited / all / spool left':>36} {'stored frames':>13}  targets")
for line in open(sys.argv[1]):
    row, kb, sent, skipped, rec, foreign, dropped, rss0, rss1, lim, segs, left, stored = line.split()
    missed = []
    # The same work: what was sent reached the ingest's recording (the status
    # is read a moment before the jobs stop, so a few pictures may be missing).
    if int(sent) == 0 or int(rec) < 0.95 * int(sent): missed.append("the ingest recorded too few pictures")
    if int(foreign): missed.append("pictures not from the clip")
    if int(dropped): missed.append("camera dropped frames")
    # Live alone must stay flat; with both jobs the upload queue holds the segments
    # that wait for the link, by design.
    if row != "both" and int(rss1) > int(rss0) + 4096: missed.append("RSS grew > 4 MiB")
    if row in ("1.5x", "both") and int(skipped): missed.append("skipped at 1.5 x")
    if row == "both" and (int(left) or int(segs) <= int(lim)): missed.append("recording did not catch up")
    label = f"{row} ({int(kb) / 1000:.1f} Mbit/s)" if row != "both" else f"both jobs, 1.5 x ({int(kb) / 1000:.1f} Mbit/s)"
    print(f"{label:<22} {sent:>6} {skipped:>7} {rec:>8} {foreign:>8} {dropped:>11} {int(rss0)/1024:>7.1f}/{int(rss1)/1024:>5.1f} MiB "
          f"{(lim + ' / ' + segs + ' / ' + left) if row == 'both' else '-':>36} {stored if row == 'both' else '-':>13}  {'met' if not missed else 'MISSED: ' + ', '.join(missed)}")
PY
