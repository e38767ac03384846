#!/usr/bin/env bash
# Lays out the camera application package for each architecture and packs it.
#   make-package.sh OUT_DIR ARCH=BINARY [ARCH=BINARY ...]
#     ARCH    armv7hf or aarch64 (the camera platform's names)
#     BINARY  the quillbox program built for ARCH; it is refused when its ELF
#             header names another architecture
# For each ARCH it writes
#   OUT_DIR/quillbox_<version>_<ARCH>/          the package contents
#   OUT_DIR/quillbox_<version>_<ARCH>.tar.gz    the same, packed
# with the version from the top-level CMakeLists.txt. The tarball is
# reproducible: names sorted, owner and group 0, every time stamp
# SOURCE_DATE_EPOCH (default: the time of the last commit), gzip without name
# or time.
# The package carries THIRD-PARTY-NOTICES: the licence of every component of
# packaging/third-party.txt, taken from the installed Debian packages'
# copyright files; a missing one, or a program that links a library the list
# does not name, fails the packaging.
# Environment: QUILLBOX_STRIP replaces the cross toolchain's strip program for
# every architecture, QUILLBOX_COPYRIGHT_DIR the folder of the copyright files
# (/usr/share/doc); the tests use them, nothing else should.
set -euo pipefail

die() { echo "make-package.sh: $*" >&2; exit 1; }

[ $# -ge 2 ] || die "usage: make-package.sh OUT_DIR ARCH=BINARY [ARCH=BINARY ...]"
out_dir=$1; shift
root=$(cd "$(dirname "$0")/.." && pwd)
here="$root/packaging"

for tool in jq file readelf tar gzip; do
  command -v "$tool" >/dev/null || die "$tool is missing (scripts/install-deps.sh installs it)"
done

version=$(sed -n 's/^project(quillbox VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  die "no x.y.z version in project() of CMakeLists.txt (found '$version')"

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)}
[[ "$epoch" =~ ^[0-9]+$ ]] || die "set SOURCE_DATE_EPOCH (not a git checkout)"

# Checks that `file` and the ELF header agree with the package architecture:
# a binary for the build machine or the other camera family must not ship.
check_arch() {  # <arch> <binary>
  local arch=$1 bin=$2 what flags
  what=$(file -b "$bin")
  case "$arch" in
    armv7hf)
      [[ "$what" == "ELF 32-bit LSB "*", ARM, EABI5 "* ]] ||
        die "$bin is not a 32-bit ARM EABI5 program: $what"
      # The hard-float calling convention; a soft-float (armel) program
      # would not find its C library on the camera.
      flags=$(readelf -h "$bin" | sed -n 's/^ *Flags: *//p')
      [[ "$flags" == *"hard-float ABI"* ]] || die "$bin is not built for the hard-float ABI: $flags"
      ;;
    aarch64)
      [[ "$what" == "ELF 64-bit LSB "*", ARM aarch64, "* ]] ||
        die "$bin is not a 64-bit ARM program: $what"
      ;;
  esac
}

copyright_dir=${QUILLBOX_COPYRIGHT_DIR:-/usr/share/doc}

# The lines of third-party.txt without comments, fields trimmed: name|package|libraries.
components() {
  sed -e 's/#.*//' -e 's/[[:space:]]*|[[:space:]]*/|/g' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' \
    "$here/third-party.txt" | grep -v '^$'
}

# Every shared library <binary> names must belong to a listed component.
check_linked() {  # <binary>
  local needed lib
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in $needed; do
    components | cut -d'|' -f3 | tr ' ' '\n' | grep -qxF "$lib" ||
      die "$1 links $lib, which packaging/third-party.txt does not name"
  done
}

# THIRD-PARTY-NOTICES: each component's licence from its package's copyright file.
write_notices() {  # <file>
  local name pkg libs how
  {
    echo "quillbox ships or links the following third-party components. Each one's"
    echo "copyright and licence follow, as the Debian package named carries them."
    while IFS='|' read -r name pkg libs; do
      [ -f "$copyright_dir/$pkg/copyright" ] ||
        die "no licence for $name: $copyright_dir/$pkg/copyright is missing (install $pkg)"
      if [ "$libs" = "-" ]; then how="compiled into the program"; else how="linked: $libs"; fi
      printf '\n==============================================================================\n'
      printf '%s (%s; Debian package %s)\n' "$name" "$how" "$pkg"
      printf '==============================================================================\n\n'
      cat "$copyright_dir/$pkg/copyright"
    done < <(components)
  } >"$1"
}

package() {  # <arch> <binary>
  local arch=$1 bin=$2 strip name stage tarball
  case "$arch" in
    armv7hf) strip=arm-linux-gnueabihf-strip ;;
    aarch64) strip=aarch64-linux-gnu-strip ;;
    *) die "unknown architecture '$arch' (armv7hf or aarch64)" ;;
  esac
  strip=${QUILLBOX_STRIP:-$strip}
  name="quillbox_${version}_${arch}"
  stage="$out_dir/$name"
  tarball="$out_dir/$name.tar.gz"
  # A refused program must not leave an older package looking current.
  rm -rf "$stage" "$tarball"
  [ -f "$bin" ] || die "no program at $bin"
  check_arch "$arch" "$bin"
  check_linked "$bin"
  mkdir -p "$stage/localdata"

  cp "$bin" "$stage/quillbox"
  "$strip" "$stage/quillbox" || die "$strip failed on $bin"
  check_arch "$arch" "$stage/quillbox"
  sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" "$here/manifest.json.in" >"$stage/manifest.json"
  cp "$here/LICENSE" "$stage/LICENSE"
  write_notices "$stage/THIRD-PARTY-NOTICES"
  # The operator's page: the camera's web server serves html/ at
  # /local/quillbox/ and names the manifest's settingPage in its app list.
  cp -R "$here/html" "$stage/html"
  find "$stage/html" -type d -exec chmod 0755 {} +
  find "$stage/html" -type f -exec chmod 0644 {} +
  # localdata/ stays empty: the settings file, with its secrets, is the
  # operator's and is created on the camera at the first save.
  chmod 0755 "$stage" "$stage/localdata" "$stage/quillbox"
  chmod 0644 "$stage/manifest.json" "$stage/LICENSE" "$stage/THIRD-PARTY-NOTICES"

  ! grep -q '@[A-Z_]*@' "$stage/manifest.json" || die "unreplaced placeholder in manifest.json"
  jq -e --arg arch "$arch" --arg version "$version" '
      .acapPackageConf.setup as $s
      | $s.appName == "quillbox" and $s.architecture == $arch
        and $s.version == $version and $s.runMode == "respawn"' \
    "$stage/manifest.json" >/dev/null || die "manifest.json for $arch is not valid"
  page=$(jq -r '.acapPackageConf.configuration.settingPage // ""' "$stage/manifest.json")
  [ -n "$page" ] && [ -f "$stage/html/$page" ] || die "the settings page '$page' is not in html/"

  tar --create --format=gnu --sort=name --mtime="@$epoch" \
      --owner=0 --group=0 --numeric-owner -C "$stage" \
      --files-from=<(cd "$stage" && find . -mindepth 1 -maxdepth 1 -printf '%P\n' | LC_ALL=C sort) |
    gzip -n -9 >"$tarball.tmp"
  mv "$tarball.tmp" "$tarball"
  echo "$tarball"
}

mkdir -p "$out_dir"
for pair in "$@"; do
  [[ "$pair" == *=* ]] || die "expected ARCH=BINARY, got '$pair'"
  package "${pair%%=*}" "${pair#*=}"
done
