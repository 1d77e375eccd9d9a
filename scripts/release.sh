#!/usr/bin/env bash
# Builds a fully static release binary (no program interpreter, no shared
# library, not even the C library's) for one target, stripped; then its
# .tar.gz (CPack) with the binary, the README and the licence texts of the
# libraries inside it, and the package's line in SHA256SUMS beside it.
#
#   scripts/release.sh [--arch x86_64|aarch64|armv7] [build dir] [-DNAME=VALUE...]
#
# x86_64 (the default) is built with the host's compiler in build-release;
# aarch64 and armv7 (hard-float) with Debian's cross compilers in
# build-release-aarch64 and build-release-armv7, against Debian's packages of
# that architecture unpacked in the build dir (scripts/cross-sysroot.sh).
# libcurl is built from Debian's source for each target. Everything
# downloaded or built is kept in the build dir for the next run.
#
# Prints the paths of the binary and of the package, and the binary's size.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=x86_64
case ${1:-} in
  --arch) arch=${2:?--arch needs x86_64, aarch64 or armv7}; shift 2 ;;
  --arch=*) arch=${1#--arch=}; shift ;;
esac
case $arch in
  x86_64) triplet="" debarch="" default_dir=build-release ;;
  aarch64) triplet=aarch64-linux-gnu debarch=arm64 default_dir=build-release-aarch64 ;;
  armv7) triplet=arm-linux-gnueabihf debarch=armhf default_dir=build-release-armv7 ;;
  *) echo "release: unknown architecture $arch (x86_64, aarch64 or armv7)" >&2; exit 2 ;;
esac
dir=$default_dir
if (($#)) && [[ $1 != -* ]]; then dir=$1; shift; fi

cmake_args=(-DFENWARDE_RELEASE=ON -DFENWARDE_ARCH="$arch")
if [[ -n $triplet ]]; then
  if ! command -v "$triplet-g++" >/dev/null; then
    echo "release: no cross compiler $triplet-g++ (scripts/install-deps.sh installs g++-$triplet)" >&2
    exit 1
  fi
  scripts/cross-sysroot.sh "$debarch" "$dir/sysroot"
  sysroot=$(realpath "$dir/sysroot/root")
  scripts/build-static-curl.sh "$dir/third_party/curl" "$triplet" "$sysroot"
  cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain/$triplet.cmake" -DFENWARDE_SYSROOT="$sysroot")
else
  scripts/build-static-curl.sh "$dir/third_party/curl"
fi
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja "${cmake_args[@]}" "$@" >/dev/null
elif (($#)); then
  cmake -S . -B "$dir" "$@" >/dev/null
fi
cmake --build "$dir" -j "${FENWARDE_JOBS:-$(nproc)}" --target fenwarde-install
(cd "$dir" && cpack -G TGZ >/dev/null)
bin=$dir/cmd/fenwarde-install/fenwarde-install
pkg=$(ls "$dir"/fenwarde-install-*-linux-"$arch".tar.gz)
# One line a package; a rebuilt package replaces its line.
sums=$dir/SHA256SUMS
touch "$sums"
line=$(cd "$dir" && sha256sum "$(basename "$pkg")")
{ grep -v "  $(basename "$pkg")\$" "$sums" || true; echo "$line"; } >"$sums.tmp" && mv "$sums.tmp" "$sums"
echo "release binary: $bin ($(stat -c %s "$bin") bytes)"
echo "release package: $pkg"
echo "release checksum: $sums: $line"
