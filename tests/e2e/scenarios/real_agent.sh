#!/usr/bin/env bash
# A real enrolment: the installer under test, chrooted in a Debian 12 root
# that calls itself Ubuntu jammy, installs an agent package with the root's
# real apt and dpkg, and runs a real Puppet agent (Debian's puppet-agent 7,
# the code line OpenVox continues) against a real Puppet server (Debian's
# puppetserver 7) that signs the agent's certificate. The management API,
# the log server and the package repository are the sandbox's peers; the
# API trusts the Puppet server's CA for the agent's certificate.
#
# One server for the whole family (its JVM takes minutes to start), in a
# network and mount namespace of the family's own; the sandbox's /etc/hosts
# sends the Puppet server names to it (127.0.0.2, port 443; nothing listens
# on 8140, so a run that does not use the configured port 443 fails).
#   1. managed install with a token (environment "master")
#   2. a second managed run on the enrolled root: the certname comes from the
#      agent's key, no new certificate request
#   3. opensource install with --puppet-server naming the real server
#   4. managed installs with an environment the server does not have (the
#      agent moves to the server's: a warning says so), with one that does
#      not compile (the agent fails), and with one whose resource fails even
#      in a no-op run (the agent's exit code 4)
#   5. a certname the server's autosign policy does not sign: the installer
#      names the request and what to do; the test signs it with
#      `puppetserver ca sign` and the next run succeeds; then another with
#      --wait-for-cert, signed while the one run waits
#   6. an opensource install naming the server with port 8140 (a forwarder
#      there): puppet.conf says masterport = 8140 and the agent used it
#   7. a certname the agent would refuse: refused before anything happens
#   8. a role at enrolment and a pinned CA: a managed install with
#      extensions, the challenge password the server's autosign policy asks
#      for and the server's CA fingerprint (signed, the certificate carries
#      pp_role, the probe verified the server, the agent took the pinned
#      CA); a wrong password (not signed); a wrong fingerprint (refused
#      before anything is installed); the password in no output
#   9. the server given a fresh CA (its services restarted with a new SSL
#      directory): the host of 8 is stopped before anything changes, then
#      re-enrols with --reenrol and the new CA pinned
# Another puppet is in the root of step 1, earlier on the search path (a
# stand-in that fails): the agent that runs is the one installed under /opt.
# Lines "timing: ..." say how long each part took.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

source "$here/../lib.sh"

if [[ -z ${E2E_REAL_INNER:-} ]]; then
  e2e_skip_unless_sandbox real_agent
  # The root is made here, before the family's own network namespace (which
  # has only its loopback): debootstrap needs Debian's archive. Its mounts
  # stay in a private mount namespace.
  t=$SECONDS
  repo=$(cd "$here/../../.." && pwd)
  E2E_REAL_ROOT=$(unshare --mount --propagation private bash "$here/../real/root.sh" "${FENWARDE_E2E_CACHE:-$repo/.e2e-cache}")
  echo "timing: root ready in $((SECONDS - t)) s"
  export E2E_REAL_ROOT
  E2E_REAL_INNER=1 exec unshare --net --mount --propagation private --fork --kill-child bash "$0" "$@"
fi
ip link set lo up

source "$here/screen.sh"
source "$here/../real/server.sh"
trap real_server_stop EXIT

e2e_begin real_agent
repo=$(cd "$here/../../.." && pwd)
cache=${FENWARDE_E2E_CACHE:-$repo/.e2e-cache}
server=$E2E_DEFAULT_PUPPET_SERVER
other_server=openvox.e2e.test
pkg=openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb

# The challenge password the server's autosign policy asks for (a secret:
# the checks look for it in every output).
export REAL_SERVER_CHALLENGE_PASSWORD="Fenwarde e2e $RANDOM$RANDOM"

# ---- the server starts first: its JVM takes minutes
real_server_start "$E2E_WORK/server" 127.0.0.2 443 "$server" "$other_server"

# ---- the root, the agent package, the installer's libraries
root=$E2E_REAL_ROOT
t=$SECONDS
# Hard links where the cache and the work directory share a file system (the
# root is only ever the lower, read-only layer of an overlay).
cp -al "$root" "$E2E_WORK/root" 2>/dev/null || { rm -rf "$E2E_WORK/root"; cp -a "$root" "$E2E_WORK/root"; }
echo "timing: root linked into the work directory in $((SECONDS - t)) s"
install -m 0755 "$repo/scripts/portability/inroot.sh" "$E2E_WORK/bin/inroot.sh"
bash "$here/../real/agent-deb.sh" "$E2E_WORK/repository" >/dev/null
e2e_peers --body-file "repository=/run/e2e/repository/$pkg"

