#!/usr/bin/env bash
# A managed install on Ubuntu jammy with an install token, as the operator's
# customers run it: the token is verified (escaped in the query), the marker
# file goes, every command's output reaches the log server and none of it the
# terminal, the agent is configured and run in noop with the environment, and
# its report is sent with its own certificate. The token never shows, not even
# in debug mode.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin managed_jammy
e2e_os_release ubuntu-jammy
token='s3cr3t Tøk&n/+1'
e2e_env "TOKEN=$token"
e2e_stdin $'yes\n'
e2e_preset /etc/kestova/opensource-mode $'This node was set up without an Kestova token.\n'
node=node1.example.test
pkg=/tmp/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb

E2E_DAY_BEFORE=$(date +%Y%m%d)
e2e_run --certname "$node" -E production

e2e_eq "exit status" 0 "$E2E_STATUS"
e2e_eq "the terminal" "
 ⚙️  fenwarde-install version v1.11.3
 ⚙️  Configuring Fenwarde on $node with Openvox Server $E2E_DEFAULT_PUPPET_SERVER and environment production
 ⚙️  Running this tool will install and configure Openvox agent in your system.
 ❔ Please confirm to continue (Yes/No)? 
  … Verifying Token
  ✔ Verifying Token
  … Checking Compatibility
  ✔ Checking Compatibility
  … Installing Openvox
time=T level=WARN msg=\"agent packages are not pinned: installing unchecked\" package=${pkg#/tmp/}
  ✔ Installing Openvox
  … Configuring Openvox
  ✔ Configuring Openvox
  … Running Openvox
  ✔ Running Openvox

  🎉 Success!

 Head to https://$E2E_PORTAL_HOST/user/servers to add role and subscription." "$(e2e_screen)"
e2e_eq "nothing on standard error" "" "$(cat "$E2E_OUT/stderr")"
e2e_not_contains "no escape sequences when stdout is not a terminal" "$(cat "$E2E_OUT/stdout")" $'\e['

# The token, verified before anything else, escaped as a query component.
v=$(e2e_records verify)
e2e_eq "token verified once" 1 "$(e2e_count verify)"
e2e_eq "verify request" "GET production $node token=s3cr3t+T%C3%B8k%26n%2F%2B1" \
  "$(jq -r '"\(.method) \(.api) \(.certname) \(.query)"' <<<"$v")"
e2e_eq "token decodes back to the same bytes" "$token" "$(jq -r .params.token <<<"$v")"
e2e_eq "verify is the first API request" verify "$(e2e_records | jq -r 'select(.kind != "grpc") | .kind' | head -n 1)"
e2e_eq "no failure notice" 0 "$(e2e_count failure)"

e2e_missing "opensource marker removed" /etc/kestova/opensource-mode

# The commands, each one call of the log server with the certname header,
# their output there and not on the terminal.
e2e_eq "the log server's calls" "stdout:Starting Fenwarde Install Setup
stderr:fake-apt err: update | stdout:fake-apt out: update
stderr:fake-apt err: install -y iptables | stdout:fake-apt out: install -y iptables
stderr:fake-apt err: install -y $pkg | stdout:Setting up openvox-agent (8.28.1-fake) from $pkg | stdout:fake-apt out: install -y $pkg
stderr:fake-puppet err: resource service unattended-upgrades ensure=stopped enable=false | stdout:  enable => 'false', | stdout:  ensure => 'stopped', | stdout:Notice: /Service[unattended-upgrades]/ensure: ensure changed 'running' to 'stopped' | stdout:service { 'unattended-upgrades': | stdout:}
stderr:fake-puppet err: resource service puppet ensure=stopped enable=false | stdout:  enable => 'false', | stdout:  ensure => 'stopped', | stdout:Notice: /Service[puppet]/ensure: ensure changed 'running' to 'stopped' | stdout:service { 'puppet': | stdout:}
stdout:lock file not found
stderr:Warning: fake agent run for $node (noop) | stderr:fake-puppet err: agent -t --noop --detailed-exitcodes --environment production | stdout:Info: Caching catalog for $node | stdout:Info: Retrieving pluginfacts | stdout:Info: Using environment 'production' | stdout:Notice: Applied catalog in 0.42 seconds
stdout:Finished Kestova Setup" "$(e2e_call_lines)"
e2e_eq "every call carries the certname header, none cancelled" "[\"$node\"] false" \
  "$(e2e_records grpc | jq -c '[.quillmar_cert, .cancelled]' | sort -u | jq -r '"\(.[0] | tojson) \(.[1])"')"
