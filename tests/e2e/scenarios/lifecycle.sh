#!/usr/bin/env bash
# The rest of a host's life, in the sandbox. status in every state (its
# --json object valid against status.schema.json, the state's exit status,
# only GET requests to the CA's unauthenticated reads, which the peers
# answer from config/puppet-ca/), the list a person reads, --offline.
# uninstall on Ubuntu, Rocky, SLES and Turris OS: each tool's commands, the
# SSL directory moved aside (0700), the installer's files gone (and what rpm
# kept of puppet.conf, .rpmsave), what went said exactly, the result file
# and the install log's records; a second uninstall with nothing to do;
# --purge; a declined question; SIGTERM and a second uninstall at once; an
# agent it does not install, refused; packages that depend on the agent:
# named and refused (the dry run too), removed with --remove-dependents on
# each family; an apt remove cut short (dpkg's half-installed package): the
# next uninstall says so and removes nothing, an install makes the package
# whole again, the uninstall after it removes it; the dry run, which changes
# nothing.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"
source "$(dirname "$0")/../pki.sh"

e2e_begin lifecycle
e2e_os_release ubuntu-jammy
node=node1.example.test
server=puppet.e2e.test
e2e_puppet_host "$server"
e2e_peers --ca-dir /run/e2e/config/puppet-ca
ca=$E2E_WORK/config/puppet-ca
log=/var/log/fenwarde-install.log
preset=$E2E_WORK/config/preset

# fresh: no presets, no fake package, an empty CA.
fresh() {
  rm -rf "$preset" "$ca" "$E2E_WORK/config/fakes.env"
  mkdir -p "$ca/certificate" "$ca/certificate_request" "$ca/certificate_revocation_list"
}

# enrolled [PACKAGE=VERSION]: a host the installer enrolled (opensource)
# with the OpenVox agent; the CA holds its certificate and an empty CRL. The
# agent's CA bundle also holds the CA of the peers, which stand in for the
# Puppet server: status verifies the server against it.
enrolled() {
  e2e_agent_installed
  e2e_agent_cert "$node"
  cat "$E2E_WORK/pki/agent-ca.pem" "$E2E_WORK/pki/ca.pem" >"$E2E_WORK/ca-bundle.pem"
  e2e_preset_file /etc/puppetlabs/puppet/ssl/certs/ca.pem "$E2E_WORK/ca-bundle.pem"
  e2e_preset /etc/puppetlabs/puppet/puppet.conf "$(e2e_managed_conf "$server" "$node")"$'\n'
  e2e_preset /etc/puppetlabs/facter/facts.d/new_installation.yaml $'---\ninstall_date: 20261215\n'
  e2e_preset /etc/kestova/opensource-mode $'This node was set up without an Kestova token.\n'
  e2e_preset /etc/puppetlabs/puppet/csr_attributes.yaml $'---\nextension_requests:\n  pp_role: web\n' 0640
  e2e_fake_env FAKE_PACKAGES "${1:-openvox-agent=8.28.1-1}"
  cert=$preset/etc/puppetlabs/puppet/ssl/certs/$node.pem
  cp "$cert" "$ca/certificate/$node"
  pki_crl "$E2E_WORK/pki" agent-ca "$ca/certificate_revocation_list/ca"
}

# status_is NAME STATE EXIT [ARG...]: status --json gives STATE and EXIT,
# valid against the schema; the peers heard GET requests of the CA's only.
status_is() {
  local name=$1 state=$2 want=$3
  shift 3
  e2e_run status --json "$@"
  e2e_eq "$name: exit status" "$want" "$E2E_STATUS"
  e2e_eq "$name: state" "$state" "$(jq -r .state "$E2E_OUT/stdout")"
  e2e_status_valid "$name: valid against status.schema.json"
  e2e_eq "$name: only the CA's GET requests" "" \
    "$(e2e_records | jq -r 'select(.kind != "ca-read" or .method != "GET") | .kind')"
  e2e_eq "$name: nothing on standard error" "" "$(cat "$E2E_OUT/stderr")"
}

