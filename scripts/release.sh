#!/usr/bin/env bash
# Builds the release binary: every third-party library linked statically,
# only the C library dynamic, stripped; then the .tar.gz (CPack) with the
# binary, the README and the licence texts of the libraries inside it.
#
#   scripts/release.sh [build dir, default build-release] [extra cmake -D options...]
#
# Prints the paths of the binary and of the package, and the binary's size.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
shift || true
scripts/build-static-curl.sh "$dir/third_party/curl"
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja -DFENWARDE_RELEASE=ON "$@" >/dev/null
elif (($#)); then
  cmake -S . -B "$dir" "$@" >/dev/null
fi
cmake --build "$dir" -j "${FENWARDE_JOBS:-$(nproc)}" --target fenwarde-install
(cd "$dir" && cpack -G TGZ >/dev/null)
bin=$dir/cmd/fenwarde-install/fenwarde-install
echo "release binary: $bin ($(stat -c %s "$bin") bytes)"
echo "release package: $(ls "$dir"/fenwarde-install-*-linux-x86_64.tar.gz)"
