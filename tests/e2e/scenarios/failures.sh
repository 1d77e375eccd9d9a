#!/usr/bin/env bash
# Managed installs on Ubuntu jammy that stop early or fail: the token
# rejected by the API, the Puppet server answering 503, the agent run exiting
# 1, the agent disabled by an administrator, the package missing from the
# repository; and the log server down, which does not stop the install. Then
# the agent exiting 4 (its own code in the failure), a certificate request
# the server has not signed, and a catalog lock left by an agent that died
# (not waited for).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin failures
e2e_os_release ubuntu-jammy
e2e_env "TOKEN=tok-3xpired"
e2e_stdin $'yes\n'
marker=$'This node was set up without an Kestova token.\n'
e2e_preset /etc/kestova/opensource-mode "$marker"
node=node1.example.test
pkg=openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb

# from_line TEXT: the terminal from the line TEXT on.
from_line() { e2e_screen | sed -n "/^$(printf '%s' "$1" | sed 's/[][\.*^$/]/\\&/g')\$/,\$p"; }
no_token() { e2e_not_contains "$1: token not on the terminal" "$(cat "$E2E_OUT/stdout" "$E2E_OUT/stderr")" "3xpired"; }

# 1. The token rejected, with the API's error envelope.
e2e_peers --status verify=401 --body 'verify={"status":401,"success":false,"error_text":"the token has expired","resolution":"ask for a new token"}'
e2e_run --certname "$node"
e2e_eq "token rejected: exit status" 1 "$E2E_STATUS"
screen=$(e2e_screen)
e2e_check "token rejected: the API's error line" grep -qE '(^| )error: the token has expired, resolution: ask for a new token$' <<<"$screen"
e2e_eq "token rejected: the step and the error record" "  ❌ Verifying Token
time=T level=ERROR msg=\"the token has expired\"" "$(tail -n 2 <<<"$screen")"
e2e_eq "token rejected: nothing installed" "" "$(e2e_calls)"
e2e_eq "token rejected: only the verification (and the first echo's log stream)" "grpc verify" "$(e2e_records | jq -r .kind | paste -sd' ')"
e2e_missing "token rejected: no agent configuration" /etc/puppetlabs/puppet/puppet.conf
e2e_file_eq "token rejected: marker left as it was" /etc/kestova/opensource-mode "$marker"
no_token "token rejected"
_e2e_peers_args=()

# 2. The Puppet server answering 503.
e2e_peers --status status=503
e2e_run --certname "$node"
e2e_eq "server 503: exit status" 1 "$E2E_STATUS"
e2e_eq "server 503: the terminal from the token step on" "  ✔ Verifying Token
  … Checking Compatibility
time=T level=ERROR msg=\"puppet server check failed\" error=\"puppet server not reachable: 503\"
  ❌ Checking Compatibility
time=T level=ERROR msg=\"puppet server not reachable: 503\"" "$(from_line "  ✔ Verifying Token")"
e2e_eq "server 503: probed once" "$E2E_DEFAULT_PUPPET_SERVER 503" "$(e2e_records status | jq -r '"\(.host) \(.status)"')"
e2e_eq "server 503: nothing installed" "" "$(e2e_calls)"
e2e_missing "server 503: marker removed after the token step" /etc/kestova/opensource-mode
no_token "server 503"
_e2e_peers_args=()

# 3. The agent run exiting 1.
e2e_fake_exit puppet 1 'agent *'
e2e_run --certname "$node"
e2e_eq "agent exit 1: exit status" 1 "$E2E_STATUS"
screen=$(e2e_screen)
e2e_eq "agent exit 1: the last lines" "  ❌ Running Openvox
time=T level=ERROR msg=\"the openvox run failed with exit code 1\"" "$(tail -n 2 <<<"$screen")"
e2e_contains "agent exit 1: the remote run's error record" "$screen" \
  "time=T level=ERROR msg=\"remote-logged puppet run failed\" error=\"command \\\"puppet agent -t --noop --detailed-exitcodes --environment master\\\" failed: exit status 1\""
e2e_not_contains "agent exit 1: no success" "$screen" "Success!"
e2e_eq "agent exit 1: failure reported to the API (certname, empty token)" "PUT production $node token=" \
  "$(e2e_records failure | jq -r '"\(.method) \(.api) \(.certname) \(.query)"')"
e2e_eq "agent exit 1: no report" 0 "$(e2e_count report)"
e2e_contains "agent exit 1: the agent's output at the log server" "$(e2e_log_lines)" $'stdout\tInfo: Using environment \'master\''
e2e_file_eq "agent exit 1: configuration written before the run" /etc/puppetlabs/puppet/puppet.conf \
  "$(e2e_managed_conf "$E2E_DEFAULT_PUPPET_SERVER" "$node")"$'\n'
no_token "agent exit 1"
: >"$E2E_WORK/config/fakes.rules"

# 4. The agent disabled by an administrator: a notice, status 0, nothing installed.
e2e_preset /opt/puppetlabs/puppet/cache/state/agent_disabled.lock ''
e2e_run --certname "$node"
e2e_eq "agent disabled: exit status" 0 "$E2E_STATUS"
e2e_eq "agent disabled: the terminal from the token step on" "  ✔ Verifying Token
  … Checking Compatibility
  ✔ Checking Compatibility
