#!/usr/bin/env bash
# Runs every benchmark area's run.sh with the benchmark build directory.
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-bench}")
status=0
for script in bench/*/run.sh; do
  [ -f "$script" ] || continue
  echo "== $script"
  bash "$script" "$build" || status=1
done
exit $status