e2e_eq "the agent's output in stream order" "Info: Using environment 'production'
Info: Retrieving pluginfacts
Info: Caching catalog for $node
Notice: Applied catalog in 0.42 seconds" \
  "$(e2e_records grpc | jq -r 'select(any(.lines[]; .line | startswith("Info: Using"))) | .lines[] | select(.pipe == "stdout") | .line')"
out=$(cat "$E2E_OUT/stdout")
for l in "fake-" "Setting up openvox-agent" "Notice:" "Info: Using environment" "Starting Fenwarde" "lock file not found"; do
  e2e_not_contains "command output not on the terminal: $l" "$out" "$l"
done

# The package, from the operator's repository, installed with apt.
e2e_eq "package download" "/openvox/apt/pool/openvox8/o/openvox-agent/${pkg#/tmp/}" "$(e2e_records repository | jq -r .path)"
e2e_eq "package tool and agent calls" "apt update
apt install -y iptables
apt install -y $pkg
puppet resource service unattended-upgrades ensure=stopped enable=false
puppet resource service puppet ensure=stopped enable=false
puppet agent -t --noop --detailed-exitcodes --environment production" "$(e2e_calls)"

# The agent's configuration and the install-date fact.
e2e_file_eq "puppet.conf" /etc/puppetlabs/puppet/puppet.conf "$(e2e_managed_conf "$E2E_DEFAULT_PUPPET_SERVER" "$node")"$'\n'
e2e_eq "puppet.conf mode" "-rw-r--r--" "$(e2e_mode /etc/puppetlabs/puppet/puppet.conf)"
e2e_fact_ok "install-date fact"

# The Puppet server probed, the report sent with the agent's certificate.
e2e_eq "Puppet server probed" "$E2E_DEFAULT_PUPPET_SERVER /status/v1/services" "$(e2e_records status | jq -r '"\(.host) \(.path)"')"
r=$(e2e_records report)
e2e_eq "report sent once" 1 "$(e2e_count report)"
e2e_eq "report body" '{"time":"2026-01-02 03:04:05.678901234 +00:00","status":"unchanged","transaction_completed":true,"is_last_run_yaml_file_not_present":false}' \
  "$(jq -r .body <<<"$r")"
e2e_eq "report with the agent's certificate" "PUT production true $node 204 application/json" \
  "$(jq -r '"\(.method) \(.api) \(.client_cert_verified) \(.client_cert_cn) \(.status) \(.headers["content-type"])"' <<<"$r")"

# The token: only in the verify request.
check_no_token() {
  local where=$1 text=$2 form
  for form in "$token" "s3cr3t" "s3cr3t+T%C3%B8k%26n%2F%2B1" "s3cr3t%20T%C3%B8k%26n%2F%2B1" 's3cr3t T\u00f8k\u0026n/+1' 's3cr3t Tøk\u0026n/+1'; do
    e2e_not_contains "token not in $where ($form)" "$text" "$form"
  done
}
check_no_token "stdout" "$(cat "$E2E_OUT/stdout")"
check_no_token "stderr" "$(cat "$E2E_OUT/stderr")"
check_no_token "the remote log" "$(e2e_log_lines)"
e2e_eq "token in no request but the verification" "verify" "$(grep -F s3cr3t "$E2E_OUT/records.jsonl" | jq -r .kind)"

# Once more in debug mode: JSON records on the terminal, still no token.
e2e_run --certname "$node" -E production --debug
e2e_eq "debug run: exit status" 0 "$E2E_STATUS"
e2e_contains "debug run: JSON debug records on the terminal" "$(cat "$E2E_OUT/stdout")" '"level":"DEBUG","source":{'
e2e_contains "debug run: success" "$(e2e_screen)" "  🎉 Success!"
check_no_token "debug stdout" "$(cat "$E2E_OUT/stdout")"
check_no_token "debug stderr" "$(cat "$E2E_OUT/stderr")"
check_no_token "the debug run's remote log" "$(e2e_log_lines)"
e2e_eq "debug run: token in no request but the verification" "verify" "$(grep -F s3cr3t "$E2E_OUT/records.jsonl" | jq -r .kind)"
e2e_end