# ---- status
fresh
status_is "fresh host" not-enrolled 2
e2e_eq "fresh host: nothing asked" "0 not-asked false" \
  "$(e2e_count ca-read) $(jq -r '"\(.server.status) \(.agent.installed)"' "$E2E_OUT/stdout")"

enrolled
status_is enrolled enrolled 0
e2e_eq "enrolled: the CA asked for the certificate and its CRL" \
  "GET /puppet-ca/v1/certificate/$node
GET /puppet-ca/v1/certificate_revocation_list/ca" "$(e2e_records ca-read | jq -r '"\(.method) \(.path)"')"
e2e_eq "enrolled: what the host and the CA say" \
  "\"$(e2e_fingerprint "$cert")\" \"same\" false \"opensource\" \"$server\" 443 \"OpenVox\" \"8.28.1-1\"" \
  "$(jq -r '[.certificate.sha256, .certificate.on_server, .certificate.revoked, .mode, .server.host, .server.port,
             .agent.product, .agent.version] | map(tojson) | join(" ")' "$E2E_OUT/stdout")"
e2e_run status
screen=$(e2e_screen)
e2e_eq "the list: exit status" 0 "$E2E_STATUS"
e2e_contains "the list: the state" "$screen" " ⚙️  state enrolled"
e2e_contains "the list: the server" "$screen" "   server        $server:443, answered"
e2e_contains "the list: the certificate" "$screen" "   certificate   SHA-256 $(e2e_fingerprint "$cert"), valid until "
e2e_contains "the list: the agent" "$screen" "   agent         OpenVox agent 8.28.1 (package openvox-agent, the all-in-one layout)"

status_is offline enrolled 0 --offline
e2e_eq "offline: nothing asked" "0 not-asked" "$(e2e_count ca-read) $(jq -r .server.status "$E2E_OUT/stdout")"

pki_crl "$E2E_WORK/pki" agent-ca "$ca/certificate_revocation_list/ca" "$cert"
status_is revoked revoked 4
e2e_eq "revoked: from the CRL" true "$(jq -r .certificate.revoked "$E2E_OUT/stdout")"

pki_crl "$E2E_WORK/pki" agent-ca "$ca/certificate_revocation_list/ca"
pki_cert "$E2E_WORK/other" other "$node" "$E2E_WORK/pki" agent-ca clientAuth "$node"
cp "$E2E_WORK/other/other.pem" "$ca/certificate/$node"
status_is "another certificate on the server" certificate-mismatch 5
e2e_eq "another certificate: on the server" other "$(jq -r .certificate.on_server "$E2E_OUT/stdout")"
cp "$cert" "$ca/certificate/$node"

e2e_preset /opt/puppetlabs/puppet/cache/state/agent_disabled.lock '{"disabled_message":"maintenance"}'
status_is disabled disabled 6
e2e_eq "disabled: the administrator's message" maintenance "$(jq -r .disabled.message "$E2E_OUT/stdout")"
rm "$preset/opt/puppetlabs/puppet/cache/state/agent_disabled.lock"

# The server cannot be reached (nothing listens on that port): the host's
# own files still give the state.
e2e_preset /etc/puppetlabs/puppet/puppet.conf "$(e2e_managed_conf "$server" "$node" | sed 's/^masterport = 443/masterport = 9/')"$'\n'
status_is unreachable enrolled 7
e2e_eq "unreachable: the server's status" unreachable "$(jq -r .server.status "$E2E_OUT/stdout")"
e2e_run status
e2e_eq "unreachable, the list: exit status" 7 "$E2E_STATUS"
e2e_contains "unreachable, the list: said" "$(e2e_screen)" "   server        $server:9, unreachable: "

# A request waiting for the server's signature.
fresh
enrolled
rm "$preset/etc/puppetlabs/puppet/ssl/certs/$node.pem" "$ca/certificate/$node"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$node" \
  -keyout "$E2E_WORK/request.key" -out "$E2E_WORK/request.pem" 2>/dev/null
