#!/usr/bin/env bash
# Builds and runs the command-runner benchmarks:
#   bench/run_runner.sh [build dir, default build] [MiB, default 1024] [repetitions, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$dir" --target runner_bench shellwords_bench >/dev/null
echo "== machine: $(nproc) CPU, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -r)"
echo "== command runner, 64 MiB (memory must not grow with the size)"
"$dir/bench/runner_bench" 64 "${3:-5}"
echo "== command runner, ${2:-1024} MiB"
"$dir/bench/runner_bench" "${2:-1024}" "${3:-5}"
echo "== word splitter"
"$dir/bench/shellwords_bench" --benchmark_min_time=0.2
