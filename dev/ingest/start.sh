#!/usr/bin/env bash
# Starts the local RTMP ingest (nginx with its RTMP module) in the foreground.
#   dev/ingest/start.sh <data-dir> [port]
# Config, logs and recordings go under <data-dir>/ingest; the port defaults to
# 1935. Stop it with SIGTERM or SIGQUIT (or Ctrl-C). INGEST_LOG_LEVEL=debug
# logs every RTMP message the ingest receives.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
data=${1:?usage: start.sh <data-dir> [port]}
port=${2:-1935}
dir=$(mkdir -p "$data/ingest/recordings" && cd "$data/ingest" && pwd)
sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@LOG_LEVEL@|${INGEST_LOG_LEVEL:-info}|g" \
  "$here/nginx.conf.in" > "$dir/nginx.conf"
echo "ingest: rtmp://127.0.0.1:$port/live2 (recordings in $dir/recordings)"
exec nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
