#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (tree build-fuzz/) and runs each
# for a while:
#   scripts/fuzz.sh [seconds per target, default 60] [target names...]
# Every target that fenwarde_fuzz() declares is run when no name is given.
# A crash, a time-out (one input slower than FENWARDE_FUZZ_TIMEOUT seconds,
# default 10) or an out-of-memory (above FENWARDE_FUZZ_RSS_MB, default 1024)
# fails the run, after every target has had its turn; the input that caused
# it is printed. Everything a run writes stays in build-fuzz/out/<name>/:
# fuzz.log, corpus/ (new interesting inputs: copy small ones worth keeping
# into the target's committed corpus) and the crash-*, timeout-*, oom-* and
# leak-* reproducers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
secs=${1:-60}
shift || true
timeout=${FENWARDE_FUZZ_TIMEOUT:-10}
rss=${FENWARDE_FUZZ_RSS_MB:-1024}
dir=build-fuzz

# Configured every time, so that targets added since the last run are listed.
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DFENWARDE_FUZZ=ON -DFENWARDE_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
declare -A binary corpus
all=()
while IFS=$'\t' read -r name bin seeds; do
  binary[$name]=$bin
  corpus[$name]=$seeds
  all+=("$name")
done <"$dir/fuzz-targets.tsv"

targets=("$@")
if ((${#targets[@]} == 0)); then targets=("${all[@]}"); fi
for t in "${targets[@]}"; do
  if [ -z "${binary[$t]:-}" ]; then
    echo "unknown fuzz target: $t (targets: ${all[*]})" >&2
    exit 2
  fi
done
cmake --build "$dir" -j "${FENWARDE_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

failed=()
for t in "${targets[@]}"; do
  out="$dir/out/$t"
  mkdir -p "$out/corpus"
  seeds=()
  if [ -d "${corpus[$t]}" ]; then seeds=("${corpus[$t]}"); fi
  echo "== fuzzing $t for ${secs}s"
  # New inputs go to the first directory only; the committed corpus is read.
  if "${binary[$t]}" -max_total_time="$secs" -timeout="$timeout" -rss_limit_mb="$rss" \
    -artifact_prefix="$out/" "$out/corpus" "${seeds[@]}" >"$out/fuzz.log" 2>&1; then
    grep -E '^Done [0-9]+ runs' "$out/fuzz.log" || tail -n 1 "$out/fuzz.log"
    continue
  fi
  tail -n 40 "$out/fuzz.log"
  units=$(sed -n 's/.*Test unit written to //p' "$out/fuzz.log")
  echo "!! fuzz target $t failed; its whole output: $out/fuzz.log"
  for u in $units; do
    echo "!! reproducer: $PWD/$u"
    echo "!!   replay it: ${binary[$t]} $PWD/$u"
    failed+=("$t: $PWD/$u")
  done
  if [ -z "$units" ]; then failed+=("$t: no reproducer written, see $out/fuzz.log"); fi
done

if ((${#failed[@]} > 0)); then
  echo "FUZZING FAILED:" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
