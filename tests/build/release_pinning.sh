#!/usr/bin/env bash
# The configuration of a release build and the agent packages' checksum
# table: a release without a table stops unless it says
# -DFENWARDE_ALLOW_UNPINNED=ON; a table is read by the program's own parser,
# so a malformed one, an empty one or one naming a package twice with
# different digests stops the configuration (the program would refuse it, or
# abort on its first download). A configuration that passes these checks
# stops at the next one instead, the missing static libcurl
# (-DFENWARDE_CURL_PREFIX=/nonexistent), so nothing is built.
#
#   release_pinning.sh SOURCE_DIR WORK_DIR
set -uo pipefail
src=${1:?usage: release_pinning.sh SOURCE_DIR WORK_DIR}
work=${2:?usage: release_pinning.sh SOURCE_DIR WORK_DIR}
rm -rf "$work"
mkdir -p "$work/tables"
a=$(printf 'a%.0s' {1..64})
b=$(printf 'b%.0s' {1..64})
printf '%s  openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb\n%s  openvox-agent-8.28.1-1.el9.x86_64.rpm\n' "$a" "$b" >"$work/tables/good"
printf '%s  openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb\n%s  openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb\n' "$a" "$b" >"$work/tables/duplicate"
printf '%s  openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb\n%s  openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb\n' "$a" "$a" >"$work/tables/repeated"
printf 'd41d8cd9  openvox-agent.deb\n' >"$work/tables/malformed"
: >"$work/tables/empty"
curl_missing="no static libcurl in /nonexistent"

passed=0 failed=0
# check NAME WANT_TEXT TABLE ALLOW_UNPINNED: one configuration of the same
# build directory (the table's reader is built once), which must fail with
# WANT_TEXT in its output.
check() {
  local name=$1 want=$2 table=$3 allow=$4 out status
  out=$(cmake -S "$src" -B "$work/build" -G Ninja -DFENWARDE_RELEASE=ON -DFENWARDE_CURL_PREFIX=/nonexistent \
    -DFENWARDE_AGENT_SHA256SUMS="$table" -DFENWARDE_ALLOW_UNPINNED="$allow" 2>&1)
  status=$?
  # CMake wraps long messages; compare the words.
  local flat=${out//$'\n'/ }
  flat=$(tr -s ' ' <<<"$flat")
  if ((status != 0)) && [[ $flat == *"$want"* ]]; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAIL: $name: status $status, want \"$want\" in:"
    echo "$out" | tail -n 20
    failed=$((failed + 1))
  fi
}

t=$work/tables
check "no table: refused" \
  "a release build pins the agent packages it installs (no FENWARDE_AGENT_SHA256SUMS given)" "" OFF
check "no table, unpinned allowed: passes" "$curl_missing" "" ON
check "a table: pinned" "agent packages pinned: 2" "$t/good" OFF
check "a table: then the next check" "$curl_missing" "$t/good" OFF
check "the same name twice with different digests: refused" \
  "FENWARDE_AGENT_SHA256SUMS: $t/duplicate: line 2: \"openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb\" is listed twice with different digests" \
  "$t/duplicate" ON
check "the same line twice: accepted" "agent packages pinned: 1" "$t/repeated" OFF
check "a malformed line: refused" \
  "FENWARDE_AGENT_SHA256SUMS: $t/malformed: line 1: expected 64 hex digits, two characters and a file name" \
  "$t/malformed" ON
check "an empty table: refused" "($t/empty lists no package)" "$t/empty" OFF
check "a missing table: refused" "FENWARDE_AGENT_SHA256SUMS: no such file: $t/missing" "$t/missing" ON
echo "$passed passed, $failed failed"
((failed == 0))
