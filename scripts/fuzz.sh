#!/usr/bin/env bash
# Runs the fuzzers of what an ingest server sends (the chunk reader and the
# AMF0 decoder) for FUZZ_SECONDS each (default 60), with memory limits, so
# that a change that lets one message take many times its size in memory
# fails the run: no single allocation above 1 MiB (inputs reach 64 KiB, the
# largest command the client takes) and no more than 512 MiB resident.
#   fuzz.sh <fuzz build dir>
# New inputs go to a scratch copy of the committed corpus; crashes and each
# fuzzer's output to <fuzz build dir>/fuzz-artifacts/.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-fuzz}")
seconds=${FUZZ_SECONDS:-60}
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
status=0
for name in chunk_reader amf0_decoder; do
  corpus=$(mktemp -d)
  cp fuzz/rtmp/corpus/"$name"/* "$corpus"/
  echo "== ${name}_fuzzer for $seconds s"
  # Long inputs from the start (-len_control=0): a message that multiplies its
  # size shows best when it is large.
  if "$build/fuzz/rtmp/${name}_fuzzer" -max_total_time="$seconds" -max_len=66000 -len_control=0 \
       -rss_limit_mb=512 -malloc_limit_mb=1 -print_final_stats=1 \
       -artifact_prefix="$artifacts/${name}-" "$corpus" > "$artifacts/${name}.log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$artifacts/${name}.log"
  else
    tail -n 40 "$artifacts/${name}.log"
    echo "${name}_fuzzer FAILED: see $artifacts"
    status=1
  fi
  rm -rf "$corpus"
done
exit $status
