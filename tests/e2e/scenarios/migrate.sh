#!/usr/bin/env bash
# Hosts that already run a Puppet agent (Puppet's all-in-one puppet-agent 7,
# enrolled: its certificate, key and CA in /etc/puppetlabs/puppet/ssl, its
# puppet.conf naming the server, an environment and settings of its own),
# on Ubuntu, Rocky and SLES with the fake package tools:
#   1. without --migrate: the set-up line names the agent, the install stops
#      before the question with the two ways on; nothing installed, nothing
#      asked; the result's agent.previous
#   2. the dry run of --migrate: the old service stopped, the package swap,
#      the settings not carried
#   3. --migrate on each family: the old service stopped with the old
#      agent's program first, the package swapped in one transaction (apt
#      NAME- with dpkg's configuration question answered, yum swap, rpm -U
#      applying the package's Obsoletes), the certname, server, port and
#      environment kept, the certificate untouched, the first run with them,
#      no copy of the package's puppet.conf (.dpkg-dist, .rpmnew) left
#   4. Puppet 6: refused, naming the way (upgrade to 7 first); --reenrol
#      replaces it all the same
#   5. Turris OS: an agent from opkg is not replaced (named, refused)
#   6. OpenVox's agent already, --migrate without a server or a token:
#      refused (no other agent's server to keep)
#   7. an OpenVox newer than the pinned one: kept, nothing installed over it
#   8. the pinned OpenVox, installed whole, on each family: the install run
#      again downloads nothing and runs no package command (rpm -ivh would
#      refuse it on SLES), and says what it kept
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin migrate
node=node5.e2e.test
server=puppet.e2e.test
result=/run/e2e/out/result.json
e2e_puppet_host "$server"

