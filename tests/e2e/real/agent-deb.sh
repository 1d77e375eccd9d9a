#!/usr/bin/env bash
# Builds the agent package of the real-agent scenarios with dpkg-deb:
# openvox-agent 8.28.1-1+ubuntu22.04 for amd64, the name the installer asks
# the repository for on Ubuntu jammy. It holds no agent of its own: it depends
# on Debian's puppet-agent (already in the test root) and provides
# /opt/puppetlabs/puppet/bin/puppet (and the link /opt/puppetlabs/bin/puppet),
# which runs Debian's agent with the directories of an OpenVox install, so
# that puppet.conf, the SSL directory, the last-run report and the lock files
# are where OpenVox keeps them.
#
#   agent-deb.sh OUT_DIR    prints the path of the .deb
set -euo pipefail
out=${1:?usage: agent-deb.sh OUT_DIR}
version=8.28.1-1+ubuntu22.04
deb=$out/openvox-agent_${version}_amd64.deb
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
chmod 0755 "$tree"

mkdir -p "$tree/DEBIAN" "$tree/opt/puppetlabs/puppet/bin" "$tree/opt/puppetlabs/bin" \
  "$tree/opt/puppetlabs/puppet/cache" "$tree/etc/puppetlabs/puppet" "$tree/etc/puppetlabs/code"
cat >"$tree/DEBIAN/control" <<CONTROL
Package: openvox-agent
Version: $version
Architecture: amd64
Maintainer: Fenwarde end-to-end tests <e2e@invalid>
Depends: puppet-agent
Section: admin
Priority: optional
Description: OpenVox agent of the end-to-end tests
 Debian's Puppet agent run with the directories of an OpenVox install.
CONTROL

# Debian's agent (its library; the root's own /usr/bin/puppet is moved aside)
# under the name "puppet", which it takes its subcommand after. Debian's
# defaults differ (/etc/puppet, /var/cache/puppet, /var/lib/puppet/ssl): every
# directory the installer relies on is given.
cat >"$tree/opt/puppetlabs/puppet/bin/puppet" <<'AGENT'
#!/usr/bin/ruby
# Debian's Puppet agent with the directories of an OpenVox install.
require 'puppet/util/command_line'
dirs = %w[--confdir /etc/puppetlabs/puppet --ssldir /etc/puppetlabs/puppet/ssl --codedir /etc/puppetlabs/code
          --vardir /opt/puppetlabs/puppet/cache --publicdir /opt/puppetlabs/puppet/public
          --logdir /var/log/puppetlabs/puppet --rundir /var/run/puppetlabs]
args = ARGV.dup
args.insert(1, *dirs) if args.first && !args.first.start_with?('-')
Puppet::Util::CommandLine.new('puppet', args).execute
AGENT
chmod 0755 "$tree/opt/puppetlabs/puppet/bin/puppet"
ln -s ../puppet/bin/puppet "$tree/opt/puppetlabs/bin/puppet"

mkdir -p "$out"
dpkg-deb --root-owner-group -Zgzip --build "$tree" "$deb" >/dev/null
echo "$deb"