# The installer of this build links shared libraries that the bare root does
# not have: it runs through the build host's dynamic loader with the host's
# copies of them, and everything it starts (bash, apt, puppet) is the root's.
mkdir -p "$E2E_WORK/hostlib"
ldd "$E2E_INSTALLER" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | while read -r lib; do
  cp -L "$lib" "$E2E_WORK/hostlib/"
done
loader=$(ldd "$E2E_INSTALLER" | awk '$1 ~ /^\// && !found {print $1; found = 1}')
mv "$E2E_WORK/bin/fenwarde-install" "$E2E_WORK/bin/fenwarde-install.bin"
cat >"$E2E_WORK/bin/fenwarde-install" <<EOF
#!/bin/sh
exec /run/e2e/hostlib/$(basename "$loader") --library-path /run/e2e/hostlib /run/e2e/bin/fenwarde-install.bin "\$@"
EOF
chmod 0755 "$E2E_WORK/bin/fenwarde-install"

# ---- the server answers
real_server_wait
echo "timing: puppetserver answered $REAL_SERVER_SECONDS s after its start"
srv=$E2E_WORK/server
cp "$REAL_SERVER_CA" "$E2E_WORK/pki/agent-ca.pem"
e2e_host_address 127.0.0.2 "$server" "$other_server"
e2e_share_network

