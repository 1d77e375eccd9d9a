#!/usr/bin/env bash
# Sets up everything, builds, and runs every test: the unit and integration
# tests in a normal build and again in an ASan + UBSan build, then a short
# fuzzing pass.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

scripts/build.sh normal
(cd build && ctest --output-on-failure -j "$(nproc)")

scripts/build.sh asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$(nproc)")

# A short fuzzing pass besides the corpus replays above: every libFuzzer
# target for a fixed time; a crash, a time-out or an out-of-memory fails.
scripts/fuzz.sh "${FENWARDE_FUZZ_SECONDS:-20}"

# The release binary: static libraries, runs in bare Debian roots (needs root and Debian's archive).
scripts/portability.sh

# The x86_64 release binary is reproducible: the same sources built again in
# another directory give the same bytes (the second build takes its objects
# from the compiler cache; scripts/release.sh --reproducible does it all
# again without it).
scripts/release.sh --reproducible=cached -DFENWARDE_ALLOW_UNPINNED=ON

# The release packages enrolled by contrib/ansible's playbook (forks 3,
# sandboxed hosts) and by contrib/cloud-init's user data.
scripts/fleet.sh
