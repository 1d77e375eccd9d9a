#!/usr/bin/env bash
# Fleet enrolment: the example playbook of contrib/ansible, run by Debian's
# ansible-playbook with forks 3 against sandboxed hosts at once, each a root
# of its own (its own mounts, /etc/os-release, host name, fake package tools
# and agent), all against one set of peers. Ansible reaches each host with
# the nsenter connection of the community.docker collection (Debian's
# ansible package): every module and file transfer runs in that host's
# namespaces, modules pipelined (tests/e2e/fleet/nsenter_pipelined.py).
#   1. --check on three fresh hosts (Ubuntu jammy, Rocky 9, SLES 15): each
#      reports what would run; nothing runs
#   2. the three at once: enrolled, each with its own certname, reported
#      from the result file each installer wrote; the fleet summary
#   3. one fresh host alone (for the fleet figures)
#   4. the three again: ok, nothing run; in check mode, a host whose last
#      install was cut short and one set up in opensource mode would be
#      enrolled again
#   5. a host whose agent run fails and one whose certificate request the
#      server has not signed: failed and awaiting signature, with the errors
#      of their result files in the summary, their install logs kept on the
#      controller (0600); the second's request with an extension and a
#      challenge password, its server's CA pinned by a copy
#   6. a package that does not match SHA256SUMS: refused, nothing run
#   7. a host enrolled by an earlier release (its installer, emulated, knows
#      no pinned version), whose OpenVox agent 8.10.0 is older than the
#      release pins, and a current host whose installer is an earlier
#      release's: in check mode each would be asked; then the same playbook
#      upgrades the first in place (its certificate kept; counted as
#      upgraded) and leaves the second alone (the release's installer,
#      asked, finds its agent current); a second play changes nothing
#   8. rollout.yml in batches: a failing host in the first batch stops the
#      play before the next batch
#   9. the cloud-init example on a fresh host whose FQDN does not resolve:
#      enrolled at "first boot" with its host name, its result kept; a
#      package changed on the download server: refused
# The token is kept in Ansible Vault and appears in no Ansible output, log
# or command line.
#
# FLEET_RELEASE_DIR: a release directory (packages and SHA256SUMS) to
# install; by default a package of the build's own binary, laid out as a
# release package is. Lines "timing: ..." and "load: ..." give the figures;
# each host's Python records the processor time of every module run and
# what it started (the installer included), so that the controller's own
# share is known.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)

source "$here/../lib.sh"
source "$here/screen.sh"

