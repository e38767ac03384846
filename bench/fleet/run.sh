#!/usr/bin/env bash
# The cloud side at fleet scale: simulated cameras and three real ones (quillbox on the
# simulated camera) against the cluster of `make cluster` (started here in a temporary
# folder, or one already running), optionally with failure drills. See fleet.mjs.
#
# usage: bench/fleet/run.sh [cameras] [seconds] [fleet.mjs options...]
#        bench/fleet/run.sh <build-dir>          (from scripts/bench.sh: the defaults)
#   cameras 10000, seconds 120; e.g. --drills, --cluster .dev-data/cluster/cluster.json,
#   --rate 300 (segments a second, all cameras), --segment-bytes 4096
# The real cameras run <build-dir>/quillbox (default build/quillbox, built if missing).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
if [ $# -gt 0 ] && [ -d "$1" ]; then build=$1; shift; fi
cameras=${1:-10000}
seconds=${2:-120}
shift $(( $# > 2 ? 2 : $# ))
bash scripts/install-deps.sh
bash scripts/cloud-modules.sh
if [ ! -x "$build/quillbox" ]; then
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target quillbox vdo_sim_sample_clip
fi
clip=$build/sample-clip.h264
[ -f "$clip" ] || cmake --build "$build" --target vdo_sim_sample_clip
# Ten thousand cameras keep more files open than a shell's default allows.
ulimit -n 65536 2>/dev/null || true
exec node bench/fleet/fleet.mjs --cameras "$cameras" --seconds "$seconds" \
  --binary "$build/quillbox" --clip "$clip" "$@"
