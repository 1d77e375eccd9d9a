#!/usr/bin/env bash
# What the installer keeps to itself and what it refuses: the install token
# reaches no child process (not the package tools, not the agent, not through
# /proc), a repository that redirects to plain http gets no request and
# nothing is installed, an installer started with SIGCHLD ignored still
# sees its commands succeed, whatever stands at the install log's path
# neither holds the installer up nor is written through, a mirror URL's
# credentials show nowhere, and a challenge password leaves
# csr_attributes.yaml on every path once the agent holds its certificate.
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
# The script and the lister are staged in the work directory: the checkout
# may lie under /tmp, which the sandbox masks.
lister=$(dirname "$E2E_INSTALLER")/../../internal/provisioner/fenwarde-agent-packages
src=$(cd "$(dirname "$0")/../../.." && pwd)
mkdir -p "$E2E_WORK/pin/scripts"
cp "$src/scripts/pin-agent-packages.sh" "$E2E_WORK/pin/scripts/"
cp "$lister" "$E2E_WORK/pin/"
pin=(env FENWARDE_AGENT_PACKAGES=/run/e2e/pin/fenwarde-agent-packages /run/e2e/pin/scripts/pin-agent-packages.sh)
e2e_run_command "${pin[@]}" "$E2E_REPOSITORY_URL" /run/e2e/out/sums
e2e_eq "pin script: exit status" 0 "$E2E_STATUS"
expected=$("$lister" | while read -r path; do
  printf '%s  %s\n' "$(printf 'fake openvox-agent package from %s\n' "$path" | sha256sum | cut -d' ' -f1)" "${path##*/}"
done)
e2e_eq "pin script: the table" "$expected" "$(cat "$E2E_OUT/sums")"
e2e_contains "pin script: the Ubuntu jammy package is in it" "$(cat "$E2E_OUT/sums")" "  $pkg"
e2e_run_command "${pin[@]}" "http://$E2E_REPOSITORY_HOST" /run/e2e/out/sums
e2e_eq "pin script: plain http refused" 2 "$E2E_STATUS"

# 5. The install log's path: a FIFO (with and without a reader), a symbolic
# link, a hard link, another user's file and an existing 0644 file. No hang,
# nothing written through; one warning and the install goes on without the
# log, or the file set to 0600 and appended to.
log=/var/log/fenwarde-install.log
e2e_env "TOKEN=$token"
e2e_stdin ''
# log_case NAME SETUP: the installer run after SETUP (bash, in the sandbox).
log_case() {
  e2e_run_command bash -c "$2"'
    exec bin/run-installer --yes --certname '"$node"
  e2e_eq "$1: exit status" 0 "$E2E_STATUS"
}
warning() { grep -c 'level=WARN msg="could not open the install log"' "$E2E_OUT/stderr" || true; }
log_case "log is a FIFO" "mkfifo $log"
e2e_eq "log is a FIFO: one warning" 1 "$(warning)"
e2e_contains "log is a FIFO: why" "$(cat "$E2E_OUT/stderr")" "open $log: no such device or address"
e2e_check "log is a FIFO: still one" test -p "$E2E_TREE$log"
log_case "log is a FIFO with a reader" "mkfifo $log; cat $log >out/fifo.txt & sleep 0.2;"
e2e_eq "log is a FIFO with a reader: one warning" 1 "$(warning)"
e2e_contains "log is a FIFO with a reader: why" "$(cat "$E2E_OUT/stderr")" "refusing the install log $log: it is a FIFO, not a regular file"
e2e_eq "log is a FIFO with a reader: nothing written to it" "" "$(cat "$E2E_OUT/fifo.txt")"
log_case "log is a symbolic link" "echo shadow >/var/log/target; ln -s /var/log/target $log;"
e2e_eq "log is a symbolic link: one warning" 1 "$(warning)"
e2e_contains "log is a symbolic link: why" "$(cat "$E2E_OUT/stderr")" "open $log: too many levels of symbolic links"
e2e_eq "log is a symbolic link: its target untouched" "shadow" "$(cat "$E2E_TREE/var/log/target")"
log_case "log is a hard link" "echo shadow >/var/log/target; ln /var/log/target $log;"
e2e_eq "log is a hard link: one warning" 1 "$(warning)"
e2e_contains "log is a hard link: why" "$(cat "$E2E_OUT/stderr")" "refusing the install log $log: it has 2 links"
e2e_eq "log is a hard link: nothing written" "shadow" "$(cat "$E2E_TREE/var/log/target")"
log_case "log of another user" "echo old >$log; chown 4242 $log;"
e2e_contains "log of another user: why" "$(cat "$E2E_OUT/stderr")" "refusing the install log $log: it is owned by uid 4242, not by uid 0"
e2e_eq "log of another user: nothing written" "old" "$(cat "$E2E_TREE$log")"
log_case "log is 0644" "echo '{\"msg\":\"earlier\"}' >$log; chmod 0644 $log;"
e2e_eq "log is 0644: no warning" 0 "$(warning)"
e2e_eq "log is 0644: now 0600" 600 "$(stat -c %a "$E2E_TREE$log")"
e2e_eq "log is 0644: appended to" "earlier install started install ended" \
  "$(jq -r 'select(.msg == "earlier" or .msg == "install started" or .msg == "install ended") | .msg' "$E2E_TREE$log" | paste -sd ' ')"
_e2e_env=()

