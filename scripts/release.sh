#!/usr/bin/env bash
# Builds a fully static release binary (no program interpreter, no shared
# library, not even the C library's) for one target, stripped; then its
# .tar.gz (CPack) with the binary, the README and docs/, the licence texts of the
# libraries inside it, and the package's line in SHA256SUMS beside it.
#
#   scripts/release.sh [--arch x86_64|aarch64|armv7] [--reproducible[=cached]] [build dir] [-DNAME=VALUE...]
#
# x86_64 (the default) is built with the host's compiler in build-release;
# aarch64 and armv7 (hard-float) with Debian's cross compilers in
# build-release-aarch64 and build-release-armv7, against Debian's packages of
# that architecture unpacked in the build dir (scripts/cross-sysroot.sh).
# libcurl is built from Debian's source for each target. Everything
# downloaded or built is kept in the build dir for the next run.
#
# A release build pins the agent packages it installs: give it the table
# (-DFENWARDE_AGENT_SHA256SUMS=FILE, scripts/pin-agent-packages.sh writes
# one), or say -DFENWARDE_ALLOW_UNPINNED=ON; without either the build stops
# when it is configured.
#
# The build is reproducible: SOURCE_DATE_EPOCH (default: the time of the
# commit checked out) stands for the build's time, and no directory of the
# build machine ends up in the binary. --reproducible proves it: after the
# build, the same sources (the files git knows, as they are in the working
# tree) are copied to another directory (<build dir>/reproduce/tree), built
# there again with the same settings, without the compiler cache and with
# libcurl built again from the same source package, and the two binaries
# and packages are compared byte for byte (exit status 1 when they differ;
# the second tree is then kept for a look).
# --reproducible=cached lets the second build take its objects from the
# compiler cache and the first build's libcurl: quicker, and it still proves
# the link and every path the objects embed.
#
# Prints the paths of the binary and of the package, and the binary's size.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=x86_64
reproduce=""
while (($#)); do
  case $1 in
    --arch) arch=${2:?--arch needs x86_64, aarch64 or armv7}; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    --reproducible) reproduce=full; shift ;;
    --reproducible=cached) reproduce=cached; shift ;;
    --reproducible=*) echo "release: --reproducible or --reproducible=cached" >&2; exit 2 ;;
    *) break ;;
  esac
done
case $arch in
  x86_64) triplet="" debarch="" default_dir=build-release ;;
  aarch64) triplet=aarch64-linux-gnu debarch=arm64 default_dir=build-release-aarch64 ;;
  armv7) triplet=arm-linux-gnueabihf debarch=armhf default_dir=build-release-armv7 ;;
  *) echo "release: unknown architecture $arch (x86_64, aarch64 or armv7)" >&2; exit 2 ;;
esac
dir=$default_dir
if (($#)) && [[ $1 != -* ]]; then dir=$1; shift; fi

# The build's time: the commit's, so that two builds of it agree.
if [[ -z ${SOURCE_DATE_EPOCH:-} ]] && epoch=$(git log -1 --format=%ct 2>/dev/null); then
  SOURCE_DATE_EPOCH=$epoch
fi
[[ -z ${SOURCE_DATE_EPOCH:-} ]] || export SOURCE_DATE_EPOCH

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
[[ -n $reproduce ]] || exit 0

# The same sources in another directory, built again with the first
# build's settings (its cache, less what names the first build's own
# directories), in a build dir of the same name below the copy.
repo=$PWD
dir_abs=$(realpath "$dir")
work=$dir_abs/reproduce
tree=$work/tree
rm -rf "$work"
mkdir -p "$tree"
git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$tree" -xf -
second=$tree/$(basename "$dir")
mkdir -p "$second/third_party"
settings=()
while IFS= read -r entry; do
  settings+=("-D$entry")
done < <(cmake -N -LA "$dir" 2>/dev/null | grep -E '^(FENWARDE_[A-Z0-9_]+|CMAKE_BUILD_TYPE):' |
  grep -vE '^FENWARDE_(CURL_PREFIX|SYSROOT|CCACHE|CCACHE_PROGRAM|NGHTTP2|HOST_CXX):')
if [[ -n $triplet ]]; then
  # Debian's packages for the target, as the first build unpacked them.
  cp -al "$dir_abs/sysroot" "$second/sysroot"
fi
if [[ $reproduce == cached ]]; then
  cp -a "$dir_abs/third_party/curl" "$second/third_party/curl"
  extra=()
else
  # libcurl built again, from the source package the first build fetched.
  export FENWARDE_CURL_SOURCE=$dir_abs/third_party/src
  export CCACHE_DISABLE=1
  extra=(-DFENWARDE_CCACHE=OFF)
fi
echo "release: building the same sources again in $tree ($reproduce)"
(cd "$tree" && scripts/release.sh --arch "$arch" "$(basename "$dir")" "${settings[@]}" "${extra[@]}") >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  echo "release: the second build failed (log: $work/build.log)" >&2
  exit 1
}
bin2=$second/cmd/fenwarde-install/fenwarde-install
pkg2=$second/$(basename "$pkg")
status=0
for pair in "$bin:$bin2" "$pkg:$pkg2"; do
  a=${pair%%:*} b=${pair#*:}
  if cmp -s "$a" "$b"; then
    echo "release: reproducible: $(basename "$a") $(sha256sum <"$a" | cut -d' ' -f1)"
  else
    echo "release: NOT reproducible: $a and $b differ ($(stat -c %s "$a") and $(stat -c %s "$b") bytes)" >&2
    cmp -l "$a" "$b" 2>/dev/null | head -n 5 >&2 || true
    status=1
  fi
done
# Kept for a look when they differ.
((status != 0)) || rm -rf "$tree"
exit $status
