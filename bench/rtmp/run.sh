#!/usr/bin/env bash
# Prints the RTMP client's throughput against plain send() of the same payloads.
# Usage: bench/rtmp/run.sh <build-dir>
set -euo pipefail
build=${1:?usage: $0 <build-dir>}
# Each connection announces its chunk size on standard error; keep the report readable.
"$build/bench/rtmp/rtmp_throughput_bench" 2> >(grep -v 'Changing chunkSize' >&2)
