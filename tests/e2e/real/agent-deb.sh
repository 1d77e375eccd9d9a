#!/usr/bin/env bash
# Builds the agent packages of the real-agent scenarios with dpkg-deb.
#
#   agent-deb.sh OUT_DIR
#     openvox-agent 8.28.1-1+ubuntu22.04 for amd64, the name the installer
#     asks the repository for on Ubuntu jammy. It holds no agent of its own:
#     it depends on Debian's puppet-agent (already in the test root) and
#     provides /opt/puppetlabs/puppet/bin/puppet (and the link
#     /opt/puppetlabs/bin/puppet), which runs Debian's agent with the
#     directories of an OpenVox install, so that puppet.conf, the SSL
#     directory, the last-run report and the lock files are where OpenVox
#     keeps them.
#   agent-deb.sh --standalone ROOT NAME VERSION OUT_DIR
#     An all-in-one package NAME (openvox-agent or puppet-agent) of VERSION
#     that carries the agent itself: Debian's agent's Ruby code, taken from
#     ROOT's puppet-agent, under /opt/puppetlabs/puppet/lib/ruby/vendor_ruby,
#     run by the same /opt/puppetlabs/puppet/bin/puppet. It depends on what
#     Debian's puppet-agent depends on. An openvox-agent package conflicts
#     with and replaces puppet-agent (as OpenVox's does), so that installing
#     it swaps out Debian's agent or a Puppet all-in-one one; a puppet-agent
#     package is an upgrade of Debian's, which it replaces.
#
# Prints the path of the .deb.
set -euo pipefail
standalone="" root="" name=openvox-agent version=8.28.1-1+ubuntu22.04
if [[ ${1:-} == --standalone ]]; then
  standalone=1 root=${2:?root} name=${3:?name} version=${4:?version}
  shift 4
fi
out=${1:?usage: agent-deb.sh [--standalone ROOT NAME VERSION] OUT_DIR}
deb=$out/${name}_${version}_amd64.deb
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
chmod 0755 "$tree"

mkdir -p "$tree/DEBIAN" "$tree/opt/puppetlabs/puppet/bin" "$tree/opt/puppetlabs/bin" \
  "$tree/opt/puppetlabs/puppet/cache" "$tree/etc/puppetlabs/puppet" "$tree/etc/puppetlabs/code"
lib=""
if [[ -n $standalone ]]; then
  # Debian's agent's Ruby files, as its package lists them.
  lib=/opt/puppetlabs/puppet/lib/ruby/vendor_ruby
  mkdir -p "$tree$lib"
  grep '^/usr/lib/ruby/vendor_ruby/' "$root/var/lib/dpkg/info/puppet-agent.list" | while read -r f; do
    [[ -f $root$f && ! -L $root$f ]] || continue
    mkdir -p "$tree$lib/$(dirname "${f#/usr/lib/ruby/vendor_ruby/}")"
    cp "$root$f" "$tree$lib/${f#/usr/lib/ruby/vendor_ruby/}"
  done
  depends=$(sed -n '/^Package: puppet-agent$/,/^$/s/^Depends: //p' "$root/var/lib/dpkg/status")
  relations="Depends: $depends"
  if [[ $name == openvox-agent ]]; then
    relations+=$'\nConflicts: puppet-agent\nReplaces: puppet-agent'
  else
    relations+=$'\nReplaces: puppet (<< 7.16.0)'
  fi
  description=" The agent's own Ruby code under /opt/puppetlabs, laid out as an all-in-one agent."
else
  relations="Depends: puppet-agent"
  description=" Debian's Puppet agent run with the directories of an OpenVox install."
fi
cat >"$tree/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: amd64
Maintainer: Fenwarde end-to-end tests <e2e@invalid>
$relations
Section: admin
Priority: optional
Description: Puppet agent of the end-to-end tests ($name)
$description
CONTROL

# Debian's agent (its library; the root's own /usr/bin/puppet is moved aside,
# or the package's own copy) under the name "puppet", which it takes its
# subcommand after. Debian's defaults differ (/etc/puppet, /var/cache/puppet,
# /var/lib/puppet/ssl): every directory the installer relies on is given.
{
  echo '#!/usr/bin/ruby'
  echo '# The Puppet agent with the directories of an all-in-one install.'
  if [[ -n $lib ]]; then echo "\$LOAD_PATH.unshift('$lib')"; fi
  cat <<'AGENT'
require 'puppet/util/command_line'
dirs = %w[--confdir /etc/puppetlabs/puppet --ssldir /etc/puppetlabs/puppet/ssl --codedir /etc/puppetlabs/code
          --vardir /opt/puppetlabs/puppet/cache --publicdir /opt/puppetlabs/puppet/public
          --logdir /var/log/puppetlabs/puppet --rundir /var/run/puppetlabs]
args = ARGV.dup
args.insert(1, *dirs) if args.first && !args.first.start_with?('-')
Puppet::Util::CommandLine.new('puppet', args).execute
AGENT
} >"$tree/opt/puppetlabs/puppet/bin/puppet"
chmod 0755 "$tree/opt/puppetlabs/puppet/bin/puppet"
ln -s ../puppet/bin/puppet "$tree/opt/puppetlabs/bin/puppet"

mkdir -p "$out"
dpkg-deb --root-owner-group -Zgzip --build "$tree" "$deb" >/dev/null
echo "$deb"
