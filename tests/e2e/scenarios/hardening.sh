#!/usr/bin/env bash
# What the installer keeps to itself and what it refuses: the install token
# reaches no child process (not the package tools, not the agent, not through
# /proc), a repository that redirects to plain http gets no request and
# nothing is installed, and an installer started with SIGCHLD ignored still
# sees its commands succeed.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin hardening
e2e_os_release ubuntu-jammy
token='tok-N0t-F0r-Ch1ldren'
e2e_env "TOKEN=$token"
e2e_stdin $'yes\n'
node=node1.example.test
pkg=openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb

# 1. A managed install: every child dumps its environment and looks for a
# TOKEN in every process environment of the sandbox.
e2e_run --certname "$node"
e2e_eq "token: exit status" 0 "$E2E_STATUS"
e2e_eq "token: checked with the API" "$token" "$(e2e_records verify | jq -r .params.token)"
e2e_check "token: the package tool and the agent ran" grep -q '^== puppet agent' "$E2E_OUT/child-env.log"
e2e_check "token: package tool ran" grep -q '^== apt install' "$E2E_OUT/child-env.log"
e2e_not_contains "token: in no child's environment" "$(cat "$E2E_OUT/child-env.log")" "TOKEN="
e2e_not_contains "token: value in no child's environment" "$(cat "$E2E_OUT/child-env.log")" "$token"
e2e_eq "token: in no process environment of the sandbox" "" "$(cat "$E2E_OUT/proc-environ-token.log")"
e2e_eq "token: on no command line of the sandbox" "" "$(cat "$E2E_OUT/proc-cmdline-token.log")"
e2e_eq "token: the report was sent" 1 "$(e2e_count report)"

# 2. The repository redirects the package to plain http on the same host.
e2e_peers --sequence "repository=redirect:http://$E2E_REPOSITORY_HOST/openvox/clear/$pkg"
e2e_run --certname "$node"
e2e_eq "redirect: exit status" 1 "$E2E_STATUS"
e2e_contains "redirect: the error names the refused redirect" "$(e2e_screen)" \
  "only https is allowed"
e2e_eq "redirect: one request, over TLS, answered with the redirect" "repository 301" \
  "$(e2e_records repository | jq -r '"\(.kind) \(.status)"' | paste -sd' ')"
e2e_eq "redirect: nothing installed" $'apt update\napt install -y iptables' "$(e2e_calls)"
e2e_missing "redirect: no agent" /opt/puppetlabs/bin/puppet
e2e_eq "redirect: nothing left in /tmp" "" "$(ls -A "$E2E_TREE/tmp")"
_e2e_peers_args=()

# 3. Started with SIGCHLD ignored (as some job runners start their
# children): an opensource install still succeeds.
_e2e_env=()
e2e_puppet_host puppet.e2e.test
e2e_run_command perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV or die' /run/e2e/bin/run-installer \
  --certname "$node" --puppet-server puppet.e2e.test
e2e_eq "SIGCHLD ignored: exit status" 0 "$E2E_STATUS"
e2e_check "SIGCHLD ignored: success" grep -qxF "  🎉 Success!" <<<"$(e2e_screen)"
e2e_eq "SIGCHLD ignored: the agent was installed" 1 "$(wc -l <"$E2E_OUT/agent-installed" | tr -d ' ')"

# 4. The pinning script against the sandbox's repository: every package of
# the table, with the digest of what the repository serves.
lister=$(dirname "$E2E_INSTALLER")/../../internal/provisioner/fenwarde-agent-packages
src=$(cd "$(dirname "$0")/../../.." && pwd)
e2e_run_command env FENWARDE_AGENT_PACKAGES="$lister" "$src/scripts/pin-agent-packages.sh" "$E2E_REPOSITORY_URL" /run/e2e/out/sums
e2e_eq "pin script: exit status" 0 "$E2E_STATUS"
expected=$("$lister" | while read -r path; do
  printf '%s  %s\n' "$(printf 'fake openvox-agent package from %s\n' "$path" | sha256sum | cut -d' ' -f1)" "${path##*/}"
done)
e2e_eq "pin script: the table" "$expected" "$(cat "$E2E_OUT/sums")"
e2e_contains "pin script: the Ubuntu jammy package is in it" "$(cat "$E2E_OUT/sums")" "  $pkg"
e2e_run_command env FENWARDE_AGENT_PACKAGES="$lister" "$src/scripts/pin-agent-packages.sh" "http://$E2E_REPOSITORY_HOST" /run/e2e/out/sums
e2e_eq "pin script: plain http refused" 2 "$E2E_STATUS"
e2e_end