e2e_preset_file "/etc/puppetlabs/puppet/ssl/certificate_requests/$node.pem" "$E2E_WORK/request.pem"
cp "$E2E_WORK/request.pem" "$ca/certificate_request/$node"
status_is "awaiting signature" awaiting-signature 3
e2e_eq "awaiting signature: the request's fingerprint, waiting on the server" \
  "$(openssl req -in "$E2E_WORK/request.pem" -outform DER | openssl dgst -sha256 -c | sed 's/.*= //' | tr a-f A-F) waiting" \
  "$(jq -r '"\(.request.sha256) \(.request.on_server)"' "$E2E_OUT/stdout")"

# ---- uninstall, on each distribution with its tool
declare -A removal=(
  [ubuntu-jammy]="apt remove -y openvox-agent"
  [rocky-9]="yum remove -y --noautoremove openvox-agent"
  [sles-15]="rpm -e openvox-agent"
  [turris]="gem uninstall -a -x openvox"
)
# What goes, as the uninstall says it: rpm has kept the changed puppet.conf
# as puppet.conf.rpmsave, which goes after the installer's other files.
files="/etc/puppetlabs/puppet/csr_attributes.yaml, /etc/puppetlabs/facter/facts.d/new_installation.yaml, /etc/kestova/opensource-mode"
declare -A went=(
  [ubuntu-jammy]="/etc/puppetlabs/puppet/puppet.conf, $files"
  [rocky-9]="$files, /etc/puppetlabs/puppet/puppet.conf.rpmsave"
  [sles-15]="$files, /etc/puppetlabs/puppet/puppet.conf.rpmsave"
  [turris]="/etc/puppetlabs/puppet/puppet.conf, $files"
)
for distro in ubuntu-jammy rocky-9 sles-15 turris; do
  fresh
  e2e_os_release "$distro"
  stop="puppet resource service puppet ensure=stopped enable=false"$'\n'
  steps="  ✔ Stopping Openvox"$'\n'
  if [[ $distro == turris ]]; then
    enrolled openvox=8.28.1
    stop="" steps=""
  else
    enrolled
  fi
  e2e_run uninstall --yes --result-file /run/e2e/out/result.json
  screen=$(e2e_screen)
  e2e_eq "$distro: exit status" 0 "$E2E_STATUS"
  e2e_eq "$distro: the commands" "$stop${removal[$distro]}" "$(e2e_calls)"
  e2e_eq "$distro: the steps" "$steps  ✔ Removing Openvox
  ✔ Removing Configuration" "$(grep -E '^  (✔|❌) ' <<<"$screen")"
  moved=$(cd "$E2E_TREE/etc/puppetlabs/puppet" && ls -d ssl.removed-* 2>/dev/null | paste -sd' ')
  e2e_check "$distro: the SSL directory moved aside under its time" grep -qE '^ssl\.removed-[0-9]{8}T[0-9]{6}$' <<<"$moved"
  e2e_eq "$distro: root's only" "drwx------" "$(e2e_mode "/etc/puppetlabs/puppet/$moved/")"
  e2e_check "$distro: the certificate kept in it" cmp "$cert" "$E2E_TREE/etc/puppetlabs/puppet/$moved/certs/$node.pem"
  for gone in /etc/puppetlabs/puppet/ssl /etc/puppetlabs/puppet/puppet.conf /etc/puppetlabs/puppet/csr_attributes.yaml \
    /etc/puppetlabs/facter/facts.d/new_installation.yaml /etc/kestova/opensource-mode /opt/puppetlabs/bin/puppet \
    /etc/puppetlabs/puppet/puppet.conf.rpmsave /etc/puppetlabs/puppet/puppet.conf.rpmnew; do
    e2e_missing "$distro: no $gone" "$gone"
  done
  e2e_contains "$distro: what went, said exactly" "$screen" " ⚙️  removed ${went[$distro]}"
  e2e_eq "$distro: what went, in the install log" "${went[$distro]}" \
    "$(jq -r 'select(.msg == "removed" or .msg == "removed the package tool'"'"'s copy of puppet.conf") | .path' \
      "$E2E_TREE$log" | paste -sd, | sed 's/,/, /g')"
  e2e_contains "$distro: where the directory is" "$screen" \
    " ⚙️  the agent's SSL directory is kept in /etc/puppetlabs/puppet/$moved (mode 0700)"
  e2e_contains "$distro: what only the server can do" "$screen" \
    " ⚙️  on the Puppet server $server, revoke and delete the certificate of $node: puppetserver ca clean --certname $node"
  e2e_contains "$distro: and PuppetDB" "$screen" "puppet node deactivate $node"
  e2e_result_valid "$distro: the result file valid"
  e2e_eq "$distro: the result" '"removed" 0 "opensource" "'"$node"'" false' \
    "$(e2e_result '[.outcome, .exit_status, .mode, .certname, .agent.installed] | map(tojson) | join(" ")' | jq -r .)"
  e2e_eq "$distro: the install log's first and last records" "uninstall started|uninstall ended 0" \
    "$(jq -rs '"\(.[0].msg)|\(.[-1].msg) \(.[-1].exit_status)"' "$E2E_TREE$log")"
