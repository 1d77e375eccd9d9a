#!/usr/bin/env bash
# Networks as operators have them, in the sandbox: --agent-proxy (and
# FENWARDE_AGENT_PROXY), --ca-server and --server-list.
#   1. their refusals, one a row: at start, before any question, request or
#      command, the text in the result; a proxy's password in no output
#   2. what each accepted combination writes to puppet.conf, one a row, and
#      where the installer's own requests went: a server list whose first
#      server is down (the next one probed, the one skipped named), the CA
#      asked on the CA server, and both through a real HTTP proxy
#      (tinyproxy, in the sandbox) when --agent-proxy names it; the result's
#      network
#   3. a server list where no server answers: nothing installed
#   4. the dry run's plan of all three
#   5. the first agent run without the proxy variables the agent would take
#      over puppet.conf
#   6. a migration from another agent keeps its server list, CA server,
#      proxy and environment
# The agent itself going through the proxy, landing on a list's second
# server and asking the CA server for its certificate is the real server
# family's (tests/e2e/real/family/40-networks.sh).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin networks
e2e_os_release ubuntu-jammy
e2e_puppet_host puppet.e2e.test
e2e_puppet_host ca.e2e.test
e2e_host_address 127.0.0.9 down.e2e.test  # nothing listens there
e2e_host_address 127.0.0.1 proxy.e2e.test  # tinyproxy, for the runs that start it
e2e_peers --body-file puppet-ca=/run/e2e/pki/agent-ca.pem --status puppet-ca=200
node=node1.example.test
result=/run/e2e/out/result.json
secret="s3cret$RANDOM$RANDOM"
log=$E2E_TREE/var/log/fenwarde-install.log
command -v tinyproxy >/dev/null || { echo "networks: tinyproxy is not installed (scripts/install-deps.sh)" >&2; exit 1; }

# A real HTTP proxy in the sandbox for the run: tinyproxy on 127.0.0.1:8888,
# its requests in out/tinyproxy.log.
cat >"$E2E_WORK/config/tinyproxy.conf" <<'CONF'
Port 8888
Listen 127.0.0.1
Timeout 20
LogFile "/run/e2e/out/tinyproxy.log"
LogLevel Connect
MaxClients 20
CONF
cat >"$E2E_WORK/bin/with-proxy" <<'SH'
#!/usr/bin/env bash
# with-proxy ARG...: the installer with ARG, tinyproxy running beside it.
tinyproxy -d -c /run/e2e/config/tinyproxy.conf 2>/run/e2e/out/tinyproxy.err &
for ((i = 0; i < 100; i++)); do
  (exec 3<>/dev/tcp/127.0.0.1/8888) 2>/dev/null && break  # a readiness wait
  sleep 0.05
done
set -o pipefail
/run/e2e/bin/run-installer "$@" | cat
SH
chmod 0755 "$E2E_WORK/bin/with-proxy"
connects() { sed -n 's/.*Request (file descriptor [0-9]*): \(CONNECT [^ ]*\) .*/\1/p' "$E2E_OUT/tinyproxy.log" 2>/dev/null | paste -sd' '; }
statuses() { e2e_records status | jq -r '.host' | paste -sd' '; }

# ---- 1. refusals
# refused NAME TEXT ARG...: refused at start with TEXT, nothing else done.
refused() {
  local name=$1 text=$2
  shift 2
  e2e_run --yes --certname "$node" --result-file "$result" "$@"
  local screen
  screen=$(e2e_screen)
  e2e_eq "$name: exit status" 1 "$E2E_STATUS"
  e2e_contains "$name: the refusal" "$screen" " ❌ $text"
  e2e_eq "$name: nothing asked, sent or run" "0 0 " \
    "$(grep -c 'Please confirm' <<<"$screen") $(e2e_records | wc -l) $(e2e_calls)"
  e2e_eq "$name: the result" "$(jq -cn --arg t "$text" '["refused", $t]')" "$(e2e_result '[.outcome, .error]')"
  e2e_result_valid "$name: the result's schema"
  e2e_eq "$name: no secret anywhere" "" \
    "$(grep -lF -- "$secret" "$E2E_OUT/stdout" "$E2E_OUT/stderr" "$E2E_OUT/result.json" "$log" 2>/dev/null || true)"
}
credentials="must not contain a user name or password: the agent's proxy is written to puppet.conf, which every user of the host can read; use a proxy that lets this host through without them"
refused "proxy with credentials" "--agent-proxy $credentials" \
  --puppet-server puppet.e2e.test --agent-proxy "http://fleet:$secret@proxy.e2e.test:8888"
