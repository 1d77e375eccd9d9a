#!/usr/bin/env bash
# Sets up everything, builds, and runs every test: the unit and integration
# tests in a normal build and again in an ASan + UBSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

scripts/build.sh normal
(cd build && ctest --output-on-failure -j "$(nproc)")

scripts/build.sh asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$(nproc)")

# The release binary: static libraries, runs in bare Debian roots (needs root and Debian's archive).
scripts/portability.sh