done

# A second uninstall finds nothing, and ends with 0 (the tree the first
# left; the package is gone).
rm -rf "$preset"
mkdir -p "$preset"
cp -a "$E2E_TREE/etc" "$E2E_TREE/opt" "$preset/"
rm -f "$E2E_WORK/config/fakes.env"
e2e_run uninstall --yes --result-file /run/e2e/out/result.json
e2e_eq "again: exit status" 0 "$E2E_STATUS"
e2e_contains "again: nothing to do" "$(e2e_screen)" \
  "Nothing to uninstall: no OpenVox agent, no agent configuration and no SSL directory on this host"
e2e_eq "again: no command" "" "$(e2e_calls)"
e2e_result_valid "again: the result file valid"
e2e_eq "again: absent" '"absent" null' "$(e2e_result '[.outcome, .mode] | map(tojson) | join(" ")' | jq -r .)"
status_is "after the uninstall" not-enrolled 2

# --purge: the SSL directory deleted.
fresh
e2e_os_release rocky-9
enrolled
e2e_run uninstall --yes --purge
e2e_eq "purge: exit status" 0 "$E2E_STATUS"
e2e_missing "purge: no SSL directory" /etc/puppetlabs/puppet/ssl
e2e_eq "purge: none moved aside" "" "$(cd "$E2E_TREE/etc/puppetlabs/puppet" && ls -d ssl.* 2>/dev/null)"

# The question, declined: nothing done.
e2e_os_release ubuntu-jammy
e2e_stdin $'no\n'
e2e_run uninstall --result-file /run/e2e/out/result.json
e2e_eq "declined: exit status" 0 "$E2E_STATUS"
e2e_contains "declined: asked" "$(e2e_screen)" "Please confirm to continue (Yes/No)? "
e2e_eq "declined: no command" "" "$(e2e_calls)"
e2e_exists "declined: the configuration stays" /etc/puppetlabs/puppet/puppet.conf
e2e_eq "declined: the outcome" declined "$(jq -r .outcome "$E2E_OUT/result.json")"
_e2e_has_stdin=0
rm -f "$E2E_WORK/config/stdin"

