#!/usr/bin/env bash
# Runs the whole system on this machine: the local cloud (object store and
# presign service), the local RTMP ingest, and build/quillbox on the simulated
# camera, recording in 10 s segments and streaming live. Ctrl-C stops it all.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
data=${QUILLBOX_DEV_DATA:-$root/.dev-data}
api_port=${API_PORT:-55001}
ingest_port=${INGEST_PORT:-1935}
stream_key=${DEV_STREAM_KEY:-dev-stream}
mkdir -p "$data/quillbox" "$data/cloud"

pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "run-dev: stopped"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

if [ ! -d dev/cloud/node_modules ]; then
  (cd dev/cloud && npm ci --no-audit --no-fund --loglevel=error)
fi

# Local cloud: wait for its ready line, which names the presign URL file.
cloud_log="$data/cloud.log"
node dev/cloud/start.js --data "$data/cloud" --store-port 0 --presign-port 0 >"$cloud_log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q '^cloud: ready' "$cloud_log" && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$cloud_log"; exit 1; }
  sleep 0.1
done
ready=$(grep '^cloud: ready' "$cloud_log") || { echo "run-dev: local cloud did not start"; cat "$cloud_log"; exit 1; }
presign_file=$(sed -n 's/.* presign_url_file=\([^ ]*\).*/\1/p' <<<"$ready")
objects=$(sed -n 's/.* objects=\([^ ]*\).*/\1/p' <<<"$ready")

# Local RTMP ingest.
bash dev/ingest/start.sh "$data" "$ingest_port" >"$data/ingest.log" 2>&1 &
pids+=($!)

# Settings for this run: recording in 10 s segments and live push to the local ingest.
python3 - "$data/quillbox/config.json" "$(cat "$presign_file")" "$ingest_port" "$stream_key" <<'PY'
import json, os, sys
path, presign, port, key = sys.argv[1:]
cfg = {"enabled": True, "segment_seconds": 10, "presign_url": presign,
       "youtube_enabled": True, "youtube_stream_key": key,
       "youtube_ingest_url": f"rtmp://127.0.0.1:{port}/live2"}
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump(cfg, f, indent=2)
PY

QUILLBOX_DATA_DIR="$data/quillbox" API_PORT="$api_port" ./build/quillbox &
pids+=($!)

cat <<TXT

quillbox is running on the simulated camera.
  API:         curl 'http://127.0.0.1:$api_port/local/quillbox/api?action=health'
  recordings:  $objects/<device>/<run start ms>/ (init.mp4, <segment ms>.m4s, manifest.json)
  live stream: ffplay rtmp://127.0.0.1:$ingest_port/live2/$stream_key
               (recordings of the ingest in $data/ingest/recordings)
  logs:        this terminal; local cloud in $cloud_log, ingest in $data/ingest.log
Ctrl-C stops everything.

TXT
wait "${pids[2]}"