if [[ -z ${E2E_FLEET_INNER:-} ]]; then
  e2e_skip_unless_sandbox fleet
  for tool in ansible-playbook ansible-vault nsenter; do
    command -v "$tool" >/dev/null || { echo "e2e fleet: no $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
  # The family's own network (the peers listen on its 127.0.0.1:443, the
  # hosts share it) and mount namespace.
  E2E_FLEET_INNER=1 exec unshare --net --mount --propagation private --fork --kill-child bash "$0" "$@"
fi
ip link set lo up

e2e_begin fleet
W=$E2E_WORK
token="fleet-T0ken-$RANDOM$RANDOM"
# The unsigned host's certificate request carries a challenge password (a
# secret like the token), an extension, and its Puppet server's CA pinned by
# a copy of it.
challenge="fleet Ch4llenge-$RANDOM$RANDOM"
server=$E2E_DEFAULT_PUPPET_SERVER
declare -A host_pid=()
# Everything started in the background (the peers, the hosts' sandboxes, the
# download server) ends with the test. SIGKILL: unshare --fork ignores
# SIGTERM, and its death takes the sandbox's init along (--kill-child).
stop_all() {
  local p
  for p in $(jobs -p); do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT

# ---- the release
release=${FLEET_RELEASE_DIR:-}
if [[ -z $release ]]; then
  release=$W/release
  version=$("$E2E_INSTALLER" --version | sed -n 's/.* version v\{0,1\}//p')
  pkg=fenwarde-install-$version-linux-x86_64
  install -D -m 0755 "$E2E_INSTALLER" "$release/$pkg/bin/fenwarde-install"
  (cd "$release" && tar -czf "$pkg.tar.gz" "$pkg" && rm -r "$pkg" && sha256sum "$pkg.tar.gz" >SHA256SUMS)
fi
release=$(realpath "$release")
x86_pkg=$(sed -n 's/^[0-9a-f]\{64\}  \(fenwarde-install-.*-linux-x86_64\.tar\.gz\)$/\1/p' "$release/SHA256SUMS")
[[ -n $x86_pkg ]] || { echo "e2e fleet: no x86_64 package in $release/SHA256SUMS" >&2; exit 2; }
echo "release: $release ($(cd "$release" && ls -- *.tar.gz | paste -sd ' '))"

# ---- the peers, in the family's network
mapfile -t operator_hosts < <("$E2E_PEERS" --print-hosts)
pki_cert "$W/pki" server "$E2E_API_HOST" "$W/pki" ca serverAuth "${operator_hosts[@]}"
"$W/bin/fenwarde-e2e-peers" --cert "$W/pki/server.pem" --key "$W/pki/server.key" --agent-ca "$W/pki/agent-ca.pem" \
  --status puppet-ca=200 --body-file puppet-ca="$W/pki/ca.pem" --content-type puppet-ca=text/plain \
  --record "$E2E_OUT/records.jsonl" --ready "$E2E_OUT/peers.ready" >"$E2E_OUT/peers.log" 2>&1 &
for ((i = 0; i < 400; i++)); do [[ ! -f $E2E_OUT/peers.ready ]] || break; sleep 0.05; done
[[ -f $E2E_OUT/peers.ready ]] || { cat "$E2E_OUT/peers.log" >&2; exit 1; }

# ---- the hosts
# start_host NAME OS-RELEASE [FAKE RULE]: a sandbox that stays up, whose
# init process Ansible enters. Its work directory is $W/hosts/NAME
# (/run/e2e inside: the fakes' calls in out/calls.log).
start_host() {
  local name=$1 os=$2 h=$W/hosts/$1 pid
  mkdir -p "$h"/{config,out,e2e}
  cp -r "$E2E_DIR"/{fakes,pki.sh} "$h/e2e/"
  cp -r "$W/pki" "$h/pki"
  printf '%s\n' "${@:3}" >"$h/config/fakes.rules"
  : >"$h/config/fakes.env"
  {
    echo "127.0.0.1 localhost"
    echo "127.0.1.1 $name ${name%%.*}"
    printf '127.0.0.1 %s\n' "${operator_hosts[@]}"
    echo "127.0.0.3 releases.fleet.e2e.test"
  } >"$h/config/hosts"
  # The Python that Ansible's modules run with on this host: the processor
  # time of each module run and what it started (the second line of the
  # shell's "times"; not in a pipe, whose subshell has no children) in a file
  # of its own.
  mkdir -p "$h/out/module-times"
  cat >"$h/python3-timed" <<'EOF'
#!/bin/bash
/usr/bin/python3 "$@"
status=$?
times >"/run/e2e/out/module-times/$$"
exit $status
EOF
  chmod 0755 "$h/python3-timed"
  cat >"$h/host.sh" <<'EOF'
trap 'exit 0' TERM
touch /run/e2e/out/ready
while :; do sleep 3600 & wait $!; done
EOF
  bash "$E2E_DIR/sandbox.sh" "$h" --os-release "$E2E_DIR/os-release/$os" --hosts "$h/config/hosts" \
    --ca "$W/pki/ca.pem" --fakes "$E2E_DIR/fakes" --hostname "$name" --share-net -- bash /run/e2e/host.sh \
    >"$h/sandbox.log" 2>&1 &
  pid=$!
  for ((i = 0; i < 400; i++)); do [[ ! -f $h/out/ready ]] || break; sleep 0.05; done
  [[ -f $h/out/ready ]] || { echo "e2e fleet: host $name did not start" >&2; cat "$h/sandbox.log" >&2; exit 1; }
  # sandbox.sh became unshare; its child is the sandbox's init.
  host_pid[$name]=$(pgrep -P "$pid")
}

fleet=(jammy.fleet.e2e.test rocky.fleet.e2e.test sles.fleet.e2e.test)
start_host jammy.fleet.e2e.test ubuntu-jammy
start_host rocky.fleet.e2e.test rocky-9
start_host sles.fleet.e2e.test sles-15
start_host solo.fleet.e2e.test ubuntu-jammy
start_host broken.fleet.e2e.test rocky-9 "puppet 4 agent *"
# Its agent asks for a certificate and gets none (its settings: see
# challenge above).
start_host unsigned.fleet.e2e.test sles-15 "puppet 1 agent *"
echo PUPPET_AGENT_CERT=no >"$W/hosts/unsigned.fleet.e2e.test/config/fakes.env"
start_host cloud.fleet.e2e.test ubuntu-jammy
# Enrolled by an earlier release with OpenVox agent 8.10.0 (step 7).
start_host old.fleet.e2e.test ubuntu-jammy
echo FAKE_PACKAGES=openvox-agent=8.10.0-1+ubuntu22.04 >"$W/hosts/old.fleet.e2e.test/config/fakes.env"

# in_host NAME CMD...: CMD in that host's namespaces.
in_host() {
  local n=$1
  shift
  nsenter --target "${host_pid[$n]}" --mount --uts --ipc --net --pid -- "$@"
}
calls() { cat "$W"/hosts/*/out/calls.log 2>/dev/null | wc -l; }
# The processor time of every module run on every host so far, in seconds.
host_cpu() {
  local f
  for f in "$W"/hosts/*/out/module-times/*; do [[ ! -f $f ]] || sed -n 2p "$f"; done | tr -d s | tr -s ' ' '\n' |
    awk -F'm' 'NF == 2 { t += $1 * 60 + $2 } END { printf "%.2f", t }'
}

# ---- the controller: inventory, vault, configuration
A=$W/ansible
mkdir -p "$A/inventory/group_vars/fenwarde" "$A/inventory/host_vars/unsigned.fleet.e2e.test" "$A/home" "$A/tmp"
{
  echo "[fleet]"
  for n in "${fleet[@]}"; do echo "$n ansible_nsenter_pid=${host_pid[$n]}"; done
  echo "[single]"
  echo "solo.fleet.e2e.test ansible_nsenter_pid=${host_pid[solo.fleet.e2e.test]}"
  echo "[broken]"
  echo "broken.fleet.e2e.test ansible_nsenter_pid=${host_pid[broken.fleet.e2e.test]}"
  echo "unsigned.fleet.e2e.test ansible_nsenter_pid=${host_pid[unsigned.fleet.e2e.test]}"
  echo "[upgrade]"
  echo "old.fleet.e2e.test ansible_nsenter_pid=${host_pid[old.fleet.e2e.test]}"
  echo "[fenwarde:children]"
  printf '%s\n' fleet single broken upgrade
  echo "[fenwarde:vars]"
  echo "ansible_connection=nsenter_pipelined"
  echo "ansible_python_interpreter=/run/e2e/python3-timed"
  echo "ansible_become=false"
} >"$A/inventory/hosts.ini"
cat >"$A/inventory/group_vars/fenwarde/main.yml" <<EOF
fenwarde_install_release_dir: $release
fenwarde_install_puppet_server: $server
fenwarde_install_environment: production
fenwarde_install_log_fetch_dir: $A/logs
EOF
# The token goes into the vault through standard input, as an admin would.
printf 'vault-pass-%s\n' "$RANDOM" >"$A/vault-pass"
printf '%s' "$token" | ansible-vault encrypt_string --vault-password-file "$A/vault-pass" \
  --stdin-name fenwarde_install_token >"$A/inventory/group_vars/fenwarde/vault.yml" 2>"$A/vault.err"
printf '%s' "$challenge" | ansible-vault encrypt_string --vault-password-file "$A/vault-pass" \
  --stdin-name fenwarde_install_challenge_password >"$A/inventory/host_vars/unsigned.fleet.e2e.test/vault.yml" \
  2>>"$A/vault.err"
cat >"$A/inventory/host_vars/unsigned.fleet.e2e.test/main.yml" <<EOF
fenwarde_install_extensions: {pp_role: web}
fenwarde_install_ca_file: $W/pki/ca.pem
EOF
cat >"$A/ansible.cfg" <<EOF
[defaults]
inventory = $A/inventory/hosts.ini
forks = 3
log_path = $A/ansible.log
local_tmp = $A/tmp
# The hosts' own /tmp (each a tmpfs of its sandbox), not root's home.
remote_tmp = /tmp/.ansible-tmp
retry_files_enabled = False
nocolor = True
callbacks_enabled = ansible.posix.profile_tasks
connection_plugins = $E2E_DIR/fleet

[connection]
pipelining = True
EOF
export ANSIBLE_CONFIG=$A/ansible.cfg ANSIBLE_HOME=$A/home

# play NAME ARG...: the example playbook; output in $A/NAME.out, its status
# in $play_status, its wall time in $play_s, the processor time of Ansible
# and everything it started (the installers included) in $play_cpu, the
# part of it that the module runs on the hosts took (the installers
# included) in $play_host_cpu.
play() {
  local name=$1 TIMEFORMAT='%R %U %S' t before
  shift
  play_status=0
  before=$(host_cpu)
  t=$( { time (cd "$A" && timeout -k 10 600 ansible-playbook -vvv --vault-password-file "$A/vault-pass" \
    "$repo/contrib/ansible/${playbook:-site.yml}" "$@" >"$A/$name.out" 2>&1) || echo "status $?" >"$A/$name.status"; } 2>&1)
  [[ ! -f $A/$name.status ]] || play_status=$(cut -d' ' -f2 "$A/$name.status")
  read -r play_s user sys <<<"$t"
  play_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
  play_host_cpu=$(awk -v a="$before" -v b="$(host_cpu)" 'BEGIN { printf "%.1f", b - a }')
  echo "timing: playbook $name: ${play_s} s wall, ${play_cpu} s processor, ${play_host_cpu} s of it in module runs on the hosts (status $play_status)"
}
# summary NAME: the fleet summary that the role printed in that play, a line
# each.
summary() {
  awk '/^TASK \[fenwarde_install : Summarise the fleet\]/ { on = 1; next }
    on && / => \{$/ { print "{"; body = 1; next }
    body { print; if ($0 == "}") exit }' "$A/$1.out" | jq -r '.msg[]'
}
# installs NAME...: when each host's last install started and ended, from
# its install log ("HOST START END", epoch milliseconds).
installs() {
  local n t
  for n in "$@"; do
    printf '%s' "$n"
    for t in $(in_host "$n" cat /var/log/fenwarde-install.log |
      jq -r 'select(.msg == "install started" or .msg == "install ended") | .time' | tail -n 2); do
      printf ' %s' "$(date -d "$t" +%s%3N)"
    done
    echo
  done
}
# recap NAME HOST: that host's line of the play recap ("ok=4 changed=1 ...").
recap() { sed -n "s/^$2 *: //p" "$A/$1.out" | tr -s ' ' | sed 's/ $//'; }
recap_field() { recap "$1" "$2" | tr ' ' '\n' | sed -n "s/^$3=//p"; }

# 1. --check: what would run, and nothing runs.
play check --check --limit fleet
e2e_eq "check: playbook status" 0 "$play_status"
for n in "${fleet[@]}"; do
  e2e_eq "check: $n would change" 1 "$(recap_field check "$n" changed)"
done
e2e_contains "check: the command line" "$(cat "$A/check.out")" \
  "would copy $x86_pkg to /opt/fenwarde-install and run /opt/fenwarde-install/${x86_pkg%.tar.gz}/bin/fenwarde-install --result-file /opt/fenwarde-install/result.json --yes --certname jammy.fleet.e2e.test --puppet-server $server --environment production with the install token on its standard input"
e2e_eq "check: the summary" "fenwarde-install on 3 hosts (check mode): 0 enrolled, 0 awaiting signature, 0 failed, 3 would be enrolled" \
  "$(summary check)"
e2e_eq "check: nothing sent" 0 "$(wc -l <"$E2E_OUT/records.jsonl")"
e2e_eq "check: nothing run" 0 "$(calls)"
e2e_check "check: nothing copied" in_host jammy.fleet.e2e.test test ! -e /opt/fenwarde-install

# 2. The three hosts at once.
play fleet --limit fleet
fleet_s=$play_s fleet_cpu=$play_cpu fleet_host_cpu=$play_host_cpu
e2e_eq "fleet: playbook status" 0 "$play_status"
for n in "${fleet[@]}"; do
  e2e_eq "fleet: $n failed" 0 "$(recap_field fleet "$n" failed)"
  e2e_check "fleet: $n changed" test "$(recap_field fleet "$n" changed)" -gt 0
  e2e_eq "fleet: $n puppet.conf" "[main]
server = $server
certname = $n
stringify_facts = false
masterport = 443

[agent]
report = true
pluginsync = true
noop = true" "$(in_host "$n" cat /etc/puppetlabs/puppet/puppet.conf)"
  e2e_check "fleet: $n install log: ended with 0" grep -q '"msg":"install ended".*"exit_status":0' \
    <(in_host "$n" cat /var/log/fenwarde-install.log)
  e2e_eq "fleet: $n result file" "600 enrolled 0 $n" \
    "$(in_host "$n" sh -c 'stat -c %a /opt/fenwarde-install/result.json; jq -r ".outcome, .exit_status, .certname" /opt/fenwarde-install/result.json' | paste -sd ' ')"
done
e2e_contains "fleet: reported from the result file" "$(cat "$A/fleet.out")" \
  "\"msg\": \"enrolled as rocky.fleet.e2e.test with $server:443, environment production, agent "
e2e_eq "fleet: the summary" "fenwarde-install on 3 hosts: 3 enrolled, 0 awaiting signature, 0 failed" "$(summary fleet)"
e2e_eq "fleet: no install log kept" "" "$(ls "$A/logs" 2>/dev/null)"
e2e_eq "fleet: three token checks, one a host" "$(printf '%s\n' "${fleet[@]}" | sort)" \
  "$(e2e_records verify | jq -r .certname | sort)"
e2e_eq "fleet: the token reached each check" "$token" "$(e2e_records verify | jq -r .params.token | sort -u)"
e2e_eq "fleet: three last-run reports, one a host" "$(printf '%s\n' "${fleet[@]}" | sort)" \
  "$(e2e_records report | jq -r .client_cert_cn | sort)"
e2e_eq "fleet: each report accepted" 204 "$(e2e_records report | jq -r .status | sort -u)"
e2e_eq "fleet: each host installed its own package" "apt yum rpm" \
  "$(for n in "${fleet[@]}"; do cut -d' ' -f1 "$W/hosts/$n/out/agent-installed"; done | paste -sd ' ')"
peak_fleet=$(jq -s 'map(.open_connections) | max' "$E2E_OUT/records.jsonl")
records_fleet=$(wc -l <"$E2E_OUT/records.jsonl")

# 3. One fresh host alone.
play single --limit single
single_s=$play_s single_cpu=$play_cpu single_host_cpu=$play_host_cpu
e2e_eq "single: playbook status" 0 "$play_status"
e2e_eq "single: one more token check" 4 "$(e2e_count verify)"
echo "timing: 3 hosts with forks 3: $fleet_s s ($fleet_cpu s processor); 1 host: $single_s s ($single_cpu s processor); wall ratio $(awk -v a="$fleet_s" -v b="$single_s" 'BEGIN { printf "%.2f", a / b }')"
awk -v f="$fleet_cpu" -v fh="$fleet_host_cpu" -v s="$single_cpu" -v sh="$single_host_cpu" 'BEGIN {
  printf "timing: processor time per host: %.2f s (3 hosts), %.2f s (1 host); the controller'"'"'s part: %.2f s, %.2f s\n",
    f / 3, s, (f - fh) / 3, s - sh }'
# The installers' own parts: each host's install, and whether the three ran
# at the same time (the latest start before the earliest end).
installs "${fleet[@]}" solo.fleet.e2e.test | awk '
  { d = ($3 - $2) / 1000; printf "timing: installer on %s: %.2f s\n", $1, d }
  $1 != "solo.fleet.e2e.test" { if ($2 > s) s = $2; if (e == 0 || $3 < e) e = $3 }
  END { printf "timing: the three installs %s\n", s < e ? sprintf("overlapped for %.2f s", (e - s) / 1000) : "did not overlap" }' 
echo "load: the peers saw at most $peak_fleet connections open at once and $records_fleet records in the fleet run"
jq -rs '[.[] | select(.kind == "verify" or .kind == "report" or .kind == "repository" or .kind == "status" or .kind == "grpc")] |
  group_by(.at_ms / 1000 | floor) | map(length) | max | "load: at most \(.) requests in one second"' "$E2E_OUT/records.jsonl"

# 4. The three again: enrolled, so ok and nothing run.
records_before=$(wc -l <"$E2E_OUT/records.jsonl")
calls_before=$(calls)
play again --limit fleet
e2e_eq "again: playbook status" 0 "$play_status"
for n in "${fleet[@]}"; do
  e2e_eq "again: $n changed" 0 "$(recap_field again "$n" changed)"
  e2e_eq "again: $n failed" 0 "$(recap_field again "$n" failed)"
done
e2e_contains "again: reported enrolled" "$(cat "$A/again.out")" "enrolled as rocky.fleet.e2e.test with $server: nothing to do"
e2e_eq "again: the summary" "fenwarde-install on 3 hosts: 3 enrolled (3 already), 0 awaiting signature, 0 failed" "$(summary again)"
e2e_eq "again: nothing sent" "$records_before" "$(wc -l <"$E2E_OUT/records.jsonl")"
e2e_eq "again: nothing run" "$calls_before" "$(calls)"
# ... but not a host whose last install was cut short (its log ends with an
# install that started and never ended), nor, with a token, one that was
# set up without one (the opensource marker): check mode says they would be
# enrolled again.
in_host jammy.fleet.e2e.test sh -c \
  'echo "{\"time\":\"t\",\"level\":\"INFO\",\"msg\":\"install started\"}" >>/var/log/fenwarde-install.log'
in_host solo.fleet.e2e.test sh -c 'mkdir -p /etc/kestova && echo marker >/etc/kestova/opensource-mode'
play recheck --check --limit jammy.fleet.e2e.test,solo.fleet.e2e.test
e2e_eq "recheck: playbook status" 0 "$play_status"
for n in jammy.fleet.e2e.test solo.fleet.e2e.test; do
  e2e_eq "recheck: $n would be enrolled again" 1 "$(recap_field recheck "$n" changed)"
  e2e_contains "recheck: $n: what would run" "$(cat "$A/recheck.out")" "--certname $n --puppet-server $server"
done
e2e_contains "recheck: why jammy" "$(cat "$A/recheck.out")" \
  "\"msg\": \"the last install did not end with status 0: would copy "
e2e_contains "recheck: why solo" "$(cat "$A/recheck.out")" \
  "\"msg\": \"set up without a token (opensource mode): would copy "
e2e_eq "recheck: the summary" \
  "fenwarde-install on 2 hosts (check mode): 0 enrolled, 0 awaiting signature, 0 failed, 2 would be enrolled" \
  "$(summary recheck)"
e2e_eq "recheck: nothing sent" "$records_before" "$(wc -l <"$E2E_OUT/records.jsonl")"
e2e_eq "recheck: nothing run" "$calls_before" "$(calls)"

# 5. A failing agent run, and an agent whose certificate request the server
# has not signed: failed and awaiting signature, each with the error of its
# result file, in the summary too; their install logs on the controller.
openssl req -new -newkey rsa:2048 -nodes -subj /CN=unsigned.fleet.e2e.test -keyout "$W/unsigned.key" \
  -out "$W/unsigned.csr" 2>/dev/null
in_host unsigned.fleet.e2e.test install -D -m 0644 /dev/stdin \
  /etc/puppetlabs/puppet/ssl/certificate_requests/unsigned.fleet.e2e.test.pem <"$W/unsigned.csr"
play broken --limit broken
e2e_eq "broken: playbook status" 2 "$play_status"
e2e_eq "broken: failed" "1 1" \
  "$(recap_field broken broken.fleet.e2e.test failed) $(recap_field broken unsigned.fleet.e2e.test failed)"
for n in broken unsigned; do
  # The result file that the installer wrote on that host (a copy kept in
  # its work directory), and its error.
  in_host "$n.fleet.e2e.test" cat /opt/fenwarde-install/result.json >"$W/hosts/$n.fleet.e2e.test/result.json"
  declare "error_$n=$(jq -r .error "$W/hosts/$n.fleet.e2e.test/result.json")"
done
for n in broken unsigned; do
  e2e_result_valid "$n: the result file as the installer's schema says" "$W/hosts/$n.fleet.e2e.test/result.json"
done
e2e_eq "broken: the agent's failure in the result file" "failed the openvox run failed with exit code 4" \
  "$(jq -r '.outcome + " " + .error' "$W/hosts/broken.fleet.e2e.test/result.json")"
e2e_contains "unsigned: awaiting signature in the result file" \
  "$(jq -r '.outcome + " " + .error' "$W/hosts/unsigned.fleet.e2e.test/result.json")" \
  "awaiting-signature the Puppet server has not signed the certificate request of unsigned.fleet.e2e.test (SHA-256 "
e2e_check "broken: reported from the result file" grep -qF \
  "\"msg\": \"fenwarde-install failed (exit status 1): $error_broken (install log: $A/logs/broken.fleet.e2e.test/fenwarde-install.log)\"" \
  "$A/broken.out"
e2e_eq "broken: the summary" "fenwarde-install on 2 hosts: 0 enrolled, 1 awaiting signature, 1 failed
failed: broken.fleet.e2e.test: fenwarde-install failed (exit status 1): $error_broken (install log: $A/logs/broken.fleet.e2e.test/fenwarde-install.log)
awaiting signature: unsigned.fleet.e2e.test: fenwarde-install awaiting signature (exit status 1): $error_unsigned (install log: $A/logs/unsigned.fleet.e2e.test/fenwarde-install.log)" \
  "$(summary broken)"
for n in broken unsigned; do
  e2e_check "$n: the install log kept" grep -q '"msg":"install ended".*"exit_status":1' \
    "$A/logs/$n.fleet.e2e.test/fenwarde-install.log"
  e2e_eq "$n: the install log kept its owner's alone" "600 700" \
    "$(stat -c %a "$A/logs/$n.fleet.e2e.test/fenwarde-install.log" "$A/logs/$n.fleet.e2e.test" | paste -sd ' ')"
done
e2e_eq "broken: the failures notified" "broken.fleet.e2e.test unsigned.fleet.e2e.test" \
  "$(e2e_records failure | jq -r .certname | sort -u | paste -sd ' ')"
# The unsigned host's settings reached its installer: the CA copied beside
# it and fetched from the server to compare; the extension and the challenge
# password in the request's attributes (kept while the request waits).
e2e_eq "unsigned: the pinned CA copied" "644" \
  "$(in_host unsigned.fleet.e2e.test sh -c 'cmp -s /opt/fenwarde-install/puppet-ca.pem /run/e2e/pki/ca.pem && stat -c %a /opt/fenwarde-install/puppet-ca.pem')"
e2e_eq "unsigned: the server's CA fetched once" 1 "$(e2e_count puppet-ca)"
attributes=$(in_host unsigned.fleet.e2e.test cat /etc/puppetlabs/puppet/csr_attributes.yaml)
e2e_contains "unsigned: the extension requested" "$attributes" $'extension_requests:\n  "pp_role": "web"'
e2e_contains "unsigned: the challenge password in the request" "$attributes" "$challenge"

# 6. A package that does not match SHA256SUMS: removed, nothing run.
mkdir -p "$W/tampered"
cp "$release"/SHA256SUMS "$release"/*.tar.gz "$W/tampered/"
printf 'x' >>"$W/tampered/$x86_pkg"
in_host broken.fleet.e2e.test rm -rf /opt/fenwarde-install
calls_before=$(calls)
records_before=$(wc -l <"$E2E_OUT/records.jsonl")
play tampered --limit broken.fleet.e2e.test -e "fenwarde_install_release_dir=$W/tampered"
e2e_eq "tampered: playbook status" 2 "$play_status"
e2e_check "tampered: refused" grep -qF "checksum mismatch for $x86_pkg: expected " "$A/tampered.out"
e2e_contains "tampered: in the summary" "$(summary tampered)" \
  "fenwarde-install on 1 host: 0 enrolled, 0 awaiting signature, 1 failed
failed: broken.fleet.e2e.test: checksum mismatch for $x86_pkg: expected "
e2e_check "tampered: the package removed" in_host broken.fleet.e2e.test test ! -e "/opt/fenwarde-install/$x86_pkg"
e2e_check "tampered: nothing unpacked" in_host broken.fleet.e2e.test test ! -e "/opt/fenwarde-install/${x86_pkg%.tar.gz}"
e2e_eq "tampered: nothing run" "$calls_before" "$(calls)"
e2e_eq "tampered: nothing sent" "$records_before" "$(wc -l <"$E2E_OUT/records.jsonl")"

# 7. A new release on enrolled hosts. The host old.fleet.e2e.test was
# enrolled by release 1.10.0 with OpenVox agent 8.10.0: its puppet.conf, its
# certificate, an install log ending with 0, and that release's installer
# in the role's directory, whose status (emulated: this build's, less what
# 1.10.0 did not know) names no pinned version. Its CA is the one the
# Puppet server hands out. The Rocky host holds the current agent, and an
# earlier release's installer only.
old=old.fleet.e2e.test cur=rocky.fleet.e2e.test
pki_cert "$W/old-pki" agent "$old" "$W/pki" agent-ca clientAuth "$old"
in_host "$old" sh -c 'mkdir -p /opt/puppetlabs/bin /opt/puppetlabs/puppet/bin /opt/puppetlabs/puppet/cache/state \
    /etc/puppetlabs/puppet/ssl/certs /etc/puppetlabs/puppet/ssl/private_keys &&
  install -m 0755 /run/e2e/e2e/fakes/puppet /opt/puppetlabs/puppet/bin/puppet &&
  ln -sfn ../puppet/bin/puppet /opt/puppetlabs/bin/puppet'
in_host "$old" install -D -m 0644 /dev/stdin "/etc/puppetlabs/puppet/ssl/certs/$old.pem" <"$W/old-pki/agent.pem"
in_host "$old" install -D -m 0640 /dev/stdin "/etc/puppetlabs/puppet/ssl/private_keys/$old.pem" <"$W/old-pki/agent.key"
in_host "$old" install -D -m 0644 /dev/stdin /etc/puppetlabs/puppet/ssl/certs/ca.pem <"$W/pki/ca.pem"
printf '[main]\nserver = %s\ncertname = %s\nstringify_facts = false\nmasterport = 443\n\n[agent]\nreport = true\npluginsync = true\nnoop = true\n' \
  "$server" "$old" | in_host "$old" install -D -m 0644 /dev/stdin /etc/puppetlabs/puppet/puppet.conf
printf '%s\n' '{"time":"2025-01-01T00:00:00Z","level":"INFO","msg":"install started","version":"v1.10.0"}' \
  '{"time":"2025-01-01T00:01:00Z","level":"INFO","msg":"install ended","exit_status":0}' |
  in_host "$old" install -D -m 0600 /dev/stdin /var/log/fenwarde-install.log
# earlier_release HOST: release 1.10.0's installer, as far as the role asks
# it (its status), in the role's directory of HOST.
earlier_release() {
  install -D -m 0755 "$E2E_INSTALLER" "$W/hosts/$1/bin/fenwarde-install-current"
  cat <<'EOF' | in_host "$1" install -D -m 0755 /dev/stdin /opt/fenwarde-install/fenwarde-install-1.10.0-linux-x86_64/bin/fenwarde-install
#!/bin/bash
[[ ${1:-} == status ]] || { echo "release 1.10.0 (emulated): status only" >&2; exit 2; }
/run/e2e/bin/fenwarde-install-current "$@" | jq -c 'del(.agent.pinned_version, .agent.upgrade_available) | .version = "v1.10.0"'
exit "${PIPESTATUS[0]}"
EOF
}
earlier_release "$old"
in_host "$cur" sh -c 'rm -rf /opt/fenwarde-install/fenwarde-install-*'
earlier_release "$cur"
old_cert=$(in_host "$old" sha256sum "/etc/puppetlabs/puppet/ssl/certs/$old.pem")
records_before=$(wc -l <"$E2E_OUT/records.jsonl")
calls_before=$(calls)
release_version=${x86_pkg#fenwarde-install-}
release_version=${release_version%-linux-x86_64.tar.gz}

# a. Check mode: each would be asked, nothing runs.
play upgrade-check --check --limit "$old,$cur"
e2e_eq "upgrade check: playbook status" 0 "$play_status"
e2e_eq "upgrade check: both would change" "1 1" \
  "$(recap_field upgrade-check "$old" changed) $(recap_field upgrade-check "$cur" changed)"
e2e_contains "upgrade check: what would happen" "$(cat "$A/upgrade-check.out")" \
  "\"msg\": \"enrolled as $old with $server (by the installer of release 1.10.0): would copy the release's installer and ask it whether the agent is older than it pins; if so, would copy $x86_pkg to /opt/fenwarde-install and run "
e2e_eq "upgrade check: the summary" \
  "fenwarde-install on 2 hosts (check mode): 2 enrolled (2 already), 0 awaiting signature, 0 failed, 2 whose release's installer would be asked for an upgrade" \
  "$(summary upgrade-check)"
e2e_eq "upgrade check: nothing run, nothing sent" "$calls_before $records_before" \
  "$(calls) $(wc -l <"$E2E_OUT/records.jsonl")"

# b. The same playbook: the older agent upgraded in place, the current one
# left alone.
cur_calls=$(wc -l <"$W/hosts/$cur/out/calls.log")
play upgrade --limit "$old,$cur"
e2e_eq "upgrade: playbook status" 0 "$play_status"
e2e_eq "upgrade: the old agent's host changed, the other not" "1 0 0 0" \
  "$(recap_field upgrade "$old" changed) $(recap_field upgrade "$old" failed) $(recap_field upgrade "$cur" changed) $(recap_field upgrade "$cur" failed)"
e2e_contains "upgrade: reported from the result file" "$(cat "$A/upgrade.out")" \
  "\"msg\": \"enrolled as $old with $server:443, environment production, agent openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb, upgraded from openvox-agent 8.10.0-1+ubuntu22.04"
e2e_contains "upgrade: the current host, asked" "$(cat "$A/upgrade.out")" \
  "\"msg\": \"the installer of release $release_version pins OpenVox agent 8.28.1, and the host runs 8.28.1-1: nothing to upgrade\""
e2e_eq "upgrade: the summary" \
  "fenwarde-install on 2 hosts: 2 enrolled (1 already, 1 upgraded), 0 awaiting signature, 0 failed" \
  "$(summary upgrade)"
e2e_contains "upgrade: upgraded in place, dpkg's question answered" "$(cat "$W/hosts/$old/out/calls.log")" \
  "apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold /tmp/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb"
e2e_eq "upgrade: one agent, the pinned one" "openvox-agent 8.28.1-1" \
  "$(in_host "$old" cat /var/lib/fenwarde-e2e-packages | grep '^openvox-agent ')"
e2e_eq "upgrade: the certificate byte for byte" "$old_cert" \
  "$(in_host "$old" sha256sum "/etc/puppetlabs/puppet/ssl/certs/$old.pem")"
e2e_eq "upgrade: the result file" "enrolled true 8.28.1-1 8.10.0-1+ubuntu22.04" \
  "$(in_host "$old" jq -r '[.outcome, .agent.upgraded, .agent.version, .agent.previous.version] | map(tostring) | join(" ")' /opt/fenwarde-install/result.json)"
e2e_eq "upgrade: its report, with its certificate" "$old" \
  "$(tail -n +"$((records_before + 1))" "$E2E_OUT/records.jsonl" | jq -r 'select(.kind == "report") | .client_cert_cn')"
e2e_eq "upgrade: nothing run on the current host" "$cur_calls" "$(wc -l <"$W/hosts/$cur/out/calls.log")"

# c. Again: nothing changes.
records_before=$(wc -l <"$E2E_OUT/records.jsonl")
calls_before=$(calls)
play upgrade-again --limit "$old,$cur"
e2e_eq "upgrade again: playbook status" 0 "$play_status"
e2e_eq "upgrade again: nothing changed" "0 0" \
  "$(recap_field upgrade-again "$old" changed) $(recap_field upgrade-again "$cur" changed)"
e2e_contains "upgrade again: enrolled" "$(cat "$A/upgrade-again.out")" "enrolled as $old with $server: nothing to do"
e2e_eq "upgrade again: the summary" "fenwarde-install on 2 hosts: 2 enrolled (2 already), 0 awaiting signature, 0 failed" \
  "$(summary upgrade-again)"
e2e_eq "upgrade again: nothing run, nothing sent" "$calls_before $records_before" \
  "$(calls) $(wc -l <"$E2E_OUT/records.jsonl")"

# 8. rollout.yml: batches, the failures of one stopping the next. The
# failing host comes first (the inventory's order), the upgraded one after.
playbook=rollout.yml play rollout --limit "broken.fleet.e2e.test,$old"
e2e_eq "rollout: playbook status" 2 "$play_status"
e2e_eq "rollout: the failing host failed" 1 "$(recap_field rollout broken.fleet.e2e.test failed)"
e2e_eq "rollout: the next batch not reached" "" "$(recap rollout "$old")"
e2e_contains "rollout: stopped" "$(cat "$A/rollout.out")" "NO MORE HOSTS LEFT"
e2e_eq "rollout: the summary" "fenwarde-install on 2 hosts: 0 enrolled, 0 awaiting signature, 1 failed, 1 not reached" \
  "$(summary rollout | head -n 1)"

# 9. The cloud-init example: its user data, filled in, is valid cloud-config
# (cloud-init's own schema check); its files and its command, as cloud-init
# would write and run them, enrol a fresh host with the release downloaded
# over HTTPS from a server of the family's own and checked against the
# SHA256SUMS lines of the user data.
C=$W/cloud
mkdir -p "$C/www/release"
cp "$release"/*.tar.gz "$C/www/release/"
pki_cert "$W/pki" releases releases.fleet.e2e.test "$W/pki" ca serverAuth releases.fleet.e2e.test
/usr/bin/python3 - "$W/pki/releases.pem" "$W/pki/releases.key" "$C/www" >"$C/server.log" 2>&1 <<'PY' &
import functools, http.server, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])
server = http.server.ThreadingHTTPServer(("127.0.0.3", 443), handler)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("listening", flush=True)
server.serve_forever()
PY
for ((i = 0; i < 400; i++)); do grep -q listening "$C/server.log" 2>/dev/null && break; sleep 0.05; done
# user_data TOKEN: the example with this test's settings, token and checksums.
user_data() {
  /usr/bin/python3 - "$repo/contrib/cloud-init/user-data.yaml" "$1" "$release/SHA256SUMS" "$server" <<'PY'
import re, sys, yaml
src, token, sums, server = sys.argv[1:]
data = yaml.safe_load(open(src))
for f in data["write_files"]:
    if f["path"].endswith("/token"):
        f["content"] = token + "\n"
    elif f["path"].endswith("/SHA256SUMS"):
        f["content"] = open(sums).read()
    elif f["path"].endswith("/enrol.sh"):
        s = f["content"]
        s = re.sub(r"(?m)^release_url=.*$", "release_url=https://releases.fleet.e2e.test/release", s)
        s = re.sub(r"(?m)^puppet_server=.*$", "puppet_server=" + server, s)
        f["content"] = s
print("#cloud-config")
print(yaml.safe_dump(data, sort_keys=False), end="")
PY
}
# first_boot FILE: FILE's write_files and runcmd, as cloud-init does them,
# on the host cloud.fleet.e2e.test; the command's output in $C/boot.out.
first_boot() {
  local n=cloud.fleet.e2e.test stage=$W/hosts/cloud.fleet.e2e.test/boot i perms path
  # The files' contents staged in the host's work directory (/run/e2e
  # inside), one line "INDEX PERMISSIONS PATH" each in the manifest, the
  # command's words in runcmd.
  rm -rf "$stage" && mkdir -p "$stage"
  /usr/bin/python3 - "$1" "$stage" <<'PY'
import os, sys, yaml
data = yaml.safe_load(open(sys.argv[1]))
stage = sys.argv[2]
with open(os.path.join(stage, "manifest"), "w") as manifest:
    for i, f in enumerate(data["write_files"]):
        with open(os.path.join(stage, str(i)), "w") as out:
            out.write(f["content"])
        manifest.write("%d %s %s\n" % (i, f["permissions"], f["path"]))
with open(os.path.join(stage, "runcmd"), "w") as out:
    out.write("\n".join(data["runcmd"][0]) + "\n")
PY
  while read -r i perms path; do
    in_host "$n" install -D -m "$perms" "/run/e2e/boot/$i" "$path"
  done <"$stage/manifest"
  boot_status=0
  mapfile -t cmd <"$stage/runcmd"
  rm -rf "$stage"
  in_host "$n" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "${cmd[@]}" >"$C/boot.out" 2>&1 || boot_status=$?
}
user_data "$token" >"$C/user-data.yaml"
e2e_check "cloud-init: the example is valid cloud-config" cloud-init schema -c "$repo/contrib/cloud-init/user-data.yaml"
e2e_check "cloud-init: filled in, still valid" cloud-init schema -c "$C/user-data.yaml"
# At first boot the host's FQDN does not resolve: its name is not in its
# /etc/hosts, and there is no DNS.
in_host cloud.fleet.e2e.test sh -c 'grep -v " cloud" /etc/hosts >/tmp/hosts && cat /tmp/hosts >/etc/hosts'
e2e_check "cloud-init: the FQDN does not resolve" bash -c "! nsenter --target ${host_pid[cloud.fleet.e2e.test]} --mount --uts --net -- hostname -f"
records_before=$(wc -l <"$E2E_OUT/records.jsonl")
first_boot "$C/user-data.yaml"
e2e_eq "cloud-init: first boot status" 0 "$boot_status"
e2e_eq "cloud-init: token checked for the host's name" "cloud.fleet.e2e.test $token" \
  "$(tail -n +"$((records_before + 1))" "$E2E_OUT/records.jsonl" | jq -r 'select(.kind == "verify") | "\(.certname) \(.params.token)"')"
e2e_check "cloud-init: the last run reported" grep -q '"client_cert_cn":"cloud.fleet.e2e.test"' "$E2E_OUT/records.jsonl"
e2e_contains "cloud-init: puppet.conf" "$(in_host cloud.fleet.e2e.test cat /etc/puppetlabs/puppet/puppet.conf)" \
  $'server = '"$server"$'\ncertname = cloud.fleet.e2e.test'
e2e_check "cloud-init: the token file removed" in_host cloud.fleet.e2e.test test ! -e /run/fenwarde-install/token
e2e_eq "cloud-init: the result kept" "600 enrolled cloud.fleet.e2e.test" \
  "$(in_host cloud.fleet.e2e.test sh -c 'f=/var/lib/fenwarde-install/result.json; stat -c %a $f; jq -r ".outcome, .certname" $f' |
    paste -sd ' ')"
# A package changed on the download server: refused, nothing run.
printf 'x' >>"$C/www/release/$x86_pkg"
in_host cloud.fleet.e2e.test rm -rf /opt/fenwarde-install
records_before=$(wc -l <"$E2E_OUT/records.jsonl")
calls_before=$(calls)
first_boot "$C/user-data.yaml"
e2e_eq "cloud-init: changed package: status" 1 "$boot_status"
e2e_contains "cloud-init: changed package: refused" "$(cat "$C/boot.out")" "fenwarde-enrol: checksum mismatch for $x86_pkg"
e2e_check "cloud-init: changed package: removed" in_host cloud.fleet.e2e.test test ! -e "/opt/fenwarde-install/$x86_pkg"
e2e_eq "cloud-init: changed package: nothing run" "$calls_before" "$(calls)"
e2e_eq "cloud-init: changed package: nothing sent" "$records_before" "$(wc -l <"$E2E_OUT/records.jsonl")"
e2e_check "cloud-init: changed package: the token file removed" in_host cloud.fleet.e2e.test test ! -e /run/fenwarde-install/token

# The token: in no Ansible output, log or file on the controller, and on no
# command line in any host (the fakes looked at every /proc/*/cmdline and
# environ while the installer ran them).
e2e_eq "token: in no Ansible output, log or file" "" \
  "$(grep -rlF -- "$token" "$A" "$W/hosts"/*/out "$C/boot.out" 2>/dev/null || true)"
e2e_eq "challenge password: in no Ansible output, log or file" "" \
  "$(grep -rlF -- "$challenge" "$A" "$W/hosts"/*/out 2>/dev/null || true)"
e2e_not_contains "challenge password: not in the install log" \
  "$(in_host unsigned.fleet.e2e.test cat /var/log/fenwarde-install.log)" "$challenge"
e2e_eq "token: on no command line" "" "$(cat "$W"/hosts/*/out/proc-cmdline-token.log 2>/dev/null)"
e2e_eq "token: in no process environment" "" "$(cat "$W"/hosts/*/out/proc-environ-token.log 2>/dev/null)"
for n in "${fleet[@]}"; do
  e2e_not_contains "token: not in $n's install log" "$(in_host "$n" cat /var/log/fenwarde-install.log)" "$token"
done
e2e_end