# A host enrolled by Puppet's all-in-one agent 7.
old_agent() {
  rm -rf "$E2E_WORK/config/preset" "$E2E_WORK/config/fakes.env"
  e2e_agent_installed
  e2e_agent_cert "$node"
  e2e_preset /etc/puppetlabs/puppet/puppet.conf \
    "[main]
certname = $node
server = $server
serverport = 443
logdir = /var/log/puppetlabs/puppet
[agent]
environment = web
runinterval = 1h
"
  e2e_fake_env FAKE_PACKAGES "puppet-agent=$1"
}
cert_sha() { openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/.*=//'; }

# ---- 1. without --migrate
e2e_os_release ubuntu-jammy
old_agent 7.28.0-1jammy
fp=$(cert_sha "$E2E_WORK/config/preset/etc/puppetlabs/puppet/ssl/certs/$node.pem")
e2e_stdin $'yes\n'
e2e_run --puppet-server "$server" --result-file "$result"
screen=$(e2e_screen)
e2e_eq "stop: exit status" 1 "$E2E_STATUS"
e2e_contains "stop: the set-up line names the agent" "$screen" \
  " ⚙️  this host runs Puppet agent 7.28.0 (package puppet-agent, the all-in-one layout), enrolled as $node with $server:443"
e2e_contains "stop: the banner with the certname the key gives" "$screen" "Configuring Fenwarde on $node with"
e2e_contains "stop: the message" "$(cat "$E2E_OUT/stderr" "$E2E_OUT/stdout")" \
  "this host runs Puppet agent 7.28.0 (package puppet-agent, the all-in-one layout). It is enrolled as $node with $server (certificate SHA-256 $fp). Installing OpenVox agent 8.28.1 beside it would leave two agents, and the new one could not use the certificate the server holds for this host. Nothing was installed. Run fenwarde-install again with --migrate to replace it with OpenVox agent 8.28.1 keeping its certificate, certname, server and environment, or with --reenrol to replace it and enrol afresh with a new certificate"
e2e_not_contains "stop: before the question" "$screen" "Please confirm"
e2e_eq "stop: nothing run, nothing downloaded" "|0" "$(e2e_calls | paste -sd' ')|$(e2e_count repository)"
e2e_contains "stop: the package database asked" "$(cat "$E2E_OUT/queries.log")" "dpkg-query -W"
e2e_result_valid "stop: the result's schema"
e2e_eq "stop: agent.previous" \
  "{\"package\":\"puppet-agent\",\"version\":\"7.28.0-1jammy\",\"layout\":\"all-in-one\",\"certname\":\"$node\",\"certificate_sha256\":\"$fp\",\"kept\":false}" \
  "$(e2e_result '.agent.previous')"
e2e_eq "stop: outcome" '"failed"' "$(e2e_result .outcome)"

# ---- 2. the dry run of --migrate
e2e_run --migrate --dry-run
plan=$(e2e_screen)
e2e_eq "dry run: exit status" 0 "$E2E_STATUS"
e2e_contains "dry run: the agent found" "$plan" "agent found: this host runs Puppet agent 7.28.0"
e2e_contains "dry run: the old service stopped with the old program" "$plan" \
  "/opt/puppetlabs/puppet/bin/puppet resource service puppet ensure=stopped enable=false"
e2e_contains "dry run: the package swap" "$plan" \
  "apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold /tmp/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb puppet-agent-"
e2e_contains "dry run: the SSL directory kept" "$plan" "is the agent's already: kept as it is"
e2e_contains "dry run: the settings not carried" "$plan" "[main] logdir, [agent] runinterval"
e2e_contains "dry run: the old puppet.conf copied aside" "$plan" "copy /etc/puppetlabs/puppet/puppet.conf to /etc/puppetlabs/puppet/puppet.conf.migrated-"
e2e_eq "dry run: nothing run" "" "$(e2e_calls)"

# ---- 3. --migrate on each family
for family in "ubuntu-jammy|7.28.0-1jammy|apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold /tmp/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb puppet-agent-|.dpkg-dist" \
  "rocky-9|7.34.0-1.el9|yum swap -y puppet-agent /tmp/openvox-agent-8.28.1-1.el9.x86_64.rpm|.rpmnew" \
  "sles-15|7.34.0-1.sles15|rpm -Uvh /tmp/openvox-agent-8.28.1-1.sles15.x86_64.rpm|.rpmnew"; do
  IFS='|' read -r os version swap copy <<<"$family"
  e2e_os_release "$os"
  old_agent "$version"
  fp=$(cert_sha "$E2E_WORK/config/preset/etc/puppetlabs/puppet/ssl/certs/$node.pem")
  e2e_run --migrate --yes --result-file "$result"
  screen=$(e2e_screen)
  e2e_eq "$os: exit status" 0 "$E2E_STATUS"
  e2e_contains "$os: success" "$screen" "🎉 Success!"
  e2e_contains "$os: the banner with what is kept" "$screen" \
    "Configuring Fenwarde on $node with Openvox Server $server:443 and environment web"
  calls=$(e2e_calls)
  e2e_eq "$os: the old service stopped first" \
    "puppet resource service puppet ensure=stopped enable=false" "$(head -n 1 <<<"$calls")"
  e2e_contains "$os: the package swapped in one transaction" "$calls" "$swap"
  e2e_missing "$os: no copy of the package's puppet.conf left" "/etc/puppetlabs/puppet/puppet.conf$copy"
  e2e_contains "$os: (the package tool had left one)" "$(cat "$E2E_OUT/stdout")" "puppet.conf$copy"
  e2e_contains "$os: the first run in the kept environment" "$calls" \
    "puppet agent -t --noop --detailed-exitcodes --environment web"
  e2e_file_eq "$os: puppet.conf, the environment kept" /etc/puppetlabs/puppet/puppet.conf \
    "$(e2e_managed_conf "$server" "$node")"$'\nenvironment = web\n'
  e2e_eq "$os: the certificate kept" "$fp" "$(cert_sha "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$node.pem")"
  e2e_contains "$os: the settings not carried named" "$screen" \
    "not carried from /etc/puppetlabs/puppet/puppet.conf (the configuration is written as every install writes it): [main] logdir, [agent] runinterval"
  kept=$(cd "$E2E_TREE" && ls -d etc/puppetlabs/puppet/puppet.conf.migrated-* 2>/dev/null)
  e2e_eq "$os: the old puppet.conf kept beside the new one, root's alone" "600" \
    "$( [[ -n $kept ]] && stat -c %a "$E2E_TREE/$kept")"
  e2e_eq "$os: the copy is the old file" "$(cat "$E2E_WORK/config/preset/etc/puppetlabs/puppet/puppet.conf")" \
    "$( [[ -n $kept ]] && cat "$E2E_TREE/$kept")"
  e2e_contains "$os: the copy named" "$screen" "the previous agent's /etc/puppetlabs/puppet/puppet.conf is kept in /$kept (mode 0600)"
  e2e_result_valid "$os: the result's schema"
  e2e_eq "$os: outcome, previous package, certificate" "[\"enrolled\",\"puppet-agent\",\"$fp\"]" \
    "$(e2e_result '[.outcome, .agent.previous.package, .certificate_sha256]')"
done

# ---- 4. Puppet 6
e2e_os_release ubuntu-jammy
old_agent 6.28.0-1jammy
e2e_run --migrate --yes
e2e_eq "puppet 6: exit status" 1 "$E2E_STATUS"
e2e_contains "puppet 6: refused, naming the way" "$(cat "$E2E_OUT/stderr" "$E2E_OUT/stdout")" \
  "this host runs Puppet agent 6.28.0 (package puppet-agent, the all-in-one layout), which cannot be migrated to OpenVox agent 8.28.1: upgrade it to Puppet 7 first"
e2e_eq "puppet 6: nothing run" "" "$(e2e_calls)"
# --reenrol replaces it all the same (a dry run shows the plan).
e2e_run --reenrol --puppet-server "$server" --dry-run
e2e_eq "puppet 6 with --reenrol: planned" 0 "$E2E_STATUS"
e2e_contains "puppet 6 with --reenrol: replaced" "$(e2e_screen)" \
  "--reenrol: it is replaced by OpenVox agent 8.28.1, which enrols afresh"

# ---- 5. Turris OS: the agent is a gem there; another agent from opkg is
# not swapped out (it would stay beside the gem).
e2e_os_release turris
old_agent 7.28.0-1
e2e_run --migrate --yes
e2e_eq "turris: exit status" 1 "$E2E_STATUS"
e2e_contains "turris: refused, naming the way" "$(cat "$E2E_OUT/stderr" "$E2E_OUT/stdout")" \
  "replacing it is not supported on Turris OS; uninstall it (opkg remove puppet-agent) and run fenwarde-install again. Nothing was installed"
e2e_eq "turris: nothing run" "" "$(e2e_calls)"

# ---- 6. OpenVox's agent already: --migrate has no other agent's server to
# keep, and without a token the operator's server is refused.
rm -rf "$E2E_WORK/config/preset" "$E2E_WORK/config/fakes.env"
e2e_agent_installed
e2e_fake_env FAKE_PACKAGES "openvox-agent=8.28.1-1+ubuntu22.04"
e2e_run --migrate --yes
e2e_eq "openvox already: exit status" 1 "$E2E_STATUS"
e2e_contains "openvox already: a server asked for" "$(cat "$E2E_OUT/stderr" "$E2E_OUT/stdout")" \
  "--migrate found no other agent on this host whose server it could keep: give --puppet-server"
e2e_eq "openvox already: nothing run" "" "$(e2e_calls)"

# ---- 7. An OpenVox newer than the pinned one: kept as it is, the pinned
# package not installed over it (a downgrade the package tools refuse).
rm -rf "$E2E_WORK/config/preset" "$E2E_WORK/config/fakes.env"
e2e_agent_installed
e2e_fake_env FAKE_PACKAGES "openvox-agent=8.30.0-1+ubuntu22.04"
e2e_run --puppet-server "$server" --yes --dry-run
e2e_contains "newer openvox: the plan keeps it" "$(e2e_screen)" \
  "OpenVox agent 8.30.0-1+ubuntu22.04 is newer than the pinned 8.28.1: kept, nothing installed"
e2e_run --puppet-server "$server" --yes
e2e_eq "newer openvox: exit status" 0 "$E2E_STATUS"
e2e_contains "newer openvox: kept" "$(e2e_screen)" "the agent is kept as it is"
e2e_not_contains "newer openvox: no package installed" "$(e2e_calls)" "openvox-agent_8.28.1"
e2e_eq "newer openvox: nothing downloaded" 0 "$(e2e_count repository)"

# ---- 8. The pinned OpenVox, run again: nothing downloaded, no package
# command (on SLES rpm -ivh would refuse it: "is already installed").
for family in "ubuntu-jammy|8.28.1-1+ubuntu22.04" "rocky-9|8.28.1-1.el9" "sles-15|8.28.1-1.sles15" "turris|8.28.1"; do
  IFS='|' read -r os version <<<"$family"
  e2e_os_release "$os"
  rm -rf "$E2E_WORK/config/preset" "$E2E_WORK/config/fakes.env"
  e2e_agent_installed
  e2e_agent_cert "$node"
  e2e_preset /etc/puppetlabs/puppet/puppet.conf "$(e2e_managed_conf "$server" "$node")"$'\n'
  package=openvox-agent what=package
  if [[ $os == turris ]]; then package=openvox what=gem; fi
  e2e_fake_env FAKE_PACKAGES "$package=$version"
  e2e_run --puppet-server "$server:443" --certname "$node" --yes --result-file "$result"
  screen=$(e2e_screen)
  e2e_eq "again, $os: exit status" 0 "$E2E_STATUS"
  e2e_result_valid "again, $os: the result's schema"
  e2e_eq "again, $os: the result: kept, no package of this run" '["enrolled",true,null,true]' \
    "$(e2e_result '[.outcome, .agent.previous.kept, .agent.package, .agent.installed]')"
  e2e_eq "again, $os: nothing downloaded" 0 "$(e2e_count repository)"
  e2e_eq "again, $os: no package command" "" "$(e2e_calls | grep -E '^(apt|apt-get|yum|zypper|rpm|opkg|gem) ')"
  e2e_contains "again, $os: the step says what it kept" "$screen" \
    " ⚙️  OpenVox agent 8.28.1 is installed already ($what $package $version): kept, nothing downloaded or installed"
  e2e_eq "again, $os: the certificate untouched" "$(cert_sha "$E2E_WORK/config/preset/etc/puppetlabs/puppet/ssl/certs/$node.pem")" \
    "$(cert_sha "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$node.pem")"
done

e2e_end
