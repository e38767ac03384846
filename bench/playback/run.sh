#!/usr/bin/env bash
# The playback service against the RADOS Gateway at the scale of a month of recording
# (scale.mjs). Needs the cloud side's node modules and the Ceph packages (make deps).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/cloud-modules.sh
node bench/playback/scale.mjs "${@:2}"
