#!/usr/bin/env bash
# --result-file: one JSON object at the end of every run that got past the
# command line, checked against tests/e2e/result.schema.json and field by
# field: a managed success, a rejected token, a failing agent, a
# certificate request the server has not signed, a decline, a disabled
# agent, refusals at start, a masterless install, an interrupted install;
# mode 0600, no token in it, and never a result of an earlier run left in
# place.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin result_file
e2e_os_release ubuntu-jammy
token='tok-R3sult'
node=node1.example.test
pkg=openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb
out=/run/e2e/out/result.json
log=/var/log/fenwarde-install.log
steps() { e2e_result '[.steps[] | "\(.name)=\(.result)"] | join(",")' | jq -r .; }
no_token() { e2e_not_contains "$1: no token in the result" "$(cat "$E2E_OUT/result.json")" "R3sult"; }

# 1. A managed success: every field from what the run did and learned.
e2e_env "TOKEN=$token"
e2e_run --yes --certname "$node" -E production --result-file "$out"
e2e_eq "enrolled: exit status" 0 "$E2E_STATUS"
e2e_result_valid "enrolled: the schema"
e2e_eq "enrolled: outcome, status, mode, dry run" '["enrolled",0,"managed",false]' \
  "$(e2e_result '[.outcome, .exit_status, .mode, .dry_run]')"
e2e_eq "enrolled: certname, server, port" "[\"$node\",\"$E2E_DEFAULT_PUPPET_SERVER\",443]" \
  "$(e2e_result '[.certname, .server, .port]')"
e2e_eq "enrolled: environment asked for and placed (the agent's report)" '{"requested":"production","placed":"production"}' \
  "$(e2e_result .environment)"
e2e_eq "enrolled: the package, its digest as downloaded, installed" \
  "[\"$pkg\",\"$(sha256sum "$E2E_TREE/tmp/$pkg" | cut -d' ' -f1)\",true]" \
  "$(e2e_result '[.agent.package, .agent.sha256, .agent.installed]')"
e2e_eq "enrolled: the agent's certificate" "\"$(e2e_fingerprint "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$node.pem")\"" \
  "$(e2e_result .certificate_sha256)"
e2e_eq "enrolled: the CA the agent trusts" "\"$(e2e_fingerprint "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/ca.pem")\"" \
  "$(e2e_result .ca_sha256)"
e2e_eq "enrolled: pending changes, error, install log" "[0,null,\"$log\"]" \
  "$(e2e_result '[.pending_changes, .error, .install_log]')"
e2e_eq "enrolled: every step ok" \
  "Verifying Token=ok,Checking Compatibility=ok,Installing Openvox=ok,Configuring Openvox=ok,Running Openvox=ok" "$(steps)"
e2e_eq "enrolled: each step timed" "true" "$(e2e_result '[.steps[].ms | type == "number"] | all')"
e2e_eq "enrolled: the version" "\"$("$E2E_INSTALLER" --version | head -n 1 | sed 's/.* version //')\"" "$(e2e_result .version)"
e2e_eq "enrolled: root's alone" "600" "$(stat -c %a "$E2E_OUT/result.json")"
no_token "enrolled"

# 2. The token rejected: failed at the first step, nothing learned after it.
e2e_peers --status verify=401 --body 'verify={"status":401,"success":false,"error_text":"the token has expired"}'
e2e_run --yes --certname "$node" --result-file "$out"
e2e_eq "token rejected: exit status" 1 "$E2E_STATUS"
e2e_result_valid "token rejected: the schema"
e2e_eq "token rejected: outcome and error" '["failed","the token has expired"]' "$(e2e_result '[.outcome, .error]')"
e2e_eq "token rejected: the steps" \
  "Verifying Token=failed,Checking Compatibility=skipped,Installing Openvox=skipped,Configuring Openvox=skipped,Running Openvox=skipped" \
  "$(steps)"
