#!/usr/bin/env bash
# Installs the node modules of the cloud side: cloud/ (the presign and playback services
# and the viewer, as deployed) and dev/cloud/ (the local stand-ins, which run cloud/'s
# services and so need both). `npm ci` in each folder that has none yet; with --fresh in
# both, whatever they hold.
set -euo pipefail
cd "$(dirname "$0")/.."
fresh=0
if [ "${1:-}" = "--fresh" ]; then fresh=1; fi
for dir in cloud dev/cloud; do
  if [ $fresh -eq 1 ] || [ ! -d "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
