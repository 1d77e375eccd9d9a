#!/usr/bin/env bash
# Makes (once) and prints the path of a cached Debian 12 root file system for
# the real-agent scenarios: debootstrap's minimal system with Debian's Puppet
# agent (puppet-agent 7) and iptables already installed, its package sources
# emptied so that "apt update" works without a network, and Debian's own
# /usr/bin/puppet diverted away, as on a host whose only agent is the one
# that the agent package puts under /opt/puppetlabs.
#
#   root.sh CACHE_DIR
#
# Needs root, debootstrap and Debian's archive on the first run (the mirror
# is FENWARDE_DEBIAN_MIRROR, default http://deb.debian.org/debian); later
# runs reuse the root. Nothing on the host changes outside CACHE_DIR.
set -euo pipefail
cache=${1:?usage: root.sh CACHE_DIR}
mirror=${FENWARDE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
mkdir -p "$cache"
cache=$(realpath "$cache")
root=$cache/bookworm-puppet-agent

# One maker at a time (the normal and the sanitizer build may both ask).
exec 9>"$cache/.lock"
flock 9
if [[ -f $root/.fenwarde-root ]]; then
  echo "$root"
  exit 0
fi
if ! command -v debootstrap >/dev/null; then
  echo "root: debootstrap is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

rm -rf "$root.tmp"
log=$cache/bookworm-puppet-agent.log
echo "root: debootstrap bookworm with puppet-agent into $root (log: $log)" >&2
start=$SECONDS
if ! debootstrap --variant=minbase --include=puppet-agent,iptables bookworm "$root.tmp" "$mirror" >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "root: debootstrap of bookworm from $mirror failed" >&2
  exit 1
fi
# debootstrap leaves no mounts behind on success; make sure of it anyway.
if grep -q " $root.tmp/" /proc/self/mounts; then
  echo "root: mounts left under $root.tmp" >&2
  exit 1
fi

# Debian's /usr/bin/puppet comes before /opt/puppetlabs/puppet/bin in any
# search path: move it aside with dpkg's own means.
chroot "$root.tmp" dpkg-divert --local --rename --divert /usr/bin/puppet.debian --add /usr/bin/puppet >>"$log"
[[ -x $root.tmp/usr/bin/puppet.debian && ! -e $root.tmp/usr/bin/puppet ]]

# No package sources, no downloaded lists or package files.
: >"$root.tmp/etc/apt/sources.list"
rm -rf "$root.tmp"/etc/apt/sources.list.d/* "$root.tmp"/var/lib/apt/lists/* "$root.tmp"/var/cache/apt/archives/*.deb
mkdir -p "$root.tmp/var/lib/apt/lists/partial"

rm -rf "$root"
mv "$root.tmp" "$root"
touch "$root/.fenwarde-root"
echo "root: made in $((SECONDS - start)) s" >&2
echo "$root"