e2e_eq "token rejected: nothing installed or learned" '[null,null,false,null,null,null,null]' \
  "$(e2e_result '[.agent.package, .agent.sha256, .agent.installed, .certificate_sha256, .ca_sha256, .environment.placed, .pending_changes]')"
no_token "token rejected"
_e2e_peers_args=()

# 3. The agent run failing (exit 4): the agent's code in the error, what
# the run left (its certificate) still reported.
e2e_fake_exit puppet 4 'agent *'
e2e_run --yes --certname "$node" --result-file "$out"
e2e_eq "agent exit 4: exit status" 1 "$E2E_STATUS"
e2e_result_valid "agent exit 4: the schema"
e2e_eq "agent exit 4: outcome and error" '["failed","the openvox run failed with exit code 4"]' \
  "$(e2e_result '[.outcome, .error]')"
e2e_eq "agent exit 4: the last step failed" "Running Openvox=failed" "$(e2e_result '.steps[-1] | "\(.name)=\(.result)"' | jq -r .)"
e2e_eq "agent exit 4: installed, certificate there, no findings" "[true,true,null,null]" \
  "$(e2e_result '[.agent.installed, (.certificate_sha256 | type == "string"), .environment.placed, .pending_changes]')"
: >"$E2E_WORK/config/fakes.rules"

# 4. A certificate request the server has not signed.
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$node" -keyout "$E2E_WORK/csr.key" -out "$E2E_WORK/csr.pem" 2>/dev/null
e2e_preset "/etc/puppetlabs/puppet/ssl/certificate_requests/$node.pem" "$(cat "$E2E_WORK/csr.pem")"$'\n'
e2e_fake_env PUPPET_AGENT_CERT no
e2e_fake_exit puppet 1 'agent *'
e2e_run --yes --certname "$node" --result-file "$out"
e2e_eq "unsigned: exit status" 1 "$E2E_STATUS"
e2e_result_valid "unsigned: the schema"
e2e_eq "unsigned: outcome, no certificate" '["awaiting-signature",null]' "$(e2e_result '[.outcome, .certificate_sha256]')"
e2e_contains "unsigned: the error names the request" "$(e2e_result .error)" "has not signed the certificate request of $node"
: >"$E2E_WORK/config/fakes.rules"
: >"$E2E_WORK/config/fakes.env"
rm -rf "$E2E_WORK/config/preset/etc/puppetlabs"

# 5. Declined at the question: nothing ran, status 0.
e2e_stdin $'no\n'
e2e_run --certname "$node" --result-file "$out"
e2e_eq "declined: exit status" 0 "$E2E_STATUS"
e2e_result_valid "declined: the schema"
e2e_eq "declined: outcome and error" '["declined",null]' "$(e2e_result '[.outcome, .error]')"
e2e_eq "declined: no step ran" '["skipped"]' "$(e2e_result '[.steps[].result] | unique')"
e2e_stdin ''

# 6. The agent disabled by an administrator: the checks ran, nothing else.
e2e_preset /opt/puppetlabs/puppet/cache/state/agent_disabled.lock ''
e2e_run --yes --certname "$node" --result-file "$out"
e2e_eq "disabled: exit status" 0 "$E2E_STATUS"
e2e_result_valid "disabled: the schema"
e2e_eq "disabled: outcome" '"disabled"' "$(e2e_result .outcome)"
e2e_eq "disabled: the steps" \
  "Verifying Token=ok,Checking Compatibility=ok,Installing Openvox=skipped,Configuring Openvox=skipped,Running Openvox=skipped" \
  "$(steps)"
rm -rf "$E2E_WORK/config/preset/opt"
_e2e_env=()

# 7. Refused at start: no token against the operator's server (opensource
# mode, what was known recorded), and an upper-case certname.
e2e_run --certname "$node" --result-file "$out"
e2e_eq "refused: exit status" 1 "$E2E_STATUS"
e2e_result_valid "refused: the schema"
e2e_eq "refused: outcome, mode, certname, server" "[\"refused\",\"opensource\",\"$node\",\"$E2E_DEFAULT_PUPPET_SERVER\"]" \
  "$(e2e_result '[.outcome, .mode, .certname, .server]')"
