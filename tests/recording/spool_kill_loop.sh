#!/usr/bin/env bash
# SIGKILL at random moments while quillbox spools and drains (by hand, not
# part of ctest): the store refuses every other media segment, quillbox is
# killed KILLS times (default 50) after MIN_S..MAX_S seconds each (default
# 2..6, so that segments are cut, spooled and drained), then runs healthy until
# the spool is empty. Nothing damaged may be uploaded (the joined run decodes),
# no manifest lists a segment twice, every media segment whose spool file was
# complete at the last kill is stored, and the spool must end empty.
# Usage: tests/recording/spool_kill_loop.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
kills=${KILLS:-50}
min_s=${MIN_S:-2}
max_s=${MAX_S:-6}
work=$(mktemp -d)
cleanup() { kill "${cloud_pid:-}" "${q_pid:-}" 2>/dev/null || true; }
trap cleanup EXIT

node "$root/dev/cloud/start.js" --data "$work/cloud" --fail-put '[02468]\.m4s$' \
  --fail-put-status 503 >"$work/cloud.log" 2>&1 &
cloud_pid=$!
for _ in $(seq 100); do grep -q 'cloud: ready' "$work/cloud.log" && break; sleep 0.1; done
store=$(grep -o 'store=[^ ]*' "$work/cloud.log" | head -1 | cut -d= -f2)
mkdir -p "$work/data"
printf '{"enabled": true, "segment_seconds": 2, "presign_url": "%s", "spool_enabled": true}' \
  "$(cat "$work/cloud/presign-url")" >"$work/data/config.json"
start() {
  QUILLBOX_DATA_DIR=$work/data QUILLBOX_SPOOL_DIR=$work/spool API_PORT=${API_PORT:-55918} \
    DEVICE_MAC=0a1b2c3d4e5f "$build/quillbox" >>"$work/q.log" 2>&1 &
  q_pid=$!
}
for i in $(seq "$kills"); do
  start
  sleep "$(awk -v r=$RANDOM -v lo="$min_s" -v hi="$max_s" \
    'BEGIN { printf "%.2f", lo + (hi - lo) * r / 32768 }')"
  kill -KILL "$q_pid"; wait "$q_pid" 2>/dev/null || true
done
curl -fsS -X DELETE "${store%/}/_admin/fail-put" >/dev/null
# The media segments whose spool files were complete when the last kill came
# (a file is complete once renamed from its temporary name): each must end up
# in the store.
complete=$(ls "$work/spool" | grep -- '-m\.seg$' || true)
printf '{"enabled": false, "segment_seconds": 2, "presign_url": "%s", "spool_enabled": true}' \
  "$(cat "$work/cloud/presign-url")" >"$work/data/config.json"
start
for _ in $(seq 600); do
  [ "$(ls "$work/spool" | grep -c '\.seg$' || true)" = 0 ] &&
    [ "$(ls "$work/spool" | grep -c '\.state$' || true)" = 0 ] && break
  sleep 0.1
done
kill -TERM "$q_pid"; wait "$q_pid" || true

dups=0; runs=0; listed=0; missing=0; errors=0
for run in "$work"/cloud/objects/quillbox/*/*; do
  [ -f "$run/manifest.json" ] || continue
  runs=$((runs + 1))
  list=$(grep -o '"segments":\[[0-9,]*\]' "$run/manifest.json" | tr -dc '0-9,' | tr , '\n' | grep .)
  listed=$((listed + $(wc -l <<<"$list")))
  dups=$((dups + $(sort <<<"$list" | uniq -d | wc -l)))
  for ts in $list; do [ -f "$run/$ts.m4s" ] || missing=$((missing + 1)); done
  if [ -f "$run/init.mp4" ]; then
    { cat "$run/init.mp4"; for ts in $list; do cat "$run/$ts.m4s"; done; } >"$work/j.mp4"
    errors=$((errors + $(ffmpeg -v error -i "$work/j.mp4" -f null - 2>&1 | wc -l)))
  fi
done
left=$(ls "$work/spool" | grep -c '\.seg$' || true)
not_stored=0
for name in $complete; do
  ts=$((10#${name%%-*})); rest=${name#*-}; start=$((10#${rest%%-*}))
  ls "$work"/cloud/objects/quillbox/*/"$start/$ts.m4s" >/dev/null 2>&1 || not_stored=$((not_stored + 1))
done
echo "kills ${kills}: runs with a manifest ${runs}, segments listed ${listed}, duplicates ${dups}," \
  "listed but missing ${missing}, decode error lines ${errors}, left in spool ${left}," \
  "complete spool files at the last kill $(wc -w <<<"$complete"), of them not stored ${not_stored}," \
  "damaged files removed $(grep -c 'removed damaged' "$work/q.log" || true)," \
  "unfinished removed $(grep -c 'removed unfinished' "$work/q.log" || true)"
[ "$dups" = 0 ] && [ "$missing" = 0 ] && [ "$errors" = 0 ] && [ "$left" = 0 ] &&
  [ "$not_stored" = 0 ] || { echo FAIL; exit 1; }
echo PASS
