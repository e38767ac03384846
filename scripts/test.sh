#!/usr/bin/env bash
# Runs every test: the C++ suite in a normal and a sanitizer build, and the
# local cloud's node tests. Fails when any of them fails.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0

run_suite() {  # <build dir> <cmake args...>
  local dir=$1; shift
  echo "== configure and build $dir"
  cmake -S . -B "$dir" "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  echo "== ctest in $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

if [ -f dev/cloud/package.json ]; then
  echo "== local cloud tests"
  (cd dev/cloud && npm ci --no-audit --no-fund --loglevel=error && npm test) || status=1
fi

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLBOX_SANITIZE=ON || status=1

if [ $status -ne 0 ]; then echo "TESTS FAILED"; fi
exit $status
