#!/usr/bin/env bash
# The playback service against the RADOS Gateway at the scale of a month of recording
# (scale.mjs). Needs dev/cloud's node modules and the Ceph packages (make deps).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -d dev/cloud/node_modules ] || (cd dev/cloud && npm ci --no-audit --no-fund --loglevel=error)
node bench/playback/scale.mjs "${@:2}"
