#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while:
#   scripts/fuzz.sh [seconds per target, default 60] [target names...]
# New interesting inputs go to fuzz-out/<name>; copy small ones worth keeping
# into the target's committed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
secs=${1:-60}
shift || true
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DFENWARDE_FUZZ=ON -DFENWARDE_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(cmake --build build-fuzz --target help | sed -n 's/^fuzz_\([A-Za-z0-9_]*\): .*/\1/p')
fi
for t in "${targets[@]}"; do
  cmake --build build-fuzz --target "fuzz_$t"
  corpus=$(grep -rl "fenwarde_fuzz($t\b" internal --include CMakeLists.txt | head -1 | xargs dirname)
  mkdir -p "fuzz-out/$t"
  echo "== fuzzing $t for ${secs}s"
  "build-fuzz/$(dirname "${corpus#./}")/fuzz_$t" -max_total_time="$secs" -timeout=5 "fuzz-out/$t" "$corpus/testdata/fuzz/$t"
done