e2e_check "proxy with credentials: the arguments record without them" grep -qF \
  '"arguments":"--yes --certname node1.example.test --result-file /run/e2e/out/result.json --puppet-server puppet.e2e.test --agent-proxy http://proxy.e2e.test:8888"' "$log"
e2e_env FENWARDE_AGENT_PROXY="fleet:$secret@proxy.e2e.test:8888"
refused "the variable with credentials" "FENWARDE_AGENT_PROXY $credentials" --puppet-server puppet.e2e.test
_e2e_env=()
refused "an https proxy" "--agent-proxy \"https://proxy.e2e.test:8888\": the agent speaks plain HTTP to its proxy: give http://HOST:PORT" \
  --puppet-server puppet.e2e.test --agent-proxy https://proxy.e2e.test:8888
refused "a proxy without its port" "--agent-proxy \"proxy.e2e.test\": give the proxy's port (http://HOST:PORT)" \
  --puppet-server puppet.e2e.test --agent-proxy proxy.e2e.test
refused "a list with an empty entry" "--server-list \"puppet.e2e.test,,down.e2e.test\": an empty entry" \
  --server-list "puppet.e2e.test,,down.e2e.test"
refused "a list and a server" "give --puppet-server or --server-list, not both" \
  --server-list puppet.e2e.test --puppet-server puppet.e2e.test
refused "an IPv6 entry" "--server-list \"[::1]:8140\": an IPv6 address: the agent's settings take a host name or an IPv4 address" \
  --server-list "puppet.e2e.test, [::1]:8140"
refused "a CA server's port" "--ca-server \"ca.e2e.test:0\": invalid port (1 to 65535)" \
  --puppet-server puppet.e2e.test --ca-server ca.e2e.test:0
refused "masterless with a proxy" "--agent-proxy needs a Puppet server: it cannot be used with --masterless" \
  --masterless --agent-proxy http://proxy.e2e.test:8888
refused "masterless with a list" "--server-list needs a Puppet server: it cannot be used with --masterless" \
  --masterless --server-list puppet.e2e.test

# ---- 2. puppet.conf, one row a combination
# conf_row NAME RUNNER MAIN ARG...: an opensource install with ARG (RUNNER:
# "plain" or "proxy", the latter with tinyproxy beside it) succeeds and
# leaves puppet.conf's [main] as MAIN (its lines after "certname").
head_and_tail() { printf '[main]\n%s\ncertname = %s\nstringify_facts = false\n%s\n\n[agent]\nreport = true\npluginsync = true\nnoop = true\n' "$1" "$node" "$2"; }
conf_row() {
  local name=$1 runner=$2 first=$3 rest=$4
  shift 4
  if [[ $runner == proxy ]]; then
    e2e_run_command /run/e2e/bin/with-proxy --yes --certname "$node" --result-file "$result" "$@"
  else
    e2e_run_piped --yes --certname "$node" --result-file "$result" "$@"
  fi
  e2e_eq "$name: exit status" 0 "$E2E_STATUS"
  e2e_file_eq "$name: puppet.conf" /etc/puppetlabs/puppet/puppet.conf "$(head_and_tail "$first" "$rest")"$'\n'
  e2e_result_valid "$name: the result's schema"
}
conf_row "one server" plain "server = puppet.e2e.test" "masterport = 443" --puppet-server puppet.e2e.test
e2e_eq "one server: probed" "puppet.e2e.test" "$(statuses)"
e2e_eq "one server: the result's network" '["puppet.e2e.test",443,["puppet.e2e.test:443"],null,null,null]' \
  "$(e2e_result '[.server, .port, .servers, .ca_server, .ca_port, .proxy]')"

