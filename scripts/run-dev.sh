#!/usr/bin/env bash
# Runs the whole system on this machine: the local cloud (Ceph's RADOS Gateway
# as the S3 store, the presign service and the playback service with its
# viewer), the local RTMP ingest, quillbox on the simulated camera in real time,
# recording in 10 s segments and streaming live, and the camera web server
# stand-in with the operator's page. Everything listens on loopback and keeps
# its data under one folder. Ctrl-C or SIGTERM stops everything this script
# started, and the script then ends with status 0.
#
# Environment: QUILLBOX_DEV_DATA (data folder, default .dev-data), API_PORT
# (55001), INGEST_PORT (1935), CAMERA_WEB_PORT (8080), VIEWER_PORT (8081),
# DEV_STREAM_KEY (dev-stream), QUILLBOX_BIN (build/quillbox); VDO_SIM_* pass
# through to the simulated camera.
set -euo pipefail
cd "$(dirname "$0")/.."

# Ctrl-C signals every process in the terminal's foreground process group,
# make included, and make reports a signal as an error whatever its recipe
# does. So from a terminal the run moves into a process group of its own that
# holds the terminal (job control's "fg"): Ctrl-C then reaches this script
# alone (the servers below run in sessions of their own), which stops
# everything and ends with status 0, the status make passes on.
if [ -t 0 ] && [ -z "${RUN_DEV_OWN_GROUP:-}" ]; then
  set -m
  RUN_DEV_OWN_GROUP=1 bash "$0" "$@" &
  fg %% >/dev/null
  exit
fi
root=$(pwd)
data=${QUILLBOX_DEV_DATA:-$root/.dev-data}
api_port=${API_PORT:-55001}
ingest_port=${INGEST_PORT:-1935}
web_port=${CAMERA_WEB_PORT:-8080}
viewer_port=${VIEWER_PORT:-8081}
stream_key=${DEV_STREAM_KEY:-dev-stream}
quillbox_bin=${QUILLBOX_BIN:-$root/build/quillbox}

say() { echo "run-dev: $*"; }
die() { say "$*" >&2; exit 1; }

