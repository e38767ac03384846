#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: does nothing when all are present.
#   install-deps.sh               the build machine's own packages
#   install-deps.sh --arch ARCH   also the cross compiler, the ARCH (armhf, arm64) multiarch
#                                 -dev packages and the user-mode emulator
set -euo pipefail

cross_arch=""
if [ "${1:-}" = "--arch" ]; then
  cross_arch=${2:?"--arch needs armhf or arm64"}
fi

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libssl-dev
  libglib2.0-dev
  clang libclang-rt-dev clang-format clang-tidy
  ffmpeg nginx libnginx-mod-rtmp libnginx-mod-stream openssl
  curl wrk procps valgrind python3 strace
  file jq
  chromium
  # promtool checks the metrics action's output; the Prometheus server scrapes
  # the real binary in an end-to-end test.
  prometheus
  # The local S3 server of `make run` and the playback tests: Ceph's RADOS Gateway with
  # one monitor and one in-memory OSD (dev/cloud/lib/rgw.js); `make cluster` runs three
  # OSDs and two gateways behind HAProxy (dev/cluster). Their maintainer scripts start
  # nothing without systemd; dev/cloud and dev/cluster start the daemons themselves.
  radosgw ceph-mon ceph-osd haproxy
  # systemd-analyze checks the cloud side's unit files (cloud/deploy); nothing here runs
  # under systemd.
  systemd
)

case "$cross_arch" in
  "") ;;
  armhf) packages+=(g++-arm-linux-gnueabihf) ;;
  arm64) packages+=(g++-aarch64-linux-gnu) ;;
  *) echo "install-deps.sh: unknown architecture '$cross_arch' (armhf or arm64)" >&2; exit 2 ;;
esac
if [ -n "$cross_arch" ]; then
  packages+=(qemu-user-static)
  for p in libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libglib2.0-dev libgtest-dev libgmock-dev; do
    packages+=("$p:$cross_arch")
  done
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from another repository that bundles npm; only ask Debian for it when absent.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ -n "$cross_arch" ] && ! dpkg --print-foreign-architectures | grep -qx "$cross_arch"; then
  $SUDO dpkg --add-architecture "$cross_arch"
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
