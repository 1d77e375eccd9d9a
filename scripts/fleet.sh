#!/usr/bin/env bash
# Runs the fleet test (tests/e2e/scenarios/fleet.sh: contrib/ansible's
# playbook with forks 3 against sandboxed hosts, contrib/cloud-init's user
# data) with the release packages: every package that scripts/release.sh
# left in build-release, build-release-aarch64 and build-release-armv7 (the
# x86_64 one is built when missing), gathered with their SHA256SUMS lines in
# build-fleet/release, as a release is published. The peers and the fakes
# are those of the normal build (scripts/build.sh normal).
# Prints the fleet figures ("timing: ...", "load: ...").
#
#   scripts/fleet.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
[[ -f build-release/SHA256SUMS ]] || scripts/release.sh --arch x86_64 -DFENWARDE_ALLOW_UNPINNED=ON >/dev/null
[[ -x build/tests/e2e/fenwarde-e2e-peers ]] || scripts/build.sh normal
release=$repo/build-fleet/release
rm -rf "$release"
mkdir -p "$release"
for dir in build-release build-release-aarch64 build-release-armv7; do
  [[ -f $dir/SHA256SUMS ]] || continue
  while read -r sum name; do
    cp "$dir/$name" "$release/"
    printf '%s  %s\n' "$sum" "$name" >>"$release/SHA256SUMS"
  done <"$dir/SHA256SUMS"
done
(cd "$release" && sha256sum -c --quiet SHA256SUMS)
FLEET_RELEASE_DIR=$release E2E_INSTALLER=$repo/build/cmd/fenwarde-install/fenwarde-install \
  E2E_PEERS=$repo/build/tests/e2e/fenwarde-e2e-peers E2E_WORKDIR_ROOT=$repo/build-fleet/work \
  bash tests/e2e/scenarios/fleet.sh