Openvox has been disabled from the existing setup, can't proceed
puppet agent --enable will enable the puppet agent" "$(from_line "  ✔ Verifying Token")"
e2e_eq "agent disabled: the notice ends with an empty line" $'agent\n\nx' "$(tail -c 7 "$E2E_OUT/stdout"; printf x)"
e2e_eq "agent disabled: nothing installed" "" "$(e2e_calls)"
e2e_eq "agent disabled: no download" 0 "$(e2e_count repository)"
e2e_missing "agent disabled: no agent configuration" /etc/puppetlabs/puppet/puppet.conf
e2e_missing "agent disabled: no install-date fact" /etc/puppetlabs/facter/facts.d/new_installation.yaml
e2e_eq "agent disabled: the log server's lines" $'stdout\tStarting Fenwarde Install Setup\nstdout\tExiting, openvox-agent is already installed and set to disabled' "$(e2e_log_lines)"
rm -rf "$E2E_WORK/config/preset/opt"

# 5. The package missing from the repository.
e2e_peers --status repository=404
e2e_run --certname "$node"
e2e_eq "repository 404: exit status" 1 "$E2E_STATUS"
e2e_eq "repository 404: the last lines" "  ❌ Installing Openvox
time=T level=ERROR msg=\"failed to install puppet: puppet agent download failed with status 404\"" "$(e2e_screen | tail -n 2)"
e2e_eq "repository 404: calls before the download" $'apt update\napt install -y iptables' "$(e2e_calls)"
e2e_contains "repository 404: the echo at the log server" "$(e2e_log_lines)" \
  $'stdout\topenvox agent package not found at '"$E2E_REPOSITORY_URL/openvox/apt/pool/openvox8/o/openvox-agent/$pkg"
e2e_missing "repository 404: nothing saved" "/tmp/$pkg"
e2e_missing "repository 404: no agent configuration" /etc/puppetlabs/puppet/puppet.conf
_e2e_peers_args=()

# 6. The log server down: the install still succeeds.
e2e_peers --log-server down
e2e_run --certname "$node"
e2e_eq "log server down: exit status" 0 "$E2E_STATUS"
screen=$(e2e_screen)
e2e_eq "log server down: result lines" "  ✔ Verifying Token
  ✔ Checking Compatibility
  ✔ Installing Openvox
  ✔ Configuring Openvox
  ✔ Running Openvox" "$(grep -E '^  (✔|❌) ' <<<"$screen")"
e2e_check "log server down: success" grep -qxF "  🎉 Success!" <<<"$screen"
e2e_eq "log server down: no line received" 0 "$(e2e_count grpc)"
e2e_check "log server down: the calls were attempted" test "$(e2e_count grpc-closed)" -ge 1
e2e_eq "log server down: every command still ran" 6 "$(e2e_calls | wc -l | tr -d ' ')"
e2e_eq "log server down: report sent" "1 204" "$(e2e_count report) $(e2e_records report | jq -r .status)"
e2e_file_eq "log server down: puppet.conf" /etc/puppetlabs/puppet/puppet.conf "$(e2e_managed_conf "$E2E_DEFAULT_PUPPET_SERVER" "$node")"$'\n'
no_token "log server down"
_e2e_peers_args=()

# 7. The agent exiting 4: the failure names the agent's own code.
e2e_fake_exit puppet 4 'agent *'
e2e_run --certname "$node"
e2e_eq "agent exit 4: exit status" 1 "$E2E_STATUS"
e2e_eq "agent exit 4: the last lines" "  ❌ Running Openvox
time=T level=ERROR msg=\"the openvox run failed with exit code 4\"" "$(e2e_screen | tail -n 2)"

# 8. The agent asked for its certificate and got none: the request named.
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$node" -keyout "$E2E_WORK/csr.key" -out "$E2E_WORK/csr.pem" 2>/dev/null
e2e_preset "/etc/puppetlabs/puppet/ssl/certificate_requests/$node.pem" "$(cat "$E2E_WORK/csr.pem")"$'\n'
fingerprint=$(openssl req -in "$E2E_WORK/csr.pem" -outform DER | openssl dgst -sha256 -c | sed 's/.*= //' | tr a-f A-F)
e2e_fake_env PUPPET_AGENT_CERT no
e2e_fake_exit puppet 1 'agent *'
e2e_run --certname "$node"
e2e_eq "unsigned: exit status" 1 "$E2E_STATUS"
e2e_eq "unsigned: the last lines" "  ❌ Running Openvox
time=T level=ERROR msg=\"the Puppet server has not signed the certificate request of $node (SHA-256 $fingerprint): sign it on the server (puppetserver ca sign --certname $node), then run fenwarde-install again\"" \
  "$(e2e_screen | tail -n 2)"
: >"$E2E_WORK/config/fakes.rules"
: >"$E2E_WORK/config/fakes.env"
rm -rf "$E2E_WORK/config/preset/etc/puppetlabs"

# 9. A catalog lock whose agent is gone: the run goes on at once.
e2e_preset /opt/puppetlabs/puppet/cache/state/agent_catalog_run.lock '4000000'
e2e_run --certname "$node"
e2e_eq "stale lock: exit status" 0 "$E2E_STATUS"
screen=$(e2e_screen)
e2e_contains "stale lock: said so" "$screen" \
  "level=INFO msg=\"not waiting for a stale agent lock\" path=/opt/puppetlabs/puppet/cache/state/agent_catalog_run.lock pid=4000000 reason=\"its process is gone\""
e2e_not_contains "stale lock: no wait" "$screen" "puppet still running"
e2e_check "stale lock: success" grep -qxF "  🎉 Success!" <<<"$screen"
e2e_end