# The install's rules: SIGTERM while the package is removed stops the
# uninstall cleanly (the tool's group gets it, nothing runs after it, the
# install log ends with 143); a second uninstall while one runs refuses.
fresh
enrolled
inside=(bash /run/e2e/e2e/scenarios/interrupts_inside.sh)
: >"$E2E_WORK/config/fakes.hold"
e2e_fake_hold apt wait "remove -y openvox-agent"
e2e_run_command "${inside[@]}" signal TERM uninstall --result-file /run/e2e/out/result.json
e2e_eq "SIGTERM: exit status" 143 "$(cat "$E2E_OUT/installer-status")"
e2e_eq "SIGTERM: apt got it" "apt TERM" "$(cat "$E2E_OUT/signals.log")"
e2e_eq "SIGTERM: the last lines" "  ❌ Removing Openvox
time=T level=ERROR msg=\"interrupted by SIGTERM\"" "$(e2e_screen | tail -n 2)"
e2e_exists "SIGTERM: the configuration not removed" /etc/puppetlabs/puppet/puppet.conf
e2e_eq "SIGTERM: the install log ends with 143" "uninstall ended 143" \
  "$(tail -n 1 "$E2E_TREE$log" | jq -r '"\(.msg) \(.exit_status)"')"
e2e_eq "SIGTERM: interrupted" "interrupted interrupted by SIGTERM" \
  "$(jq -r '"\(.outcome) \(.error)"' "$E2E_OUT/result.json")"
e2e_run_command "${inside[@]}" two uninstall
e2e_eq "two at once: the second refuses" "1 level=ERROR msg=\"another fenwarde-install is already running (pid $(cat "$E2E_OUT/first-pid"))\"" \
  "$(cat "$E2E_OUT/second-status") $(sed -E 's/^time=[^ ]+ //' "$E2E_OUT/second-stderr")"
e2e_eq "two at once: the first removed the agent" "0 1" \
  "$(cat "$E2E_OUT/installer-status") $(e2e_calls apt | grep -c '^apt remove -y openvox-agent$')"
: >"$E2E_WORK/config/fakes.hold"

# Packages that depend on the agent's: named, and nothing changes (the dry
# run names them too), unless --remove-dependents says they go as well; on
# each family its tool's own answer, and a removal that really takes them.
fresh
e2e_os_release ubuntu-jammy
enrolled "openvox-agent=8.28.1-1 acme-puppet-plugins=1.0-1"
e2e_fake_env FAKE_DEPENDS "acme-puppet-plugins:openvox-agent"
e2e_run uninstall --yes --result-file /run/e2e/out/result.json
e2e_eq "dependents: exit status" 1 "$E2E_STATUS"
e2e_contains "dependents: named" "$(cat "$E2E_OUT/stderr")" \
  "openvox-agent is needed by other packages on this host, which its removal would take with it: acme-puppet-plugins. Nothing was changed: remove them first, or run fenwarde-install uninstall again with --remove-dependents to remove them as well"
e2e_eq "dependents: refused, nothing ran" "refused " "$(jq -r .outcome "$E2E_OUT/result.json") $(e2e_calls)"
e2e_contains "dependents: apt asked" "$(cat "$E2E_OUT/queries.log")" "apt-get -s remove openvox-agent"
e2e_exists "dependents: the configuration stays" /etc/puppetlabs/puppet/puppet.conf
e2e_run uninstall --dry-run
e2e_eq "dependents, dry run: exit status" 1 "$E2E_STATUS"
e2e_contains "dependents, dry run: named" "$(e2e_screen)" "  ❌ openvox-agent is needed by other packages on this host"
e2e_run uninstall --dry-run --remove-dependents
e2e_eq "dependents, dry run with the flag: exit status" 0 "$E2E_STATUS"
e2e_contains "dependents, dry run with the flag: named" "$(e2e_screen)" \
  "  ✔ packages that need openvox-agent: acme-puppet-plugins, removed as well (--remove-dependents)"
e2e_contains "dependents, dry run with the flag: the command" "$(e2e_screen)" \
  "    \$ apt remove -y openvox-agent acme-puppet-plugins"
