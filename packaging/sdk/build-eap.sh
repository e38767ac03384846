#!/usr/bin/env bash
# Builds quillbox with the camera platform's SDK and packs it into an .eap.
# Runs inside the SDK image (packaging/sdk/Dockerfile), not on a developer's
# machine.
#   build-eap.sh SOURCE_DIR WORK_DIR
#     SOURCE_DIR  the repository
#     WORK_DIR    scratch space; the .eap ends up in WORK_DIR/eap/
# Environment: ARCH (armv7hf or aarch64, must match the SDK image),
# SOURCE_DATE_EPOCH (optional).
#
# Libraries the SDK's sysroot lacks come from the distribution's source
# packages (apt-get source), built with the SDK's cross toolchain and
# installed into the sysroot; a shared one is also shipped in the package's
# lib/, where the program finds it through its $ORIGIN/lib run path.
set -euo pipefail

die() { echo "build-eap.sh: $*" >&2; exit 1; }

[ $# -eq 2 ] || die "usage: build-eap.sh SOURCE_DIR WORK_DIR"
src=$(cd "$1" && pwd)
work=$2
arch=${ARCH:?ARCH must be armv7hf or aarch64}
mkdir -p "$work/deps" "$work/eap"
work=$(cd "$work" && pwd)

setup=(/opt/axis/acapsdk/environment-setup*)
[ ${#setup[@]} -eq 1 ] && [ -f "${setup[0]}" ] || die "expected one SDK environment-setup script, found: ${setup[*]}"
# The SDK's script sets CC, CXX, STRIP, SDKTARGETSYSROOT, the pkg-config paths
# and CONFIGURE_FLAGS for the camera; it is not written for `set -u`.
set +u
# shellcheck disable=SC1090
. "${setup[0]}"
set -u
sysroot=${SDKTARGETSYSROOT:?the SDK environment did not set SDKTARGETSYSROOT}
case "$arch:${OECORE_TARGET_ARCH:-}" in
  armv7hf:arm | aarch64:aarch64) ;;
  *) die "ARCH=$arch does not match the SDK's target '${OECORE_TARGET_ARCH:-}'" ;;
esac
toolchain="$src/packaging/sdk/acap-sdk.cmake"
jobs=$(nproc)
# Ubuntu's cmake, not one that the SDK may put first on PATH.
cmake=/usr/bin/cmake
shipped_libs=()

# Unpacks the distribution's source package NAME (patches applied) into
# $work/deps/NAME and prints that directory.
fetch_source() {  # <name>
  local name=$1 dir="$work/deps/$1"
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && apt-get source -qq "$name" >/dev/null) || return 1
  find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$name-*" -print -quit
}
source_of() {  # <name>: the source tree, or the end of the build
  local dir
  dir=$(fetch_source "$1") && [ -d "$dir" ] || die "apt-get source $1 gave no source tree"
  echo "$dir"
}

# nlohmann-json: headers and its CMake package files, for find_package().
if ! find "$sysroot/usr" -name nlohmann_jsonConfig.cmake 2>/dev/null | grep -q .; then
  dir=$(source_of nlohmann-json3)
  "$cmake" -S "$dir" -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX=/usr -DJSON_BuildTests=OFF >/dev/null
  DESTDIR="$sysroot" "$cmake" --install "$dir/build" >/dev/null
fi

# cpp-httplib: Debian builds it as a library; here its single header is
# compiled into the program, announced by a pkg-config file of the same name.
if ! pkg-config --exists cpp-httplib; then
  dir=$(source_of cpp-httplib)
  [ -f "$dir/httplib.h" ] || die "no httplib.h in the cpp-httplib source package"
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$dir/httplib.h")
  install -D -m 0644 "$dir/httplib.h" "$sysroot/usr/include/httplib.h"
  mkdir -p "$sysroot/usr/share/pkgconfig"
  cat >"$sysroot/usr/share/pkgconfig/cpp-httplib.pc" <<PC
prefix=/usr
includedir=\${prefix}/include

Name: cpp-httplib
Description: C++ HTTP server and client library (header only)
Version: ${version:-0}
Libs: -pthread
Cflags: -I\${includedir}
PC
fi

# libcurl: in the sysroot of recent SDKs; otherwise built against the
# sysroot's OpenSSL and shipped with the program.
if ! pkg-config --exists libcurl; then
  pkg-config --exists openssl || die "the SDK has neither libcurl nor OpenSSL to build it on"
  dir=$(source_of curl)
  (
    cd "$dir"
    autoreconf -fi >/dev/null
    # shellcheck disable=SC2086  # CONFIGURE_FLAGS is a list of options
    ./configure $CONFIGURE_FLAGS --prefix=/usr --enable-shared --disable-static \
      --with-openssl --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt \
      --with-ca-path=/etc/ssl/certs --disable-manual --disable-ldap --disable-ldaps \
      --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
      --disable-smtp --disable-gopher --disable-mqtt --disable-rtsp \
      --without-libpsl --without-brotli --without-zstd --without-nghttp2 \
      --without-libidn2 --without-librtmp --without-libssh2 >/dev/null
    make -j"$jobs" >/dev/null
    make install DESTDIR="$sysroot" >/dev/null
  ) || die "building libcurl failed"
  shipped_libs+=("$sysroot/usr/lib/libcurl.so.4")
fi

# shellcheck disable=SC2016  # $ORIGIN is for the loader, not the shell
"$cmake" -S "$src" -B "$work/quillbox" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLBOX_USE_PLATFORM_VDO=ON -DQUILLBOX_TESTS=OFF \
  -DCMAKE_BUILD_RPATH='$ORIGIN/lib'
"$cmake" --build "$work/quillbox" -j "$jobs" --target quillbox

# The same layout and checks as `make package`, stripped with the SDK's strip.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(stat -c %Y "$src/CMakeLists.txt")}
QUILLBOX_STRIP=$STRIP bash "$src/packaging/make-package.sh" "$work/package" "$arch=$work/quillbox/quillbox"
stage=$(find "$work/package" -mindepth 1 -maxdepth 1 -type d -name "quillbox_*_$arch" -print -quit)

extra=()
for lib in "${shipped_libs[@]}"; do
  install -D -m 0644 "$(readlink -f "$lib")" "$stage/lib/$(basename "$lib")"
  extra+=(-a "lib/$(basename "$lib")")
done
# acap-build checks manifest.json against the platform's schema, writes the
# files older firmware reads and packs the .eap; the program is already built.
(cd "$stage" && acap-build --build no-build "${extra[@]}" .) || die "acap-build failed"
cp "$stage"/*.eap "$work/eap/"
ls -l "$work/eap"
