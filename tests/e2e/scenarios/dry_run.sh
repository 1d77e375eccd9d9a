#!/usr/bin/env bash
# --dry-run: the checks that only read, then the plan printed, and nothing
# changed. On a fresh host (managed) and on one the installer has enrolled
# (opensource, then planned against another server): the printed plan
# against the golden files in ../golden/dry_run, a hash of the sandbox's
# trees before and after (equal), the peers' records (the probe and nothing
# else), no fake tool called, one install-log record. Then a check that
# fails, a package lock held (shown, not waited for), a masterless plan, a
# disabled agent, a refusal, and certificate request attributes with a
# challenge password (never shown).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin dry_run
e2e_os_release ubuntu-jammy
token='tok-Dry4un'
node=node1.example.test
golden=$E2E_DIR/golden/dry_run
log=/var/log/fenwarde-install.log

# snapshot.sh NAME: inside the sandbox, everything the installer could
# change (the agent's and the marker's trees, /tmp, the sandbox's /var
# trees, /run with the copy-on-write layers of /etc and /opt; the work
# directory and the install log left out): each entry's path, kind, mode,
# owner, size, time and link, each file's SHA-256; out/NAME.txt holds the
# listing, out/NAME its hash. A directory's time changes with any entry
# made or removed in it, so a temporary file that came and went shows too.
cat >"$E2E_WORK/snapshot.sh" <<'SH'
set -euo pipefail
roots=(/etc/puppetlabs /etc/kestova /etc/ssl/certs /opt/puppetlabs /tmp /var/log /var/lib/dpkg /var/lib/rpm /run)
skip=(\( -path /run/e2e -o -path /var/log/fenwarde-install.log \) -prune -o)
{
  # (The install log is checked on its own: see unchanged.)
  find "${roots[@]}" "${skip[@]}" -printf '%p %y %m %u %s %T@ %l\n' | grep -v '^/var/log d ' | LC_ALL=C sort
  find "${roots[@]}" "${skip[@]}" -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum
} >"out/$1.txt"
sha256sum <"out/$1.txt" | cut -d' ' -f1 >"out/$1"
SH

# normal FILE: the plan with the build's hosts and today's date as
# placeholders.
normal() {
  sed -e "s|$E2E_API_URL|@API_URL@|g" -e "s|$E2E_REPOSITORY_URL|@REPOSITORY_URL@|g" \
    -e "s|$E2E_DEFAULT_PUPPET_SERVER|@DEFAULT_PUPPET_SERVER@|g" -e "s|$E2E_API_HOST|@API_HOST@|g" \
    -e "s|install_date: $(date +%Y%m%d)|install_date: @DATE@|" -e 's|ssl\.replaced-[0-9T]*|ssl.replaced-@TIME@|' "$1"
}

# unchanged NAME [RECORDS]: the hashes before and after the dry run are
# equal, the peers heard RECORDS (default: the probe) and nothing else, no
# fake tool ran, and the install log grew by one "dry run" record, or, when
# there was none, none was made.
unchanged() {
  local name=$1 records=${2-status GET /status/v1/services}
  e2e_eq "$name: the sandbox's trees unchanged" "$(cat "$E2E_OUT/before")" "$(cat "$E2E_OUT/after")"
  if [[ $(cat "$E2E_OUT/before") != "$(cat "$E2E_OUT/after")" ]]; then
    diff "$E2E_OUT/before.txt" "$E2E_OUT/after.txt" | head -20 || true
  fi
  e2e_eq "$name: the peers heard only the probe" "$records" \
    "$(tail -n +"$(($(cat "$E2E_OUT/records.before") + 1))" "$E2E_OUT/records.jsonl" | jq -r '"\(.kind) \(.method) \(.path)"')"
  local calls=0
  if [[ -f $E2E_OUT/calls.log ]]; then calls=$(wc -l <"$E2E_OUT/calls.log"); fi
  e2e_eq "$name: no fake tool ran" "$(cat "$E2E_OUT/calls.before")" "$calls"
  if [[ $(cat "$E2E_OUT/log.before") == none ]]; then
    e2e_missing "$name: no install log made" "$log"
    e2e_contains "$name: the plan says so" "$(cat "$E2E_OUT/plan.txt")" \
      " It changes nothing: the install log $log does not exist, and a dry run does not make it."
  else
    e2e_eq "$name: one install-log record" "dry run 0" \
      "$(tail -n +"$(($(cat "$E2E_OUT/log.before") + 1))" "$E2E_TREE$log" | jq -r '"\(.msg) \(.exit_status)"')"
  fi
}

# dry ARG...: the dry run in the sandbox, between two snapshots; its output
# in out/plan.txt and out/plan.err, its status in out/plan.status, its
# result in out/result.json. $prepare, when set, runs first (an install).
prepare=""
dry() {
  e2e_run_command bash -c "${prepare:-true}"'
    bash snapshot.sh before
    wc -l <out/records.jsonl >out/records.before
    count() { if [[ -f $1 ]]; then wc -l <"$1"; else echo 0; fi; }
    count out/calls.log >out/calls.before
    if [[ -f '"$log"' ]]; then count '"$log"' >out/log.before; else echo none >out/log.before; fi
    bin/run-installer --dry-run --result-file /run/e2e/out/result.json "$@" >out/plan.txt 2>out/plan.err
    echo $? >out/plan.status
    bash snapshot.sh after' dry "$@"
}