declare -A withDependents=(
  [ubuntu-jammy]="apt remove -y openvox-agent acme-puppet-plugins"
  [rocky-9]="yum remove -y --noautoremove openvox-agent acme-puppet-plugins"
  [sles-15]="rpm -e openvox-agent acme-puppet-plugins"
  [turris]="gem uninstall -a -x -I openvox acme-puppet-plugins"
)
for distro in ubuntu-jammy rocky-9 sles-15 turris; do
  fresh
  e2e_os_release "$distro"
  agent=openvox-agent=8.28.1-1
  [[ $distro == turris ]] && agent=openvox=8.28.1
  enrolled "$agent acme-puppet-plugins=1.0-1"
  e2e_fake_env FAKE_DEPENDS "acme-puppet-plugins:${agent%%=*}"
  e2e_run uninstall --yes --remove-dependents
  e2e_eq "$distro, --remove-dependents: exit status" 0 "$E2E_STATUS"
  e2e_contains "$distro, --remove-dependents: named before the question" "$(e2e_screen)" \
    " ⚙️  The packages that need it, removed as well (--remove-dependents): acme-puppet-plugins"
  e2e_contains "$distro, --remove-dependents: the removal names them" "$(e2e_calls)" "${withDependents[$distro]}"
  e2e_not_contains "$distro, --remove-dependents: the tool did not refuse" "$(cat "$E2E_OUT/stdout" "$E2E_OUT/stderr")" \
    "Failed dependencies"
done

# An apt remove cut short leaves dpkg's package "deinstall reinstreq
# half-installed", its program still there. The next uninstall sees it (it
# is no "removed" while the agent's program exists): apt refuses to touch
# it, and the uninstall says so and changes nothing. An install makes the
# package whole again, and the uninstall after it removes it.
fresh
e2e_os_release ubuntu-jammy
enrolled
e2e_fake_env APT_REMOVE_CUT_SHORT 1
e2e_run_command bash -c '
  bin/run-installer uninstall --yes >out/first.txt 2>&1; echo $? >out/first.status
  sed -i /APT_REMOVE_CUT_SHORT/d config/fakes.env
  dpkg-query -W -f="\${Status}" openvox-agent >out/state.txt 2>/dev/null
  bin/run-installer uninstall --yes --result-file /run/e2e/out/second.json >out/second.txt 2>&1
  echo $? >out/second.status
  bin/run-installer --puppet-server puppet.e2e.test:443 --certname node1.example.test --yes >out/install.txt 2>&1
  echo $? >out/install.status
  bin/run-installer uninstall --yes --result-file /run/e2e/out/third.json >out/third.txt 2>&1
  echo $? >out/third.status'
e2e_eq "cut short: the first uninstall fails" 1 "$(cat "$E2E_OUT/first.status")"
e2e_contains "cut short: dpkg's state" "$(cat "$E2E_OUT/state.txt")" "deinstall reinstreq half-installed"
e2e_eq "cut short: the second uninstall fails too" 1 "$(cat "$E2E_OUT/second.status")"
second=$(e2e_screen "$E2E_OUT/second.txt")
e2e_not_contains "cut short: no Uninstalled!" "$second" "Uninstalled!"
e2e_contains "cut short: why, and the ways out" "$second" \
  "could not tell which packages the removal of openvox-agent would take with it (apt-get: Reading package lists... Building dependency tree... E: The package openvox-agent needs to be reinstalled, but I can't find an archive for it.). Nothing was changed: its package is half-installed (dpkg), which the package tool refuses to remove; dpkg --remove --force-remove-reinstreq openvox-agent takes it off, or fenwarde-install installs it whole again"
e2e_eq "cut short: the second's result" '"failed" true' \
  "$(jq -r '[.outcome, .agent.installed] | map(tojson) | join(" ")' "$E2E_OUT/second.json")"
e2e_eq "cut short: the install again" 0 "$(cat "$E2E_OUT/install.status")"
install=$(e2e_screen "$E2E_OUT/install.txt")
e2e_contains "cut short: the install names it" "$install" \
  "its package openvox-agent is half-installed (dpkg): the install installs it whole again"
e2e_contains "cut short: the install answers dpkg's question" "$(e2e_calls)" \
  "apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold /tmp/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb"
