#!/usr/bin/env bash
# Cost of TLS on the live push: CPU seconds (user + system) of quillbox
# publishing the same camera video, unpaced, once over RTMP straight to a
# local nginx-rtmp and once over RTMPS through nginx's stream module (TLS
# with a certificate of a test CA made here) to the same ingest, in one run.
# The simulated camera has exactly the duration's frames (VDO_SIM_FRAMES; then
# nothing new), so quillbox is asked for the same work over both; a push ends
# when the ingest has recorded that many video frames of its stream, and the
# frames the ingest recorded must be exactly that many (one publish, no
# reconnect), so both did the same work. Also the resident size of quillbox
# while it streams over RTMPS, with and without the clip that the simulated
# camera holds in memory.
#
#   bench/live/rtmps.sh <build-dir> [seconds of camera time, default 600]
# With BENCH_LIVE_REALTIME=1 the camera is paced in real time (each push then
# takes its seconds; a frame the program falls behind on is dropped, and the
# same-work check fails), for the resident size of a steady stream.
# Target: resident size over RTMPS < 16 MiB without the clip.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:?usage: rtmps.sh <build-dir> [seconds]}")
source "$root/bench/common/local_system.sh"
quillbox=$build/quillbox
[ -x "$quillbox" ] || { echo "no $quillbox" >&2; exit 1; }

seconds=${2:-600}
realtime=${BENCH_LIVE_REALTIME:-0}
clip_seconds=10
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
rtmp_url=$bench_ingest_url
ingest_port=${rtmp_url#rtmp://127.0.0.1:}
ingest_port=${ingest_port%%/*}

# The TLS front: a test CA and a certificate for 127.0.0.1.
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$tls/ca.key" -out "$tls/ca.crt" -subj "/CN=quillbox bench CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=keyCertSign" 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tls/server.key" -out "$tls/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName = IP:127.0.0.1\n' >"$tls/ext.cnf"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
  -CAcreateserial -days 2 -extfile "$tls/ext.cnf" -out "$tls/server.crt" 2>/dev/null
tls_port=$(bench_free_port)
cat >"$tls/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
master_process off;
pid $tls/nginx.pid;
error_log $tls/error.log warn;
events { worker_connections 64; }
stream {
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $tls/server.crt;
    ssl_certificate_key $tls/server.key;
    proxy_pass 127.0.0.1:$ingest_port;
  }
}
CONF
nginx -p "$tls" -e "$tls/error.log" -c "$tls/nginx.conf" &
bench_pids+=($!)
bench_wait_until 10 "${bench_pids[-1]}" eval "(exec 3<>/dev/tcp/127.0.0.1/$tls_port) 2>/dev/null" ||
  { echo "the TLS front did not start:" >&2; cat "$tls/error.log" >&2; exit 1; }
rtmps_url=rtmps://127.0.0.1:$tls_port/live2

# quillbox publishing to <url> with stream key <key> until the ingest has
# recorded $frames video frames of it: "<cpu seconds> <max sampled rss KiB> <peak rss KiB>".
quillbox_cpu() {  # <url> <key>
  local data=$work/quillbox-$2
  mkdir -p "$data"
  printf '{\n  "youtube_enabled": true\n}' >"$data/config.json"
  QUILLBOX_DATA_DIR=$data API_PORT=$(bench_free_port) YOUTUBE_STREAM_KEY=$2 \
    YOUTUBE_INGEST_URL=$1 VDO_SIM_H264=$clip VDO_SIM_REALTIME=$realtime VDO_SIM_FPS=$fps \
    VDO_SIM_FRAMES=$frames \
    SSL_CERT_FILE=$tls/ca.crt SSL_CERT_DIR=/nonexistent \
    "$quillbox" >"$work/quillbox-$2.out" 2>&1 &
  quillbox_pid=$!
  local rss_max=0 rss ticks hwm
  # A paced camera that dropped frames never gets them all to the ingest.
  local deadline=$((SECONDS + 2 * seconds + 60))
  while ! grep -q "$2" "$work/ingest/full" 2>/dev/null; do
    ((SECONDS < deadline)) ||
      { echo "NOT THE SAME WORK: the ingest did not record $frames frames of $2 in time:" >&2
        cat "$work/quillbox-$2.out" >&2; exit 1; }
    kill -0 "$quillbox_pid" 2>/dev/null ||
      { echo "quillbox ended early:" >&2; cat "$work/quillbox-$2.out" >&2; exit 1; }
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$quillbox_pid/status")
    [ "${rss:-0}" -gt "$rss_max" ] && rss_max=$rss
    sleep 0.05
  done
  ticks=$(awk '{ print $14 + $15 }' "/proc/$quillbox_pid/stat")
  hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$quillbox_pid/status")
  kill "$quillbox_pid"
  wait "$quillbox_pid" 2>/dev/null || true
  quillbox_pid=""
  grep -q "connected to $1" "$work/quillbox-$2.out" ||
    { echo "quillbox did not connect to $1:" >&2; cat "$work/quillbox-$2.out" >&2; exit 1; }
  [ "$(grep -c "youtube: connected to" "$work/quillbox-$2.out")" -eq 1 ] ||
    { echo "quillbox reconnected during the push to $1:" >&2; cat "$work/quillbox-$2.out" >&2; exit 1; }
  echo "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", t / hz }') $rss_max $hwm"
}

read -r plain_cpu plain_rss plain_hwm < <(quillbox_cpu "$rtmp_url" plainkey)
read -r tls_cpu tls_rss tls_hwm < <(quillbox_cpu "$rtmps_url" tlskey)
bench_same_work "$work/ingest" plainkey "$frames" "quillbox over RTMP"
bench_same_work "$work/ingest" tlskey "$frames" "quillbox over RTMPS"

echo "video: $clip looped, $frames frames (${seconds} s of camera time) per push, $([ "$realtime" = 1 ] && echo "paced in real time" || echo unpaced)"
echo "CPU seconds (user+sys): quillbox over RTMP $plain_cpu, over RTMPS $tls_cpu"
awk -v p="$plain_cpu" -v t="$tls_cpu" 'BEGIN { printf "ratio RTMPS / RTMP: %.2f\n", t / p }'
awk -v r="$tls_rss" -v h="$tls_hwm" -v c="$clip_bytes" -v ph="$plain_hwm" 'BEGIN {
  printf "quillbox resident size while streaming over RTMPS: max %.1f MiB sampled, peak %.1f MiB (RTMP: peak %.1f MiB)\n", r / 1024, h / 1024, ph / 1024
  printf "  of which the clip held by the simulated camera: %.1f MiB; without it: peak %.1f MiB (target < 16 MiB)\n", c / 1048576, h / 1024 - c / 1048576
}'