conf_row "a list, the first down" plain "server_list = down.e2e.test:8141,puppet.e2e.test:443" "masterport = 8141" \
  --server-list "down.e2e.test:8141, puppet.e2e.test"
e2e_contains "a list, the first down: the one skipped named" "$(e2e_screen)" \
  'level=WARN msg="the Puppet server down.e2e.test:8141 did not answer: the agent will use puppet.e2e.test:443 (the first of --server-list that answered)"'
e2e_eq "a list, the first down: the second probed" "puppet.e2e.test" "$(statuses)"
e2e_eq "a list, the first down: the result's server as used, the servers as given" \
  '["puppet.e2e.test",443,["down.e2e.test:8141","puppet.e2e.test:443"]]' "$(e2e_result '[.server, .port, .servers]')"

conf_row "a CA server" plain "server = puppet.e2e.test" $'masterport = 443\nca_server = ca.e2e.test\nca_port = 443' \
  --puppet-server puppet.e2e.test --ca-server ca.e2e.test
e2e_eq "a CA server: its CA asked there" "ca.e2e.test /puppet-ca/v1/certificate/ca" \
  "$(e2e_records puppet-ca | jq -r '"\(.host) \(.path)"' | paste -sd' ')"
e2e_eq "a CA server: the result's" '["ca.e2e.test",443]' "$(e2e_result '[.ca_server, .ca_port]')"

conf_row "a proxy" proxy "server = puppet.e2e.test" $'masterport = 443\nhttp_proxy_host = proxy.e2e.test\nhttp_proxy_port = 8888' \
  --puppet-server puppet.e2e.test --agent-proxy http://proxy.e2e.test:8888
e2e_eq "a proxy: the probe went through it" "CONNECT puppet.e2e.test:443" "$(connects)"
e2e_eq "a proxy: the result's" '"http://proxy.e2e.test:8888"' "$(e2e_result .proxy)"

e2e_env FENWARDE_AGENT_PROXY=proxy.e2e.test:8888
conf_row "all three, the proxy from the variable" proxy "server_list = down.e2e.test:8141,puppet.e2e.test:443" \
  $'masterport = 8141\nca_server = ca.e2e.test\nca_port = 443\nhttp_proxy_host = proxy.e2e.test\nhttp_proxy_port = 8888' \
  --server-list "down.e2e.test:8141,puppet.e2e.test" --ca-server ca.e2e.test:443
_e2e_env=()
e2e_eq "all three: every request through the proxy, in the agent's order" \
  "CONNECT down.e2e.test:8141 CONNECT puppet.e2e.test:443 CONNECT ca.e2e.test:443" "$(connects)"
e2e_eq "all three: the result's network" \
  '["puppet.e2e.test",443,["down.e2e.test:8141","puppet.e2e.test:443"],"ca.e2e.test",443,"http://proxy.e2e.test:8888"]' \
  "$(e2e_result '[.server, .port, .servers, .ca_server, .ca_port, .proxy]')"

# ---- 3. a list where no server answers
e2e_run --yes --certname "$node" --server-list "down.e2e.test:8141,down.e2e.test:8142"
screen=$(e2e_screen)
e2e_eq "none answers: exit status" 1 "$E2E_STATUS"
e2e_contains "none answers: the check failed" "$screen" "❌ Checking Compatibility"
e2e_contains "none answers: each named" "$screen" \
  'msg="none of the Puppet servers of --server-list answered: down.e2e.test:8141: Get \"https://down.e2e.test:8141/status/v1/services\": '
e2e_contains "none answers: the second too" "$screen" '; down.e2e.test:8142: Get \"https://down.e2e.test:8142/status/v1/services\": '
e2e_eq "none answers: nothing installed" "0 " "$(e2e_count repository) $(e2e_calls)"

# ---- 4. the dry run's plan
e2e_run_command /run/e2e/bin/with-proxy --dry-run --certname "$node" --server-list "down.e2e.test:8141,puppet.e2e.test" \
  --ca-server ca.e2e.test:443 --agent-proxy http://proxy.e2e.test:8888
