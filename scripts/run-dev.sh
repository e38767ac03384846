#!/usr/bin/env bash
# Runs build/quillbox on this machine with its settings in .dev-data/.
set -euo pipefail
cd "$(dirname "$0")/.."
export QUILLBOX_DATA_DIR="${QUILLBOX_DATA_DIR:-$PWD/.dev-data}"
mkdir -p "$QUILLBOX_DATA_DIR"
exec build/quillbox