# 6. A mirror URL with a user name and password (or a query): refused at
# start, and the credentials show nowhere: not on the terminal, not in a
# record, not in the install log, not at the log server (nothing is sent).
e2e_env "TOKEN=$token"
for way in flag variable query; do
  _e2e_env=("TOKEN=$token")
  args=(--yes --certname "$node" --debug)
  case $way in
    flag) args+=(--repository-url "https://mirror-user:s3cret@$E2E_REPOSITORY_HOST/mirror/site") ;;
    variable) e2e_env "FENWARDE_REPOSITORY_URL=https://mirror-user:s3cret@$E2E_REPOSITORY_HOST/mirror/site" ;;
    query) args+=("--repository-url=https://$E2E_REPOSITORY_HOST/mirror/site?sig=s3cret") ;;
  esac
  e2e_run "${args[@]}"
  e2e_eq "mirror credentials ($way): refused" 1 "$E2E_STATUS"
  if [[ $way == query ]]; then
    e2e_contains "mirror credentials ($way): the refusal" "$(e2e_screen)" \
      " ❌ Uh ho. The package repository URL must not contain a query or a fragment, please check --repository-url"
  else
    e2e_contains "mirror credentials ($way): the refusal" "$(e2e_screen)" \
      " ❌ Uh ho. The package repository URL must not contain a user name or password, please check --repository-url"
  fi
  e2e_eq "mirror credentials ($way): nothing sent" 0 "$(e2e_records | wc -l | tr -d ' ')"
  e2e_eq "mirror credentials ($way): nothing run" "" "$(e2e_calls)"
  e2e_not_contains "mirror credentials ($way): not on the terminal" "$(cat "$E2E_OUT/stdout" "$E2E_OUT/stderr")" "s3cret"
  e2e_not_contains "mirror credentials ($way): not in the install log" "$(cat "$E2E_TREE$log")" "s3cret"
  e2e_not_contains "mirror credentials ($way): no user in the install log" "$(cat "$E2E_TREE$log")" "mirror-user"
done
e2e_contains "mirror credentials: the arguments recorded without them" \
  "$(jq -r 'select(.msg == "install started") | .arguments' "$E2E_TREE$log")" \
  "--repository-url=https://$E2E_REPOSITORY_HOST/mirror/site"
_e2e_env=()

# The challenge password leaves csr_attributes.yaml on every path once the
# agent holds its certificate: a run that fails, a run stopped by SIGTERM,
# a later run without the variable (here one that fails early, at the
# server probe). While a request waits for its signature it stays.
attrs=/etc/puppetlabs/puppet/csr_attributes.yaml
password="Hardening secret $RANDOM$RANDOM"
header="# Written by fenwarde-install: read by the agent when it asks for its certificate"
left="$header"$'\ncustom_attributes:\n  "challengePassword": "'"$password"$'"\nextension_requests:\n  "pp_role": "db"\n'
without="$header"$'\nextension_requests:\n  "pp_role": "db"\n'
e2e_puppet_host puppet.e2e.test
args=(--certname "$node" --puppet-server puppet.e2e.test)
no_password() { e2e_not_contains "$1: the password nowhere in the sandbox" "$(grep -rlF -- "$password" "$E2E_TREE" || true)" /; }

e2e_env FENWARDE_CHALLENGE_PASSWORD="$password"
e2e_fake_exit puppet 1 'agent *'
e2e_run "${args[@]}" --yes --extension pp_role=db
e2e_eq "challenge password, failed run: exit status" 1 "$E2E_STATUS"
e2e_exists "challenge password, failed run: the agent got its certificate" "/etc/puppetlabs/puppet/ssl/certs/$node.pem"
e2e_file_eq "challenge password, failed run: the attributes without it" "$attrs" "$without"
no_password "challenge password, failed run"
: >"$E2E_WORK/config/fakes.rules"

e2e_fake_env PUPPET_AGENT_CERT no
e2e_run "${args[@]}" --yes --extension pp_role=db
e2e_file_eq "challenge password, awaiting signature: it stays for the next request" "$attrs" "$left"
: >"$E2E_WORK/config/fakes.env"

# An earlier run left it; the host has its certificate now.
e2e_agent_cert "$node"
e2e_preset "$attrs" "$left" 0640
e2e_fake_hold puppet wait 'agent *'
e2e_run_command bash /run/e2e/e2e/scenarios/interrupts_inside.sh signal TERM "${args[@]}" --extension pp_role=db
e2e_eq "challenge password, stopped run: exit status" 143 "$(cat "$E2E_OUT/installer-status")"
e2e_file_eq "challenge password, stopped run: the attributes without it" "$attrs" "$without"
no_password "challenge password, stopped run"
: >"$E2E_WORK/config/fakes.hold"

_e2e_env=()
e2e_peers --status status=503
e2e_run "${args[@]}" --yes
e2e_eq "challenge password, later run without it: failed at the probe" 1 "$E2E_STATUS"
e2e_file_eq "challenge password, later run without it: the attributes without it" "$attrs" "$without"
e2e_eq "challenge password, later run without it: the record" '"written again"' \
  "$(jq -c 'select(.msg | startswith("the challenge password taken out")) | .file' "$E2E_TREE$log")"
no_password "challenge password, later run without it"
e2e_preset "$attrs" "$header"$'\ncustom_attributes:\n  "1.2.840.113549.1.9.7": "'"$password"$'"\n' 0640
e2e_run "${args[@]}" --yes
e2e_missing "challenge password, only it in the file: the file removed" "$attrs"
_e2e_peers_args=()
rm -rf "$E2E_WORK/config/preset/etc"
e2e_end