plan=$(e2e_strip_ansi <"$E2E_OUT/stdout")
e2e_eq "dry run: exit status" 0 "$E2E_STATUS"
for l in " Puppet servers: down.e2e.test:8141, puppet.e2e.test:443 (--server-list: the agent tries them in this order)" \
  " CA server: ca.e2e.test:443" \
  " Agent's proxy: http://proxy.e2e.test:8888 (the agent's and the installer's requests to the Puppet servers)" \
  "server_list = down.e2e.test:8141,puppet.e2e.test:443" "ca_server = ca.e2e.test" "ca_port = 443" \
  "http_proxy_host = proxy.e2e.test" "http_proxy_port = 8888"; do
  e2e_contains "dry run: $l" "$plan" "$l"
done
e2e_contains "dry run: the server skipped" "$plan" "Puppet server down.e2e.test:8141 did not answer: "
e2e_contains "dry run: the server found" "$plan" \
  "Puppet server: https://puppet.e2e.test:443/status/v1/services answered 200: the agent will use it"
e2e_eq "dry run: the requests through the proxy" \
  "CONNECT down.e2e.test:8141 CONNECT puppet.e2e.test:443 CONNECT ca.e2e.test:443" "$(connects)"

# ---- 5. the first agent run without the agent's proxy variables
e2e_env http_proxy=http://elsewhere.e2e.test:3128 no_proxy=e2e.test NO_PROXY=e2e.test
e2e_run_piped --yes --certname "$node" --puppet-server puppet.e2e.test
e2e_eq "agent variables: exit status" 0 "$E2E_STATUS"
e2e_check "agent variables: the agent ran without them" grep -qF \
  '"command":"env -u http_proxy -u no_proxy -u NO_PROXY puppet agent -t --noop --detailed-exitcodes --environment master"' "$log"
e2e_eq "agent variables: the agent itself" "agent -t --noop --detailed-exitcodes --environment master" \
  "$(e2e_calls puppet | grep '^puppet agent' | sed 's/^puppet //')"

# ---- 6. a migration keeps where the old agent went
_e2e_env=()
e2e_agent_installed
e2e_agent_cert "$node"
e2e_preset /etc/puppetlabs/puppet/puppet.conf "[main]
certname = $node
server_list = down.e2e.test:8141,puppet.e2e.test:443
ca_server = ca.e2e.test
ca_port = 443
http_proxy_host = proxy.e2e.test
http_proxy_port = 8888
[agent]
environment = web
"
e2e_fake_env FAKE_PACKAGES "puppet-agent=7.28.0-1jammy"
e2e_run_command /run/e2e/bin/with-proxy --yes --migrate --result-file "$result"
e2e_eq "migrated: exit status" 0 "$E2E_STATUS"
e2e_file_eq "migrated: puppet.conf keeps the list, the CA server, the proxy and the environment" \
  /etc/puppetlabs/puppet/puppet.conf "$(head_and_tail "server_list = down.e2e.test:8141,puppet.e2e.test:443" \
    $'masterport = 8141\nca_server = ca.e2e.test\nca_port = 443\nhttp_proxy_host = proxy.e2e.test\nhttp_proxy_port = 8888')"$'\nenvironment = web\n'
e2e_eq "migrated: the installer's requests through the old agent's proxy, in its order" \
  "CONNECT down.e2e.test:8141 CONNECT puppet.e2e.test:443 CONNECT ca.e2e.test:443" "$(connects)"
e2e_eq "migrated: the first run in the kept environment" "agent -t --noop --detailed-exitcodes --environment web" \
  "$(e2e_calls puppet | grep '^puppet agent' | sed 's/^puppet //')"
e2e_eq "migrated: the result's network" \
  '["puppet.e2e.test",443,["down.e2e.test:8141","puppet.e2e.test:443"],"ca.e2e.test",443,"http://proxy.e2e.test:8888"]' \
  "$(e2e_result '[.server, .port, .servers, .ca_server, .ca_port, .proxy]')"
e2e_result_valid "migrated: the result's schema"
e2e_end