# 1. A fresh host, managed.
e2e_env "TOKEN=$token"
dry --certname "$node"
e2e_eq "fresh: exit status" 0 "$(cat "$E2E_OUT/plan.status")"
e2e_eq "fresh: the plan" "$(cat "$golden/fresh-managed.out")" "$(normal "$E2E_OUT/plan.txt")"
e2e_eq "fresh: nothing on standard error" "" "$(cat "$E2E_OUT/plan.err")"
unchanged "fresh"
e2e_eq "fresh: nothing sent to the log server or the API" "" "$(e2e_records | jq -r 'select(.kind != "status") | .kind')"
e2e_result_valid "fresh: the result's schema"
e2e_eq "fresh: the result" '["planned",true,"managed",null,false]' \
  "$(e2e_result '[.outcome, .dry_run, .mode, .agent.sha256, .agent.installed]')"
e2e_not_contains "fresh: the token nowhere" "$(cat "$E2E_OUT/plan.txt" "$E2E_OUT/plan.err" "$E2E_OUT/result.json" "$E2E_TREE$log")" "Dry4un"
_e2e_env=()

# 2. A host this installer has enrolled (opensource, puppet.e2e.test), then
# planned against another server: refused as the install would be, then
# with --reenrol: the SSL directory moved aside, puppet.conf's change shown
# as a diff.
e2e_puppet_host puppet.e2e.test
e2e_puppet_host puppet2.e2e.test
# Without --reenrol the dry run stops where the install would: the agent's
# certificate was issued for the other server.
prepare="bin/run-installer --yes --certname $node --puppet-server puppet.e2e.test >out/install.txt 2>&1"
dry --certname "$node" --puppet-server puppet2.e2e.test
e2e_eq "enrolled, other server: exit status" 1 "$(cat "$E2E_OUT/plan.status")"
e2e_contains "enrolled, other server: why" "$(cat "$E2E_OUT/plan.txt")" \
  "  ❌ Checking Compatibility: the agent's SSL directory /etc/puppetlabs/puppet/ssl cannot work with the Puppet server puppet2.e2e.test: the certificate of $node was issued for the Puppet server puppet.e2e.test"
e2e_eq "enrolled, other server: nothing changed" "$(cat "$E2E_OUT/before")" "$(cat "$E2E_OUT/after")"
e2e_eq "enrolled, other server: the result" '["failed",true]' "$(e2e_result '[.outcome, .dry_run]')"
dry --certname "$node" --puppet-server puppet2.e2e.test --reenrol
prepare=""
e2e_check "enrolled: the install before it succeeded" grep -qF "Success!" "$E2E_OUT/install.txt"
e2e_eq "enrolled: exit status" 0 "$(cat "$E2E_OUT/plan.status")"
fingerprint=$(e2e_fingerprint "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$node.pem")
e2e_eq "enrolled: the plan" "$(sed "s/@FINGERPRINT@/$fingerprint/" "$golden/enrolled-opensource.out")" \
  "$(normal "$E2E_OUT/plan.txt")"
# (The agent has a CA: its server's is fetched to compare, a read too.)
unchanged "enrolled" $'status GET /status/v1/services\npuppet-ca GET /puppet-ca/v1/certificate/ca'
e2e_result_valid "enrolled: the result's schema"
e2e_eq "enrolled: the result" '["planned","opensource","puppet2.e2e.test",true]' \
  "$(e2e_result '[.outcome, .mode, .server, .agent.installed]')"

# 3. A check that fails: the reason, status 1, no plan.
e2e_env "TOKEN=$token"
e2e_peers --status status=503
dry --certname "$node"
e2e_eq "server 503: exit status" 1 "$(cat "$E2E_OUT/plan.status")"
e2e_contains "server 503: the failed check" "$(cat "$E2E_OUT/plan.txt")" "  ❌ Checking Compatibility: puppet server not reachable: 503"
e2e_not_contains "server 503: no plan" "$(cat "$E2E_OUT/plan.txt")" "The plan"
e2e_contains "server 503: the error record" "$(cat "$E2E_OUT/plan.err")" 'level=ERROR msg="puppet server not reachable: 503"'
e2e_result_valid "server 503: the result's schema"
e2e_eq "server 503: the result" '["failed",true,"Checking Compatibility=failed","puppet server not reachable: 503"]' \
  "$(e2e_result '[.outcome, .dry_run, (.steps[1] | "\(.name)=\(.result)"), .error]')"
e2e_eq "server 503: nothing changed" "$(cat "$E2E_OUT/before")" "$(cat "$E2E_OUT/after")"
_e2e_peers_args=()

