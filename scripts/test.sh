#!/usr/bin/env bash
# Runs every test: the C++ suite in a normal and a sanitizer build (the
# operator's page in Chromium only in the normal one), the RTMP
# client's and the live push's tests under ThreadSanitizer,
# and the local cloud's node tests. Fails when any of them fails.
#   test.sh --arch ARCH   instead: the C++ suite cross-built for ARCH (armhf,
#                         arm64), run under user-mode emulation against the
#                         build machine's nginx, node and ffmpeg
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0
cross_arch=""
if [ "${1:-}" = "--arch" ]; then cross_arch=${2:?"--arch needs armhf or arm64"}; fi

run_suite() {  # <build dir> <cmake args...>
  local dir=$1; shift
  echo "== configure and build $dir"
  cmake -S . -B "$dir" "$@" >/dev/null || return 1
  cmake --build "$dir" -j "$jobs" || return 1
  echo "== ctest in $dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

if [ -n "$cross_arch" ]; then
  # The recording tests start the local cloud, which needs its node modules.
  bash scripts/cloud-modules.sh --fresh || exit 1
  run_suite "build-$cross_arch" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$cross_arch.cmake" || status=1
  if [ $status -ne 0 ]; then echo "TESTS FAILED ($cross_arch)"; fi
  exit $status
fi

echo "== cloud tests"
bash scripts/cloud-modules.sh --fresh || status=1
(cd cloud && npm test) || status=1
(cd dev/cloud && npm test) || status=1

# The browser test of the operator's page (label web, plain build only) needs
# playwright-core.
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error) || status=1
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUILLBOX_SANITIZE=ON || status=1

# ThreadSanitizer over the RTMP client (read task and writers), the
# live push (supervisor and run tasks), the recording (capture and upload
# task) and the core (the log's writer thread): only their test targets are
# built, and only their labels run.
tsan_targets=(rtmp_codec_test rtmp_chunk_test rtmp_connection_test live_test live_connect_test)
tsan_targets+=(recording_test recording_http_client_test core_test core_bytes_test)
echo "== configure and build build-tsan (${tsan_targets[*]})"
if cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLBOX_TSAN=ON \
     -DQUILLBOX_SLOW_TESTS=OFF >/dev/null &&
   cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"; then
  echo "== ctest in build-tsan"
  tsan_options="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt"
  (cd build-tsan && TSAN_OPTIONS=$tsan_options \
     ctest --output-on-failure -j "$jobs" --timeout 600 --no-tests=error -L '^(rtmp|live|recording|core)$') ||
    status=1
else
  status=1
fi

if [ $status -ne 0 ]; then echo "TESTS FAILED"; fi
exit $status
