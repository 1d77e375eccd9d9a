#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [normal|asan] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-normal}
shift || true
case "$kind" in
  normal) dir=build; extra=() ;;
  asan) dir=build-asan; extra=(-DFENWARDE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${extra[@]}" >/dev/null
fi
jobs=${FENWARDE_JOBS:-$(nproc)}
if (($# > 0)); then
  cmake --build "$dir" -j "$jobs" --target "$@"
else
  cmake --build "$dir" -j "$jobs"
fi