# Something accepts connections on 127.0.0.1:<port>.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits until <file> holds a line matching <regex>, for at most <seconds>,
# while process <pid> lives. Succeeds when the line came.
wait_for_line() {  # <file> <regex> <seconds> <pid>
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$4" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

[ -x "$quillbox_bin" ] || die "$quillbox_bin is missing: run 'make run' (or 'make build') first"
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
((node_major >= 20)) || die "the local cloud needs Node.js 20 or later (found: $(node --version 2>/dev/null || echo none))"
for port in "$api_port" "$ingest_port" "$web_port" "$viewer_port"; do
  port_busy "$port" && die "port $port on 127.0.0.1 is in use (another 'make run'?); set API_PORT / INGEST_PORT / CAMERA_WEB_PORT / VIEWER_PORT to free ports"
done

mkdir -p "$data/quillbox" "$data/cloud"
data=$(cd "$data" && pwd)
cloud_log="$data/cloud.log"
ingest_log="$data/ingest.log"
quillbox_log="$data/quillbox.log"
: >"$cloud_log"; : >"$ingest_log"; : >"$quillbox_log"

# Every process started here, by id; stopped in reverse order on the way out.
pids=()
cleanup() {
  trap - INT TERM EXIT
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    # A process that ignores SIGTERM for 10 s is killed.
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  say "stopped"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

if [ ! -d cloud/node_modules ] || [ ! -d dev/cloud/node_modules ]; then
  say "installing the local cloud's packages (npm ci)"
  bash scripts/cloud-modules.sh
fi

# Local cloud: the RADOS Gateway (its cluster below $data/cloud/rgw, kept from
# the last run when that stopped cleanly), the presign service and the
# playback service; its ready line names
# the store, the viewer and the files with the device's presign URL and the
# operator's token.
setsid node dev/cloud/start.js --store rgw --data "$data/cloud" --playback-port "$viewer_port" \
  >"$cloud_log" 2>&1 </dev/null &
pids+=($!)
wait_for_line "$cloud_log" '^cloud: ready' 120 "${pids[-1]}" ||
  { cat "$cloud_log" >&2; die "the local cloud did not start (log: $cloud_log)"; }
ready=$(grep -m1 '^cloud: ready' "$cloud_log")
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$ready"; }
presign_file=$(field presign_url_file)
store=$(field store)
viewer=$(field playback)
operator_token=$(cat "$(field operator_token_file)")
[ -s "$presign_file" ] || die "the local cloud wrote no presign URL (log: $cloud_log)"

# Local RTMP ingest (nginx-rtmp); start.sh execs nginx, so this is nginx's id.
setsid bash dev/ingest/start.sh "$data" "$ingest_port" >"$ingest_log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 1 100); do port_busy "$ingest_port" && break; kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.1; done
port_busy "$ingest_port" ||
  { cat "$ingest_log" "$data/ingest/error.log" >&2 2>/dev/null; die "the ingest did not start (log: $data/ingest/error.log)"; }

# This run's settings, as an operator would enter them: recording in 10 s
# segments and live push to the local ingest. Owner-only: the presign URL
# carries the device's token. Rewritten on every start, since the local
# cloud's ports change.
node -e '
  const fs = require("fs");
  const [path, presign, ingest, key] = process.argv.slice(1);
  const settings = {enabled: true, segment_seconds: 10, presign_url: presign,
                    youtube_enabled: true, youtube_stream_key: key, youtube_ingest_url: ingest};
  fs.writeFileSync(path, JSON.stringify(settings, null, 2), {mode: 0o600});
  fs.chmodSync(path, 0o600);
' "$data/quillbox/config.json" "$(cat "$presign_file")" "rtmp://127.0.0.1:$ingest_port/live2" "$stream_key"

# quillbox: its log on this terminal and in quillbox.log (tee ignores Ctrl-C,
# so the lines of the stop still arrive).
QUILLBOX_DATA_DIR="$data/quillbox" API_PORT="$api_port" setsid "$quillbox_bin" \
  > >(tee -i -a "$quillbox_log") 2>&1 </dev/null &
pids+=($!)
quillbox_pid=${pids[-1]}
started=$SECONDS
wait_for_line "$quillbox_log" 'API listening on ' 30 "$quillbox_pid" ||
  die "quillbox did not start (log: $quillbox_log)"

# The camera's web server stand-in: the operator's page and the API behind
# a login whose password is new on every start.
web_log="$data/camera-web.log"
setsid bash dev/camera-web/start.sh "$data" "$web_port" "$api_port" >"$web_log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 1 100); do port_busy "$web_port" && break; kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.1; done
port_busy "$web_port" ||
  { cat "$web_log" "$data/camera-web/error.log" >&2 2>/dev/null; die "the camera web server stand-in did not start (log: $data/camera-web/error.log)"; }
web_password=$(cat "$data/camera-web/password")

up=yes
for line in 'recording: H.264 stream started' 'youtube: connected to '; do
  wait_for_line "$quillbox_log" "$line" 20 "$quillbox_pid" || up=no
done

cat <<TXT

================================================================================
quillbox runs on the simulated camera$([ "$up" = yes ] || echo " (not everything came up: see the log above)").
  page:         http://127.0.0.1:$web_port/local/quillbox/
                user dev, password $web_password (new on every start; also in
                $data/camera-web/password)
  API:          curl 'http://127.0.0.1:$api_port/local/quillbox/api?action=health'
  metrics:      http://127.0.0.1:$api_port/local/quillbox/api?action=metrics
                (Prometheus text format; scrape with metrics_path
                /local/quillbox/api and params action=[metrics])
  viewer:       $viewer
                user operator, password $operator_token
                (kept in $data/cloud/operator-token)
  recordings:   bucket quillbox (private) in the RADOS Gateway at $store,
                under dev-camera/<run start ms>/: init.mp4, manifest.json and
                one <ms>.m4s per 10 s segment (the first lands about 10 s after
                the start, the manifest lists it at once, then every 4th)
  live stream:  ffplay rtmp://127.0.0.1:$ingest_port/live2/$stream_key
                every publish is also kept in $data/ingest/recordings/
  logs:         quillbox on this terminal and in $quillbox_log,
                local cloud in $cloud_log (the gateway's in $data/cloud/rgw/log/),
                ingest in $data/ingest/error.log,
                camera web server in $data/camera-web/error.log
Ctrl-C stops everything.
================================================================================

TXT
say "up after $((SECONDS - started)) s"

# Until Ctrl-C, or until one of them ends by itself; the EXIT trap then
# stops the others.
set +e
stopping=
trap 'stopping=1' INT TERM
wait -n "${pids[@]}"
[ -n "$stopping" ] && exit 0
names=("the local cloud (log: $cloud_log)" "the ingest (log: $data/ingest/error.log)"
       "quillbox (log: $quillbox_log)" "the camera web server (log: $data/camera-web/error.log)")
for i in "${!pids[@]}"; do
  kill -0 "${pids[i]}" 2>/dev/null || say "${names[i]} ended by itself"
done
exit 1