e2e_eq "refused: the refusal's text" \
  '"Uh ho. Without a TOKEN, the Kestova server can'"'"'t sign your certificate. Set the TOKEN env, or pass your own server via --puppet-server"' \
  "$(e2e_result .error)"
e2e_eq "refused: nothing asked of anyone" 0 "$(e2e_records | wc -l | tr -d ' ')"
e2e_env "TOKEN=$token"
e2e_run --certname Web01.example.test --result-file "$out"
e2e_result_valid "refused certname: the schema"
e2e_eq "refused certname: outcome and error" \
  '["refused","the certname Web01.example.test must be lower case: the agent accepts only lower-case certificate names"]' \
  "$(e2e_result '[.outcome, .error]')"
e2e_run --certname "$node" -E 'a b' --result-file "$out"
e2e_eq "refused environment: outcome, environment" '["refused","a b"]' "$(e2e_result '[.outcome, .environment.requested]')"
_e2e_env=()

# 8. A masterless install on SLES: no server, no environment.
e2e_os_release sles-15
e2e_run --masterless --certname node2.example.test --result-file "$out"
e2e_eq "masterless: exit status" 0 "$E2E_STATUS"
e2e_result_valid "masterless: the schema"
e2e_eq "masterless: outcome, mode, server, port, environment" \
  '["enrolled","masterless",null,null,{"requested":null,"placed":null}]' \
  "$(e2e_result '[.outcome, .mode, .server, .port, .environment]')"
e2e_eq "masterless: the steps" "Checking Compatibility=ok,Installing Openvox=ok,Configuring Openvox=ok" "$(steps)"
e2e_eq "masterless: the package" '"openvox-agent-8.28.1-1.sles15.x86_64.rpm"' "$(e2e_result .agent.package)"
e2e_os_release ubuntu-jammy

# 9. Ctrl-C in a terminal (tmux) while the package installs.
e2e_env "TOKEN=$token"
e2e_fake_hold apt wait "install -y /tmp/$pkg"
e2e_run_command bash /run/e2e/e2e/scenarios/interrupts_inside.sh ctrl-c --certname "$node" --result-file "$out"
e2e_eq "interrupted: exit status" 130 "$(cat "$E2E_OUT/tty-status")"
e2e_result_valid "interrupted: the schema"
e2e_eq "interrupted: outcome, status, error" '["interrupted",130,"interrupted by SIGINT"]' \
  "$(e2e_result '[.outcome, .exit_status, .error]')"
e2e_eq "interrupted: the steps" \
  "Verifying Token=ok,Checking Compatibility=ok,Installing Openvox=failed,Configuring Openvox=skipped,Running Openvox=skipped" \
  "$(steps)"
: >"$E2E_WORK/config/fakes.hold"
_e2e_env=()

# 10. An earlier result never stands for this run: it is gone as soon as the
# run starts (here, while it waits at the question), then replaced; a
# relative path is taken from the working directory.
e2e_env "TOKEN=$token"
e2e_run_command bash -c 'printf "{\"outcome\":\"enrolled\"}\n" >out/result.json
  chmod 0644 out/result.json
  mkfifo answer
  bin/run-installer --certname '"$node"' --result-file out/result.json <answer >out/installer.txt 2>&1 &
  exec 3>answer
  until grep -q "Please confirm" out/installer.txt; do sleep 0.05; done
  if [[ -e out/result.json ]]; then echo "still there"; else echo "gone"; fi
  echo no >&3
  exec 3>&-
  wait'
e2e_eq "stale result: gone while the run goes on" "gone" "$(cat "$E2E_OUT/stdout")"
e2e_eq "stale result: replaced by this run's" '"declined"' "$(e2e_result .outcome)"
e2e_eq "stale result: root's alone" "600" "$(stat -c %a "$E2E_OUT/result.json")"
_e2e_env=()
e2e_end
