#!/usr/bin/env bash
# Segmenting throughput of one 30 s 1080p segment as a fraction of memcpy
# throughput over the same bytes, measured in one run (medians of repetitions).
#   bench/media/run.sh <build-dir>
set -euo pipefail
build=${1:?usage: $0 <build-dir>}
bin="$build/bench/media/media_bench"
[ -x "$bin" ] || { echo "$0: $bin not built (configure with -DQUILLBOX_BENCH=ON)" >&2; exit 1; }

json=$("$bin" --benchmark_repetitions=7 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null)
rate() {  # median bytes per second of benchmark $1
  printf '%s\n' "$json" | awk -v want="\"$1_median\"," '
    $1 == "\"name\":" && $2 == want { found = 1 }
    found && $1 == "\"bytes_per_second\":" { gsub(",", "", $2); print $2; exit }'
}
seg=$(rate BenchSegment)
mem=$(rate BenchMemcpy)
[ -n "$seg" ] && [ -n "$mem" ] || { echo "$0: no result in benchmark output" >&2; exit 1; }
awk -v s="$seg" -v m="$mem" 'BEGIN {
  printf "Segment: %.0f MB/s, memcpy: %.0f MB/s, ratio %.2f (target >= 0.70)\n", s / 1e6, m / 1e6, s / m
}'