e2e_eq "cut short: the last uninstall" 0 "$(cat "$E2E_OUT/third.status")"
e2e_eq "cut short: removed, the agent gone" '"removed" false' \
  "$(jq -r '[.outcome, .agent.installed] | map(tojson) | join(" ")' "$E2E_OUT/third.json")"
e2e_missing "cut short: no agent program" /opt/puppetlabs/puppet/bin/puppet
e2e_missing "cut short: no copy of the package's puppet.conf" /etc/puppetlabs/puppet/puppet.conf.dpkg-dist

# Puppet's own agent is not this program's to remove.
fresh
enrolled puppet-agent=7.23.0-1
e2e_run uninstall --yes --result-file /run/e2e/out/result.json
e2e_eq "Puppet's agent: exit status" 1 "$E2E_STATUS"
e2e_contains "Puppet's agent: why" "$(cat "$E2E_OUT/stderr")" \
  "this host runs Puppet agent 7.23.0 (package puppet-agent, the all-in-one layout), which fenwarde-install does not install"
e2e_eq "Puppet's agent: refused, nothing ran" "refused " "$(jq -r .outcome "$E2E_OUT/result.json") $(e2e_calls)"
e2e_exists "Puppet's agent: its SSL directory stays" "/etc/puppetlabs/puppet/ssl/certs/$node.pem"

# The dry run: the plan, and the sandbox's trees as they were.
fresh
enrolled
cat >"$E2E_WORK/snapshot.sh" <<'SH'
set -euo pipefail
roots=(/etc/puppetlabs /etc/kestova /opt/puppetlabs /tmp /var/lib /run)
find "${roots[@]}" \( -path /run/e2e -o -path /var/log \) -prune -o -printf '%p %y %m %u %s %T@ %l\n' | LC_ALL=C sort
find "${roots[@]}" \( -path /run/e2e -o -path /var/log \) -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
SH
# (The fake package database is made at its first query: made first.)
e2e_run_command bash -c 'dpkg-query -W -f=x openvox-agent >/dev/null 2>&1 || true
  bash snapshot.sh >out/before.txt
  bin/run-installer uninstall --dry-run --result-file /run/e2e/out/result.json >out/plan.txt 2>out/plan.err
  echo $? >out/plan.status
  bash snapshot.sh >out/after.txt'
e2e_eq "dry run: exit status" 0 "$(cat "$E2E_OUT/plan.status")"
e2e_check "dry run: the trees unchanged" diff "$E2E_OUT/before.txt" "$E2E_OUT/after.txt"
e2e_eq "dry run: no command" "" "$(e2e_calls)"
plan=$(e2e_screen "$E2E_OUT/plan.txt")
e2e_contains "dry run: the commands" "$plan" "  Stopping Openvox
    \$ puppet resource service puppet ensure=stopped enable=false
  Removing Openvox
    \$ apt remove -y openvox-agent
  Removing Configuration
    move /etc/puppetlabs/puppet/ssl aside to /etc/puppetlabs/puppet/ssl.removed-"
e2e_contains "dry run: the files" "$plan" "    remove /etc/puppetlabs/puppet/puppet.conf
    remove /etc/puppetlabs/puppet/csr_attributes.yaml
    remove /etc/puppetlabs/facter/facts.d/new_installation.yaml
    remove /etc/kestova/opensource-mode"
e2e_contains "dry run: what the server needs" "$plan" "  says: on the Puppet server $server, revoke and delete"
e2e_result_valid "dry run: the result file valid"
e2e_eq "dry run: planned" "planned true" "$(jq -r '"\(.outcome) \(.dry_run)"' "$E2E_OUT/result.json")"
# No install log before it: the dry run makes none (and says so).
e2e_missing "dry run: no install log made" "$log"
e2e_contains "dry run: the plan says so" "$plan" \
  " It changes nothing: the install log $log does not exist, and a dry run does not make it."
e2e_end
