#!/usr/bin/env bash
# An opensource install on Rocky 9 against the user's own Puppet server, no
# token: no token step, the marker file written, the commands' output on the
# terminal, and nothing sent to the operator (no API request, no log stream).
# Then the same host with its certificate and certificate request attributes.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin opensource_rocky
e2e_os_release rocky-9
e2e_puppet_host puppet.e2e.test
e2e_env OPENVOX_ENVIRONMENT=staging
e2e_stdin $'yes\n'
node=node2.example.test
pkg=/tmp/openvox-agent-8.28.1-1.el9.x86_64.rpm

E2E_DAY_BEFORE=$(date +%Y%m%d)
e2e_run_piped --certname "$node" --puppet-server puppet.e2e.test

e2e_eq "exit status" 0 "$E2E_STATUS"
screen=$(e2e_screen)
for l in " ⚙️  Configuring Fenwarde on $node with Openvox Server puppet.e2e.test and environment staging" \
  " ⚙️  Running this tool will install and configure Openvox agent in your system." \
  " ❔ Please confirm to continue (Yes/No)? " \
  "  ✔ Checking Compatibility" "  ✔ Installing Openvox" "  ✔ Configuring Openvox" "  ✔ Running Openvox" \
  "  🎉 Success!" " Head to https://$E2E_PORTAL_HOST/user/servers to add role and subscription."; do
  e2e_check "terminal line: $l" grep -qxF -- "$l" <<<"$screen"
done
e2e_eq "the result lines, in order" "  ✔ Checking Compatibility
  ✔ Installing Openvox
  ✔ Configuring Openvox
  ✔ Running Openvox" "$(grep -E '^  (✔|❌) ' <<<"$screen")"
e2e_not_contains "no token step" "$screen" "Verifying Token"

# The commands ran here, their output on the terminal.
out=$(cat "$E2E_OUT/stdout")
for l in "Starting Fenwarde Install Setup" "fake-yum out: install -y iptables" "fake-yum err: install -y iptables" \
  "Setting up openvox-agent (8.28.1-fake) from $pkg" "Notice: /Service[puppet]/ensure: ensure changed 'running' to 'stopped'" \
  "lock file not found" "Info: Using environment 'staging'" "Finished Kestova Setup" \
  'level=INFO msg="running puppet agent" mode=noop'; do
  e2e_contains "on the terminal: $l" "$out" "$l"
done
e2e_eq "package tool and agent calls" "yum install -y iptables
yum install $pkg -y
puppet resource service unattended-upgrades ensure=stopped enable=false
puppet resource service puppet ensure=stopped enable=false
puppet agent -t --noop --detailed-exitcodes --environment staging" "$(e2e_calls)"

# Nothing sent to the operator: the package repository and the user's Puppet
# server only.
e2e_eq "peers reached" "repository status" "$(e2e_records | jq -r .kind | sort -u | paste -sd' ')"
e2e_eq "the user's Puppet server probed" "puppet.e2e.test /status/v1/services" "$(e2e_records status | jq -r '"\(.host) \(.path)"')"
e2e_eq "package download" "/openvox/yum/openvox8/el/9/x86_64/${pkg#/tmp/}" "$(e2e_records repository | jq -r .path)"

e2e_file_eq "opensource marker" /etc/kestova/opensource-mode $'This node was set up without an Kestova token.\n'
e2e_eq "marker mode" "-rw-r--r--" "$(e2e_mode /etc/kestova/opensource-mode)"
e2e_file_eq "puppet.conf" /etc/puppetlabs/puppet/puppet.conf "$(e2e_managed_conf puppet.e2e.test "$node")"$'\n'
e2e_fact_ok "install-date fact"

# Certificate request attributes on a host that has its certificate already:
# written, said to change nothing, and the certificate left as it was.
e2e_agent_cert "$node"
cp "$E2E_WORK/config/preset/etc/puppetlabs/puppet/ssl/certs/$node.pem" "$E2E_WORK/cert-before.pem"
password="Rocky secret $RANDOM$RANDOM"
e2e_env FENWARDE_CHALLENGE_PASSWORD="$password"
e2e_run --certname "$node" --puppet-server puppet.e2e.test --extension pp_role=web
screen=$(e2e_screen)
e2e_eq "enrolled, with attributes: exit status" 0 "$E2E_STATUS"
e2e_contains "enrolled, with attributes: said to change nothing" "$screen" \
  " ⚠️  $node already has its certificate: the certificate request attributes take effect only with a new certificate (--reenrol); the certificate is left as it is"
e2e_check "enrolled, with attributes: the certificate left as it was" \
  cmp "$E2E_WORK/cert-before.pem" "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$node.pem"
e2e_eq "enrolled, with attributes: the file, root's and its group's only" "-rw-r-----" \
  "$(e2e_mode /etc/puppetlabs/puppet/csr_attributes.yaml)"
e2e_contains "enrolled, with attributes: the extension in the file" \
  "$(cat "$E2E_TREE/etc/puppetlabs/puppet/csr_attributes.yaml")" $'extension_requests:\n  "pp_role": "web"'
e2e_not_contains "enrolled, with attributes: the password not on the terminal" "$(cat "$E2E_OUT/stdout" "$E2E_OUT/stderr")" \
  "$password"
e2e_end
