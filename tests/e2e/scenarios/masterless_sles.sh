#!/usr/bin/env bash
# Masterless nodes on SLES 15: with the agent missing it is installed with
# zypper and rpm, its service disabled, the install-date fact and the
# server-less puppet.conf written; with the agent present only the
# configuration. No question, no spinner, nothing sent to the operator, even
# with a TOKEN in the environment.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin masterless_sles
e2e_os_release sles-15
e2e_env TOKEN=ignored-by-masterless
node=node3.example.test
pkg=/tmp/openvox-agent-8.28.1-1.sles15.x86_64.rpm
conf=$'[main]\ncertname = node3.example.test\nreport = true\n'
banner=$'\n ⚙️  fenwarde-install version v1.11.3'

# The agent missing.
E2E_DAY_BEFORE=$(date +%Y%m%d)
e2e_run --certname "$node" --masterless
e2e_eq "missing: exit status" 0 "$E2E_STATUS"
e2e_eq "missing: the terminal (banner, then the package tools' output)" "$banner
fake-zypper out: install -y iptables
fake-zypper err: install -y iptables
fake-rpm out: -ivh $pkg
fake-rpm err: -ivh $pkg
Setting up openvox-agent (8.28.1-fake) from $pkg" "$(e2e_screen)"
e2e_eq "missing: log records on stderr" 'time=T level=INFO msg="installing the openvox agent"
time=T level=WARN msg="agent packages are not pinned: installing unchecked" package='"${pkg#/tmp/}" "$(e2e_screen "$E2E_OUT/stderr")"
e2e_eq "missing: calls" "zypper install -y iptables
rpm -ivh $pkg
puppet resource service puppet ensure=stopped enable=false" "$(e2e_calls)"
e2e_eq "missing: the package from the SLES path" "/openvox/sles/openvox8/15/x86_64/${pkg#/tmp/}" "$(e2e_records repository | jq -r .path)"
e2e_eq "missing: only the repository reached" "repository" "$(e2e_records | jq -r .kind | sort -u | paste -sd' ')"
e2e_exists "missing: agent installed" /opt/puppetlabs/bin/puppet
e2e_file_eq "missing: server-less puppet.conf" /etc/puppetlabs/puppet/puppet.conf "$conf"
e2e_eq "missing: puppet.conf mode" "-rw-r--r--" "$(e2e_mode /etc/puppetlabs/puppet/puppet.conf)"
e2e_fact_ok "missing: install-date fact"
e2e_file_eq "missing: opensource marker" /etc/kestova/opensource-mode $'This node was set up without an Kestova token.\n'

# The agent already there: only the marker and the configuration.
e2e_agent_installed
e2e_run --certname "$node" --masterless
e2e_eq "present: exit status" 0 "$E2E_STATUS"
e2e_eq "present: the terminal (the banner only)" "$banner" "$(e2e_screen)"
e2e_eq "present: log records on stderr" 'time=T level=INFO msg="openvox agent is already installed" puppet=/opt/puppetlabs/bin/puppet' \
  "$(e2e_screen "$E2E_OUT/stderr")"
e2e_eq "present: no package tool, no agent call" "" "$(e2e_calls)"
e2e_eq "present: no peer reached" "" "$(e2e_records)"
e2e_file_eq "present: server-less puppet.conf" /etc/puppetlabs/puppet/puppet.conf "$conf"
e2e_missing "present: no install-date fact" /etc/puppetlabs/facter/facts.d/new_installation.yaml
e2e_file_eq "present: opensource marker" /etc/kestova/opensource-mode $'This node was set up without an Kestova token.\n'
e2e_end