# 4. The package lock held: shown with the commands it would hold up, not
# waited for.
e2e_run_command bash -c 'bin/fenwarde-e2e-lockholder /var/lib/dpkg/lock-frontend 0 >out/lock.txt &
  until [[ -s out/lock.txt ]]; do sleep 0.05; done
  exec bin/run-installer --dry-run --certname '"$node"
e2e_eq "lock held: exit status" 0 "$E2E_STATUS"
plan=$(cat "$E2E_OUT/stdout")
e2e_check "lock held: the check names the holder" grep -qE '^  ✔ package lock of apt: /var/lib/dpkg/lock-frontend held by unattended-upgr \(pid [0-9]+\): the install would wait for it$' <<<"$plan"
e2e_eq "lock held: each apt command would wait" 3 \
  "$(grep -cE '^      waits first: the package lock /var/lib/dpkg/lock-frontend is held by unattended-upgr \(pid [0-9]+\) now \(at most 10 min\)$' <<<"$plan")"
_e2e_env=()

# 5. Masterless on SLES, the agent missing: installed, stopped, configured.
e2e_os_release sles-15
dry --masterless --certname node2.example.test
e2e_eq "masterless: exit status" 0 "$(cat "$E2E_OUT/plan.status")"
plan=$(cat "$E2E_OUT/plan.txt")
e2e_eq "masterless: the commands in order" "$ zypper install -y iptables
$ rpm -ivh /tmp/openvox-agent-8.28.1-1.sles15.x86_64.rpm
$ /opt/puppetlabs/bin/puppet resource service puppet ensure=stopped enable=false
$ mkdir -p /etc/puppetlabs/facter/facts.d" "$(sed -n 's/^ *\(\$ \)/\1/p' <<<"$plan")"
e2e_contains "masterless: the server-less configuration" "$plan" "    write /etc/puppetlabs/puppet/puppet.conf: a new file, mode 0644
      [main]
      certname = node2.example.test
      report = true"
e2e_contains "masterless: the marker" "$plan" "  write /etc/kestova/opensource-mode: a new file, mode 0644
    This node was set up without an Kestova token."
e2e_contains "masterless: the service" "$plan" "Services it would stop: puppet"
e2e_contains "masterless: the package tools' locks" "$plan" "  ✔ package locks: none held now (zypper, rpm)"
unchanged "masterless" ""
e2e_eq "masterless: the result" '["planned","masterless","openvox-agent-8.28.1-1.sles15.x86_64.rpm"]' \
  "$(e2e_result '[.outcome, .mode, .agent.package]')"
e2e_os_release ubuntu-jammy

# 6. The agent disabled: the plan stops where the install would.
e2e_env "TOKEN=$token"
e2e_preset /opt/puppetlabs/puppet/cache/state/agent_disabled.lock ''
dry --certname "$node"
e2e_eq "disabled: exit status" 0 "$(cat "$E2E_OUT/plan.status")"
plan=$(cat "$E2E_OUT/plan.txt")
e2e_contains "disabled: said so" "$plan" "  the agent is disabled: the install stops here, without an error, and installs nothing
  \$ echo Exiting, openvox-agent is already installed and set to disabled"
e2e_not_contains "disabled: nothing installed" "$plan" "Installing Openvox"
e2e_eq "disabled: the result" '"disabled"' "$(e2e_result .outcome)"
rm -rf "$E2E_WORK/config/preset/opt"
_e2e_env=()

# 7. The refusals at start hold for a dry run too.
dry --certname "$node"
e2e_eq "refused: exit status" 1 "$(cat "$E2E_OUT/plan.status")"
e2e_contains "refused: the refusal" "$(cat "$E2E_OUT/plan.txt")" "Uh ho. Without a TOKEN"
e2e_eq "refused: the result" '["refused",true]' "$(e2e_result '[.outcome, .dry_run]')"
e2e_eq "refused: nothing asked of anyone" 0 "$(e2e_records | wc -l | tr -d ' ')"
# 8. Certificate request attributes with a challenge password: the file in
# the plan, the password in no output, result or record.
e2e_env "TOKEN=$token" "FENWARDE_CHALLENGE_PASSWORD=pw-S3cr3t"
dry --certname "$node" --extension pp_role=web
e2e_eq "attributes: exit status" 0 "$(cat "$E2E_OUT/plan.status")"
e2e_contains "attributes: the file, the password a placeholder" "$(cat "$E2E_OUT/plan.txt")" \
  "    write /etc/puppetlabs/puppet/csr_attributes.yaml: a new file, mode 0640"
e2e_contains "attributes: the role" "$(cat "$E2E_OUT/plan.txt")" '"pp_role": "web"'
e2e_contains "attributes: the placeholder" "$(cat "$E2E_OUT/plan.txt")" "(the challenge password, not shown)"
e2e_not_contains "attributes: the password nowhere" \
  "$(cat "$E2E_OUT/plan.txt" "$E2E_OUT/plan.err" "$E2E_OUT/result.json" "$E2E_TREE$log")" "S3cr3t"
unchanged "attributes"
_e2e_env=()
e2e_end