# in_root STATE CMD...: CMD in the root, whose changes persist in STATE.
in_root() {
  local state=$1
  shift
  e2e_run_command bash /run/e2e/bin/inroot.sh /run/e2e/root --real-tools --state "/run/e2e/$state" -- "$@"
}
# presets_from DIR: the sandbox's trees start as DIR holds them (none: empty).
presets_from() {
  rm -rf "$E2E_WORK/config/preset"
  mkdir -p "$E2E_WORK/config/preset"
  if [[ -n ${1:-} ]]; then cp -a "$1/." "$E2E_WORK/config/preset/"; fi
}
# keep_trees DIR: the trees the last run left, for a later run on the same root.
keep_trees() {
  rm -rf "$1"
  mkdir -p "$1/etc" "$1/opt"
  cp -a "$E2E_TREE/etc/puppetlabs" "$1/etc/"
  cp -a "$E2E_TREE/opt/puppetlabs" "$1/opt/"
  if [[ -d $E2E_TREE/etc/kestova ]]; then cp -a "$E2E_TREE/etc/kestova" "$1/etc/"; fi
}
# pending_in FILE: the resources of the agent's report with a change a
# no-op run left alone (an event of status "noop").
pending_in() {
  python3 -c '
import sys, yaml
yaml.SafeLoader.add_multi_constructor("!", lambda loader, suffix, node: loader.construct_mapping(node))
report = yaml.safe_load(open(sys.argv[1]))
print(sum(1 for r in (report.get("resource_statuses") or {}).values()
          if any(e.get("status") == "noop" for e in (r.get("events") or []))))' "$1"
}
# request_fingerprint NODE: the SHA-256 of the agent's certificate request,
# as the agent prints it.
request_fingerprint() {
  openssl req -in "$E2E_TREE/etc/puppetlabs/puppet/ssl/certificate_requests/$1.pem" -outform DER |
    openssl dgst -sha256 -c | sed 's/.*= //' | tr a-f A-F
}
# yaml_top KEY FILE: a top-level scalar of the agent's report, as it stands
# (quotes removed).
yaml_top() { sed -n "s/^$1: //p" "$2" | sed -E "s/^'(.*)'\$/\\1/; s/^\"(.*)\"\$/\\1/"; }
signed() { (cd "$srv/puppet/ssl/ca/signed" && ls) | paste -sd' '; }
dpkg_status() { sed -n "/^Package: $2\$/,/^\$/s/^Status: //p" "$E2E_WORK/$1/up/var/lib/dpkg/status" 2>/dev/null; }
report=/opt/puppetlabs/puppet/cache/state/last_run_report.yaml
# ca_sha256 PEM: the certificate's SHA-256 fingerprint, as openssl and the
# agent print it.
ca_sha256() { openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/.*=//'; }
# extension_value CERT OID: the value openssl shows for that extension.
extension_value() { openssl x509 -in "$1" -noout -text | sed -n "/^ *$2: *\$/{n;s/^ *//;p}"; }
# no_secret NAME SECRET STATE: the secret is in none of the last run's
# outputs: the screen, standard error, what the peers received (the log
# server's lines among them) and the install log.
no_secret() {
  local found
  found=$(grep -lF -- "$2" "$E2E_OUT/stdout" "$E2E_OUT/stderr" "$E2E_OUT/records.jsonl" "$E2E_OUT/peers.log" \
    "$E2E_WORK/$3/up/var/log/fenwarde-install.log" 2>/dev/null || true)
  e2e_eq "$1" "" "$found"
}

# The first family: enrolment, re-runs, environments, unsigned requests,
# ports, refusals, roles, a pinned CA and a fresh CA (1 to 9 above).
real_family_core() {
# ---- 1. managed install with a token
# Another puppet, earlier on the search path than the agent's directory: it
# must never be the one that runs. (In /usr/sbin: a /usr/bin/puppet beside
# Debian's installed puppet-agent would be that agent, which the installer
# stops for; family migrate covers it.)
mkdir -p "$E2E_WORK/state-managed/up/usr/sbin"
cat >"$E2E_WORK/state-managed/up/usr/sbin/puppet" <<'SH'
#!/bin/sh
echo "the distribution's puppet ran: $*" >>/var/log/distribution-puppet.log
exit 97
SH
chmod 0755 "$E2E_WORK/state-managed/up/usr/sbin/puppet"
node=node1.example.test
e2e_env TOKEN=real-agent-token
e2e_stdin $'yes\n'
t=$SECONDS
in_root state-managed /run/e2e/bin/run-installer --certname "$node"
echo "timing: managed install in $((SECONDS - t)) s"
screen=$(e2e_screen)
e2e_eq "managed: exit status" 0 "$E2E_STATUS"
for s in "Verifying Token" "Checking Compatibility" "Installing Openvox" "Configuring Openvox" "Running Openvox"; do
  e2e_contains "managed: step $s" "$screen" "✔ $s"
done
e2e_contains "managed: success screen" "$screen" "🎉 Success!"
e2e_eq "managed: token verified" 1 "$(e2e_count verify)"
e2e_eq "managed: no failure notice" 0 "$(e2e_count failure)"
e2e_eq "managed: the peers' status endpoint not asked (the real server was)" 0 "$(e2e_count status)"
e2e_contains "managed: the real server answered the probe" "$(cat "$REAL_SERVER_ACCESS_LOG")" '"GET /status/v1/services HTTP/1.1" 200'
e2e_eq "managed: package from the repository path" "/openvox/apt/pool/openvox8/o/openvox-agent/$pkg" \
  "$(e2e_records repository | jq -r .path)"
e2e_eq "managed: package installed by the root's dpkg" "install ok installed" "$(dpkg_status state-managed openvox-agent)"
e2e_file_eq "managed: puppet.conf" /etc/puppetlabs/puppet/puppet.conf "$(e2e_managed_conf "$server" "$node")"$'\n'
e2e_exists "managed: install-date fact" /etc/puppetlabs/facter/facts.d/new_installation.yaml
e2e_missing "managed: no opensource marker" /etc/kestova/opensource-mode
e2e_contains "managed: the server signed the agent's certificate" " $(signed) " " $node.pem "
cert=$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$node.pem
e2e_check "managed: the agent holds a certificate issued by the server's CA" \
  bash -c 'openssl verify -CAfile "$1" "$2" >/dev/null' _ "$REAL_SERVER_CA" "$cert"
e2e_contains "managed: the agent fetched its catalog over port 443" "$(cat "$REAL_SERVER_ACCESS_LOG")" \
  "\"POST /puppet/v3/catalog/$node?environment=master HTTP/1.1\" 200"
lines=$(e2e_log_lines)
e2e_contains "managed: the agent's output at the log server" "$lines" "Notice: /Stage[main]/Main/File[/tmp/fenwarde-e2e-enrolled]/ensure: current_value 'absent', should be 'file' (noop)"
e2e_contains "managed: the agent's certificate request at the log server" "$lines" "Info: Certificate Request fingerprint"
e2e_eq "managed: one line per log record (no line feed inside)" 0 "$(e2e_records grpc | jq -s '[.[].lines[] | select(.line | contains("\n"))] | length')"
e2e_missing "managed: noop changed nothing" /tmp/fenwarde-e2e-enrolled
e2e_check "managed: the distribution's puppet never ran" test ! -e "$E2E_WORK/state-managed/up/var/log/distribution-puppet.log"
pending=$(pending_in "$E2E_TREE$report")
e2e_eq "managed: the report's pending changes" 3 "$pending"
e2e_contains "managed: the pending changes on the screen" "$screen" \
  "⚙️  the first run found $pending pending changes (no-op: nothing was changed)"
e2e_contains "managed: the pending changes at the log server" "$(e2e_log_lines)" \
  "the first run found $pending pending changes (no-op: nothing was changed)"
e2e_not_contains "managed: no placement warning" "$screen" "the server placed"
e2e_check "managed: the pending changes in the install log" grep -q \
  "\"msg\":\"the first run found $pending pending changes" "$E2E_WORK/state-managed/up/var/log/fenwarde-install.log"
r=$(e2e_records report)
e2e_eq "managed: one last-run report" 1 "$(e2e_count report)"
e2e_eq "managed: report sent with the agent's certificate" "204 true $node" \
  "$(jq -r '"\(.status) \(.client_cert_verified) \(.client_cert_cn)"' <<<"$r")"
e2e_eq "managed: report carries the agent's report" \
  "$(yaml_top time "$E2E_TREE$report")|$(yaml_top status "$E2E_TREE$report")|$(yaml_top transaction_completed "$E2E_TREE$report")|false" \
  "$(jq -r '.body | fromjson | "\(.time)|\(.status)|\(.transaction_completed)|\(.is_last_run_yaml_file_not_present)"' <<<"$r")"
echo "   the agent's report: time $(yaml_top time "$E2E_TREE$report"), status $(yaml_top status "$E2E_TREE$report"), transaction_completed $(yaml_top transaction_completed "$E2E_TREE$report")"
keep_trees "$E2E_WORK/enrolled"
signed_before=$(signed)

# ---- 2. a second managed run on the enrolled root
presets_from "$E2E_WORK/enrolled"
t=$SECONDS
in_root state-managed /run/e2e/bin/run-installer --certname other.example.test
echo "timing: second managed run in $((SECONDS - t)) s"
screen=$(e2e_screen)
e2e_eq "again: exit status" 0 "$E2E_STATUS"
e2e_contains "again: certname from the agent's key, not the flag" "$screen" "Configuring Fenwarde on $node with"
e2e_eq "again: token verified for that certname" "$node" "$(e2e_records verify | jq -r .certname)"
e2e_contains "again: success screen" "$screen" "🎉 Success!"
e2e_eq "again: no new certificate signed" "$signed_before" "$(signed)"
e2e_not_contains "again: no certificate request" "$(e2e_log_lines)" "Certificate Request"
e2e_eq "again: report sent with the same certificate" "204 $node" "$(e2e_records report | jq -r '"\(.status) \(.client_cert_cn)"')"
e2e_eq "again: package still installed" "install ok installed" "$(dpkg_status state-managed openvox-agent)"

# The agent's own exit codes, which the installer does not pass on in managed
# mode: a no-op run with only a pending change exits 0 (the report says
# "unchanged", noop_pending true); one with a change made despite no-op, 2.
# (Without --environment the agent asks for "production", as puppet.conf
# names none.)
in_root state-managed /opt/puppetlabs/bin/puppet agent -t --noop --detailed-exitcodes --environment master
e2e_eq "the agent's exit code of a no-op run with a pending change" 0 "$E2E_STATUS"
e2e_eq "its report" "unchanged true" "$(yaml_top status "$E2E_TREE$report") $(yaml_top noop_pending "$E2E_TREE$report")"
in_root state-managed /opt/puppetlabs/bin/puppet agent -t --noop --detailed-exitcodes --environment production
e2e_eq "the agent's exit code of a no-op run with a change made" 2 "$E2E_STATUS"
e2e_eq "its report" changed "$(yaml_top status "$E2E_TREE$report")"

# ---- 3. opensource install naming the real server
_e2e_env=()
presets_from
: >"$REAL_SERVER_ACCESS_LOG"
node2=node2.example.test
t=$SECONDS
in_root state-opensource /run/e2e/bin/run-installer --puppet-server "$other_server" --certname "$node2" -E production
echo "timing: opensource install in $((SECONDS - t)) s"
out=$(e2e_strip_ansi <"$E2E_OUT/stdout")
e2e_eq "opensource: exit status" 0 "$E2E_STATUS"
e2e_not_contains "opensource: no token step" "$out" "Verifying Token"
e2e_contains "opensource: success screen" "$out" "🎉 Success!"
e2e_contains "opensource: the real server's 200 to the probe" "$(cat "$REAL_SERVER_ACCESS_LOG")" '"GET /status/v1/services HTTP/1.1" 200'
e2e_eq "opensource: nothing sent to the operator" "0 0 0 0" \
  "$(e2e_count verify) $(e2e_count report) $(e2e_count grpc) $(e2e_count status)"
e2e_contains "opensource: the agent's output on the terminal" "$out" "Notice: /Stage[main]/Main/File[/tmp/fenwarde-e2e-enrolled]/ensure: current_value 'absent', should be 'file' (noop)"
e2e_contains "opensource: the agent used the environment" "$out" "Info: Using environment 'production'"
e2e_exists "opensource: marker file" /etc/kestova/opensource-mode
e2e_eq "opensource: the agent made the change a no-op run makes (exit code 2, accepted)" "changed" \
  "$(yaml_top status "$E2E_TREE$report")"
e2e_exists "opensource: the change" /tmp/fenwarde-e2e-applied
e2e_missing "opensource: the pending change not made" /tmp/fenwarde-e2e-enrolled
e2e_contains "opensource: puppet.conf names the server" "$(cat "$E2E_TREE/etc/puppetlabs/puppet/puppet.conf")" "server = $other_server"
e2e_contains "opensource: the server signed the agent's certificate" " $(signed) " " $node2.pem "
e2e_contains "opensource: the change made in no-op mode named" "$out" \
  "the first run changed 1 resource even in no-op mode (the catalog sets noop => false for it)"
e2e_contains "opensource: the pending changes, left alone" "$out" \
  "the first run found $(pending_in "$E2E_TREE$report") pending changes (no-op: left alone)"

# ---- 4. an environment the server does not have, one that does not compile
# The server answers the agent's node request with the environment it knows
# the node in ("production" for an environment it does not have); the agent,
# not in strict environment mode, restarts its run there, and succeeds.
e2e_env TOKEN=real-agent-token
node3=node3.example.test
t=$SECONDS
in_root state-nosuch /run/e2e/bin/run-installer --certname "$node3" -E nosuch
echo "timing: managed install with a missing environment in $((SECONDS - t)) s"
screen=$(e2e_screen)
e2e_eq "nosuch: exit status" 0 "$E2E_STATUS"
e2e_contains "nosuch: the banner names the requested environment" "$screen" "and environment nosuch"
e2e_contains "nosuch: the agent moved to the server's environment" "$(e2e_log_lines)" \
  "Local environment: 'nosuch' doesn't match server specified environment 'production', restarting agent run with environment 'production'"
e2e_eq "nosuch: the agent's report is of environment production" production "$(yaml_top environment "$E2E_TREE$report")"
e2e_contains "nosuch: success screen" "$screen" "🎉 Success!"
e2e_eq "nosuch: report sent" 204 "$(e2e_records report | jq -r .status)"
placed="the server placed $node3 in environment production, not nosuch"
e2e_contains "nosuch: the placement warning on the screen" "$screen" "⚠️  $placed"
e2e_contains "nosuch: the placement warning at the log server" "$(e2e_log_lines)" "$placed"
e2e_check "nosuch: the placement warning in the install log" grep -q "\"msg\":\"$placed\"" \
  "$E2E_WORK/state-nosuch/up/var/log/fenwarde-install.log"

node4=node4.example.test
t=$SECONDS
in_root state-broken /run/e2e/bin/run-installer --certname "$node4" -E broken
echo "timing: managed install with an environment that does not compile in $((SECONDS - t)) s"
screen=$(e2e_screen)
e2e_eq "broken: exit status" 1 "$E2E_STATUS"
e2e_contains "broken: the run step failed" "$screen" "❌ Running Openvox"
e2e_contains "broken: the failure" "$screen" "the openvox run failed with exit code 1"
e2e_not_contains "broken: no success screen" "$screen" "Success!"
lines=$(e2e_log_lines)
e2e_contains "broken: the server's error at the log server" "$lines" "this environment does not compile"
e2e_contains "broken: the agent gave up at the log server" "$lines" "Could not retrieve catalog; skipping run"
e2e_eq "broken: the failure reported to the API, for the agent's certname" "1 $node4" \
  "$(e2e_count failure) $(e2e_records failure | jq -r .certname)"
e2e_eq "broken: no last-run report" 0 "$(e2e_count report)"

node8=node8.example.test
in_root state-failing /run/e2e/bin/run-installer --certname "$node8" -E failing
screen=$(e2e_screen)
e2e_eq "failing: exit status" 1 "$E2E_STATUS"
e2e_contains "failing: the agent's own exit code" "$screen" "the openvox run failed with exit code 4"
e2e_contains "failing: the resource's failure at the log server" "$(e2e_log_lines)" \
  "Could not find command '/nonexistent/fenwarde-e2e-check'"
e2e_eq "failing: the failure reported to the API" 1 "$(e2e_count failure)"

# ---- 5. a certname the autosign policy does not sign
node5=manual1.example.test
t=$SECONDS
in_root state-unsigned /run/e2e/bin/run-installer --certname "$node5"
echo "timing: managed install with an unsigned request in $((SECONDS - t)) s"
screen=$(e2e_screen)
e2e_eq "unsigned: exit status" 1 "$E2E_STATUS"
e2e_contains "unsigned: the run step failed" "$screen" "❌ Running Openvox"
fingerprint=$(request_fingerprint "$node5")
e2e_contains "unsigned: what to do" "$screen" \
  "the Puppet server has not signed the certificate request of $node5 (SHA-256 $fingerprint): sign it on the server (puppetserver ca sign --certname $node5), then run fenwarde-install again"
e2e_contains "unsigned: the agent printed the same fingerprint" "$(e2e_log_lines)" \
  "Certificate Request fingerprint (SHA256): $fingerprint"
e2e_check "unsigned: the server holds the request" test -f "$srv/puppet/ssl/ca/requests/$node5.pem"
keep_trees "$E2E_WORK/unsigned"
t=$SECONDS
real_server_ca sign --certname "$node5" >"$E2E_WORK/ca-sign.log" 2>&1 || { cat "$E2E_WORK/ca-sign.log"; false; }
echo "timing: puppetserver ca sign in $((SECONDS - t)) s"
e2e_contains "unsigned: signed on the server" " $(signed) " " $node5.pem "
presets_from "$E2E_WORK/unsigned"
in_root state-unsigned /run/e2e/bin/run-installer --certname "$node5"
screen=$(e2e_screen)
e2e_eq "signed: exit status" 0 "$E2E_STATUS"
e2e_contains "signed: success screen" "$screen" "🎉 Success!"
e2e_eq "signed: report sent with the signed certificate" "204 $node5" \
  "$(e2e_records report | jq -r '"\(.status) \(.client_cert_cn)"')"

# --wait-for-cert: one run that waits while the test signs a few seconds
# after the request reached the server.
presets_from
node6=manual2.example.test
(
  for ((i = 0; i < 600; i++)); do
    [[ -f $srv/puppet/ssl/ca/requests/$node6.pem ]] && break
    sleep 0.2
  done
  sleep 3
  real_server_ca sign --certname "$node6" >"$E2E_WORK/ca-sign-wait.log" 2>&1
) &
signer=$!
t=$SECONDS
in_root state-wait /run/e2e/bin/run-installer --certname "$node6" --wait-for-cert 2m
echo "timing: managed install waiting for its certificate in $((SECONDS - t)) s"
wait "$signer"
screen=$(e2e_screen)
e2e_eq "wait: exit status" 0 "$E2E_STATUS"
e2e_contains "wait: success screen" "$screen" "🎉 Success!"
e2e_eq "wait: one token check, one report" "1 1" "$(e2e_count verify) $(e2e_count report)"
e2e_contains "wait: the spinner said what it waits for" "$(e2e_strip_ansi <"$E2E_OUT/stdout")" \
  "Running Openvox — waiting for the server to sign $node6's certificate"
e2e_check "wait: the agent ran with the wait" grep -q \
  '"command":"puppet agent -t --noop --detailed-exitcodes --environment master --waitforcert 10 --maxwaitforcert 120"' \
  "$E2E_WORK/state-wait/up/var/log/fenwarde-install.log"
e2e_contains "wait: the agent downloaded its certificate in that run" "$(e2e_log_lines)" \
  "Downloaded certificate for $node6"

# ---- 6. the server given with port 8140
_e2e_env=()
presets_from
real_forward 127.0.0.2 8140 443 "$E2E_WORK/forward.log"
forwarder=$REAL_FORWARD_PID
node7=node7.example.test
in_root state-port /run/e2e/bin/run-installer --puppet-server "https://$other_server:8140" --certname "$node7"
kill "$forwarder" 2>/dev/null || true
out=$(e2e_strip_ansi <"$E2E_OUT/stdout")
e2e_eq "port: exit status" 0 "$E2E_STATUS"
e2e_contains "port: success screen" "$out" "🎉 Success!"
conf=$(cat "$E2E_TREE/etc/puppetlabs/puppet/puppet.conf")
e2e_contains "port: the server's host" "$conf" "server = $other_server"$'\n'
e2e_contains "port: the port given" "$conf" "masterport = 8140"
e2e_check "port: the probe and the agent came through port 8140" \
  test "$(wc -l <"$E2E_WORK/forward.log")" -ge 3

# ---- 7. a certname the agent would refuse
e2e_env TOKEN=real-agent-token
in_root state-refused /run/e2e/bin/run-installer --certname Node9.acme.test
screen=$(e2e_screen)
e2e_eq "refused: exit status" 1 "$E2E_STATUS"
e2e_contains "refused: why" "$screen" \
  "the certname Node9.acme.test must be lower case: the agent accepts only lower-case certificate names"
e2e_not_contains "refused: no question" "$screen" "Please confirm"
e2e_eq "refused: nothing sent" "0 0 0 0" \
  "$(e2e_count verify) $(e2e_count grpc) $(e2e_count repository) $(e2e_count failure)"
e2e_eq "refused: nothing installed" "" "$(dpkg_status state-refused openvox-agent)"

# ---- 8. a role at enrolment and a pinned CA
real_ca=$(ca_sha256 "$REAL_SERVER_CA")
right=$REAL_SERVER_CHALLENGE_PASSWORD
_e2e_env=()
e2e_env TOKEN=real-agent-token FENWARDE_CHALLENGE_PASSWORD="$right"
presets_from
: >"$REAL_SERVER_ACCESS_LOG"
role1=role1.example.test
t=$SECONDS
# The fingerprint as a person may paste it: lower case, no colons.
in_root state-role /run/e2e/bin/run-installer --certname "$role1" --extension pp_role=web \
  --extension pp_datacenter=ams1 --ca-fingerprint "$(tr -d : <<<"$real_ca" | tr A-F a-f)"
echo "timing: managed install with a role, a challenge password and a pinned CA in $((SECONDS - t)) s"
screen=$(e2e_screen)
e2e_eq "role: exit status" 0 "$E2E_STATUS"
e2e_contains "role: success screen" "$screen" "🎉 Success!"
e2e_contains "role: the policy signed the request with the right password" " $(signed) " " $role1.pem "
cert=$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$role1.pem
e2e_eq "role: the certificate carries pp_role" "..web" "$(extension_value "$cert" 1.3.6.1.4.1.34380.1.1.13)"
e2e_eq "role: and pp_datacenter" "..ams1" "$(extension_value "$cert" 1.3.6.1.4.1.34380.1.1.19)"
e2e_contains "role: csr_attributes.yaml, root's and its group's only" "$(cat "$E2E_OUT/tree.txt")" \
  "/etc/puppetlabs/puppet/csr_attributes.yaml -rw-r----- "
attributes=$(cat "$E2E_TREE/etc/puppetlabs/puppet/csr_attributes.yaml")
e2e_contains "role: the extension requests stay in csr_attributes.yaml" "$attributes" "pp_role"
e2e_not_contains "role: the challenge password taken out of it once the certificate is there" "$attributes" "$right"
e2e_check "role: the probe verified the server's certificate against the pinned CA" grep -q \
  "\"msg\":\"the Puppet server's certificate is verified against the pinned CA\",\"ca_sha256\":\"$real_ca\"" \
  "$E2E_WORK/state-role/up/var/log/fenwarde-install.log"
e2e_eq "role: the agent's CA is the pinned one" "$real_ca" \
  "$(ca_sha256 "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/ca.pem")"
e2e_eq "role: the CA fetched once, by the installer (the agent took the pinned one)" 1 \
  "$(grep -c '"GET /puppet-ca/v1/certificate/ca HTTP/1.1" 200' "$REAL_SERVER_ACCESS_LOG")"
no_secret "role: the challenge password in no output" "$right" state-role
keep_trees "$E2E_WORK/role-enrolled"

# A wrong password: the policy does not sign.
wrong="Wrong $right"
_e2e_env=()
e2e_env TOKEN=real-agent-token FENWARDE_CHALLENGE_PASSWORD="$wrong"
presets_from
role2=role2.example.test
t=$SECONDS
in_root state-role2 /run/e2e/bin/run-installer --certname "$role2" --extension pp_role=db
echo "timing: managed install with a wrong challenge password in $((SECONDS - t)) s"
screen=$(e2e_screen)
e2e_eq "wrong password: exit status" 1 "$E2E_STATUS"
e2e_contains "wrong password: the unsigned request named" "$screen" \
  "the Puppet server has not signed the certificate request of $role2 (SHA-256 $(request_fingerprint "$role2"))"
e2e_check "wrong password: the server holds the request" test -f "$srv/puppet/ssl/ca/requests/$role2.pem"
e2e_not_contains "wrong password: not signed" " $(signed) " " $role2.pem "
no_secret "wrong password: the password in no output" "$wrong" state-role2

# A fingerprint that is not the server's CA's: refused before anything is
# installed.
_e2e_env=()
e2e_env TOKEN=real-agent-token
pinned=$(printf '%064d' 0 | sed 's/../&:/g; s/:$//')
in_root state-pin /run/e2e/bin/run-installer --certname pin1.example.test --ca-fingerprint "$pinned"
screen=$(e2e_screen)
e2e_eq "wrong CA: exit status" 1 "$E2E_STATUS"
e2e_contains "wrong CA: refused in the compatibility step" "$screen" "❌ Checking Compatibility"
e2e_contains "wrong CA: why" "$screen" "the Puppet server's CA (SHA-256 $real_ca) is not the pinned one ($pinned)"
e2e_eq "wrong CA: nothing installed" "0 " "$(e2e_count repository) $(dpkg_status state-pin openvox-agent)"
e2e_missing "wrong CA: no configuration" /etc/puppetlabs/puppet/puppet.conf
e2e_eq "wrong CA: the failure reported to the API" 1 "$(e2e_count failure)"

# ---- 9. the server given a fresh CA; the host of 8 re-enrols
real_server_fresh_ca
echo "timing: puppetserver restarted with a fresh CA in $REAL_SERVER_SECONDS s"
new_ca=$(ca_sha256 "$REAL_SERVER_CA")
# The API peer trusts the agent certificates of both CAs.
cat "$REAL_SERVER_CA" >>"$E2E_WORK/pki/agent-ca.pem"
_e2e_env=()
e2e_env TOKEN=real-agent-token FENWARDE_CHALLENGE_PASSWORD="$right"
presets_from "$E2E_WORK/role-enrolled"
t=$SECONDS
in_root state-role /run/e2e/bin/run-installer --certname "$role1"
echo "timing: managed run stopped over the old SSL directory in $((SECONDS - t)) s"
screen=$(e2e_screen)
e2e_eq "fresh CA: exit status" 1 "$E2E_STATUS"
e2e_contains "fresh CA: stopped in the compatibility step" "$screen" "❌ Checking Compatibility"
explanation="the agent's SSL directory /etc/puppetlabs/puppet/ssl cannot work with the Puppet server $server: its CA (SHA-256 $real_ca) is not the CA of $server (SHA-256 $new_ca). Nothing was installed and the directory is unchanged. To enrol this host afresh with $server, run fenwarde-install again with --reenrol (the directory is moved aside, not deleted)"
e2e_contains "fresh CA: what was found and what to do" "$screen" "$explanation"
e2e_contains "fresh CA: the same at the log server" "$(e2e_log_lines)" "$explanation"
e2e_check "fresh CA: nothing changed" diff -r "$E2E_WORK/role-enrolled/etc/puppetlabs" "$E2E_TREE/etc/puppetlabs"
e2e_eq "fresh CA: nothing installed" 0 "$(e2e_count repository)"

t=$SECONDS
in_root state-role /run/e2e/bin/run-installer --certname "$role1" --reenrol --ca-fingerprint "$new_ca" \
  --extension pp_role=web
echo "timing: managed re-enrolment in $((SECONDS - t)) s"
screen=$(e2e_screen)
e2e_eq "reenrol: exit status" 0 "$E2E_STATUS"
e2e_contains "reenrol: success screen" "$screen" "🎉 Success!"
moved=$(cd "$E2E_TREE/etc/puppetlabs/puppet" && ls -d ssl.replaced-* 2>/dev/null | paste -sd' ')
e2e_check "reenrol: the old directory moved aside under its time" grep -qE '^ssl\.replaced-[0-9]{8}T[0-9]{6}$' <<<"$moved"
e2e_contains "reenrol: the old directory root's only" "$(cat "$E2E_OUT/tree.txt")" \
  "/etc/puppetlabs/puppet/$moved/ drwx------"
e2e_check "reenrol: the old certificate kept in it" cmp "$E2E_WORK/role-enrolled/etc/puppetlabs/puppet/ssl/certs/$role1.pem" \
  "$E2E_TREE/etc/puppetlabs/puppet/$moved/certs/$role1.pem"
e2e_check "reenrol: a new certificate from the fresh CA" \
  bash -c 'openssl verify -CAfile "$1" "$2" >/dev/null' _ "$REAL_SERVER_CA" "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$role1.pem"
e2e_eq "reenrol: it carries pp_role" "..web" \
  "$(extension_value "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$role1.pem" 1.3.6.1.4.1.34380.1.1.13)"
e2e_contains "reenrol: where the old directory is" "$screen" "the old SSL directory is kept in /etc/puppetlabs/puppet/$moved"
e2e_contains "reenrol: what to run on the old server" "$screen" \
  "on the Puppet server $server, revoke the old certificate: puppetserver ca clean --certname $role1"
e2e_eq "reenrol: report sent with the new certificate" "204 $role1" \
  "$(e2e_records report | jq -r '"\(.status) \(.client_cert_cn)"')"
no_secret "reenrol: the challenge password in no output" "$right" state-role
}

# Which families run: REAL_FAMILIES="core migrate ..." (default: all), in
# this order: core, then the files of real/family/ by name. Each file
# defines real_family_NAME (NAME: the file's name without its leading
# number and ".sh") and relies on nothing another family did: it starts
# with the installer's environment and standard input emptied, no presets,
# and the server as it stands ($REAL_SERVER_CA: core gives it a fresh CA).
# A file whose name starts with 9 runs last and may stop the server.
real_selected() { [[ -z ${REAL_FAMILIES:-} || " $REAL_FAMILIES " == *" $1 "* ]]; }
families=(core)
for f in "$here"/../real/family/*.sh; do
  [[ -e $f ]] || continue
  source "$f"
  name=$(basename "$f" .sh)
  families+=("${name#*-}")
done
for family in "${families[@]}"; do
  real_selected "$family" || continue
  t_family=$SECONDS
  _e2e_env=()
  _e2e_has_stdin=0
  rm -f "$E2E_WORK/config/stdin"
  presets_from
  "real_family_$family"
  echo "timing: family $family in $((SECONDS - t_family)) s"
done

e2e_end
