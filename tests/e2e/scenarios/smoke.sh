#!/usr/bin/env bash
# Proves the sandbox: the peers answer on the operator's host names and
# record what they receive, the fake tools come first on the installer's
# PATH, /etc/os-release is the scenario's, and the host is left untouched.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

e2e_begin smoke
e2e_os_release ubuntu-jammy
e2e_puppet_host puppet.e2e.test
e2e_agent_cert node1.e2e.test
e2e_fake_exit yum 3 '--smoke *'
e2e_fake_exit puppet 2 'agent *'

export E2E_MARK=fenwarde-e2e-smoke-$$-$RANDOM
host_state() {
  sha256sum /etc/os-release /etc/hosts /etc/ssl/certs/ca-certificates.crt 2>&1
  ls -d /etc/puppetlabs /opt/puppetlabs /etc/kestova "/tmp/$E2E_MARK" "/etc/$E2E_MARK" "/opt/$E2E_MARK" 2>&1 || true
  command -v yum zypper opkg gem rpm || true
}
before=$(host_state)

# The machine's own mounts do not reach into the sandbox's mount table: a
# device-backed bind under /run, as `ip netns add` leaves one at /run/netns,
# is covered by the sandbox's /run and must not stay listed there.
host_target=/run/lock
[[ -d $host_target ]] || host_target=$(find /run -mindepth 1 -maxdepth 1 -type d -print -quit)
if [[ -n $host_target ]]; then
  mkdir -p "$E2E_WORK/host-bind"
  e2e_host_bind "$E2E_WORK/host-bind" "$host_target"
fi

e2e_run_command bash /run/e2e/e2e/scenarios/smoke_inside.sh
out=$(cat "$E2E_OUT/stdout")
val() { sed -n "s/^$1=//p" <<<"$out"; }

e2e_eq "inside command status" 0 "$E2E_STATUS"
e2e_eq "the scenario's os-release" "ubuntu 22.04 jammy" "$(val os)"
e2e_eq "the sandbox's host name" node1.e2e.test "$(val hostname)"
e2e_eq "every mount point of the sandbox's table is in its view (a host bind on ${host_target:-nothing} below)" "" \
  "$(val unseen_mounts)"

# Management API: curl offers h2 and http/1.1 and gets http/1.1.
e2e_eq "verify answered over HTTP/1.1" "200 1.1" "$(val verify)"
v=$(e2e_records verify)
e2e_eq "verify recorded once" 1 "$(e2e_count verify)"
e2e_eq "verify certname" node1.e2e.test "$(jq -r .certname <<<"$v")"
e2e_eq "verify token decoded" 'a b+c&d/é' "$(jq -r .params.token <<<"$v")"
e2e_eq "verify host" "$E2E_API_HOST" "$(jq -r .host <<<"$v")"
e2e_eq "verify on the production API" production "$(jq -r .api <<<"$v")"
e2e_eq "failure notice on the beta API" "200 beta PUT true" \
  "$(val failure) $(e2e_records failure | jq -r '"\(.api) \(.method) \(.has_query)"')"
e2e_eq "report without a client certificate refused" 401 "$(val report_without_cert)"
e2e_eq "report with the agent certificate accepted" 204 "$(val report_with_cert)"
e2e_eq "report records" '{"body":"{\"time\":\"no cert\"}","cn":"","status":401}
{"body":"{\"time\":\"with cert\"}","cn":"node1.e2e.test","status":204}' \
  "$(e2e_records report | jq -c '{body, cn: .client_cert_cn, status}')"
e2e_eq "report content type" application/json "$(e2e_records report | jq -r '.headers["content-type"]' | sort -u)"

# Package repository and Puppet server status.
e2e_eq "repository download" 200 "$(val repository)"
e2e_contains "repository path" "$(e2e_records repository | jq -r .path)" "/openvox/apt/pool/openvox8/o/openvox-agent/"
e2e_eq "status of the default Puppet server" 200 "$(val status_default)"
e2e_eq "status of a named Puppet server" 200 "$(val status_named)"
e2e_eq "status hosts" "$E2E_DEFAULT_PUPPET_SERVER puppet.e2e.test" "$(e2e_records status | jq -r .host | paste -sd' ')"

# The log server behind the same host:443, over h2.
e2e_contains "gRPC call answered" "$(val grpc)" "received 2 lines rc=0"
g=$(e2e_records grpc)
e2e_eq "gRPC certname header" '["node1.e2e.test"]' "$(jq -c .quillmar_cert <<<"$g")"
e2e_eq "gRPC lines" $'stdout\thello from the sandbox\nstderr\tand its stderr' "$(e2e_log_lines)"

# The fake tools on the installer's PATH, with the scenario's exit codes.
for t in apt apt-get zypper rpm opkg gem dpkg-query; do e2e_eq "fake $t found first" 0 "$(val "exit_$t")"; done
e2e_eq "fake yum exits with the chosen code" 3 "$(val exit_yum)"
for t in apt apt-get yum zypper rpm opkg gem dpkg-query; do
  e2e_eq "fake $t recorded" "$t --smoke $t" "$(e2e_calls "$t" | head -n 1)"
done
e2e_eq "apt installed the fake agent" 0 "$(val apt_install)"
e2e_eq "agent found on the PATH" /opt/puppetlabs/puppet/bin/puppet "$(val puppet)"
e2e_eq "agent run exit code chosen by the scenario" 2 "$(val agent_exit)"
e2e_eq "agent run recorded" "puppet agent -t --noop --detailed-exitcodes --environment smoke_env" "$(e2e_calls puppet)"
e2e_contains "agent run output" "$(cat "$E2E_OUT/agent.out")" "Info: Using environment 'smoke_env'"
e2e_contains "agent run stderr" "$(cat "$E2E_OUT/agent.err")" "Warning: fake agent run for agent.e2e.test (noop)"
e2e_eq "report tag" "--- !ruby/object:Puppet::Transaction::Report" \
  "$(head -n 1 "$E2E_TREE/opt/puppetlabs/puppet/cache/state/last_run_report.yaml")"
e2e_contains "report status" "$(cat "$E2E_TREE/opt/puppetlabs/puppet/cache/state/last_run_report.yaml")" $'status: changed\ntransaction_completed: true'
e2e_check "agent certificate issued by the agent CA" \
  openssl verify -CAfile "$E2E_WORK/pki/agent-ca.pem" "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/agent.e2e.test.pem"
e2e_exists "agent key" /etc/puppetlabs/puppet/ssl/private_keys/agent.e2e.test.pem
e2e_exists "downloaded package in the sandbox's /tmp" /tmp/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb
e2e_contains "tree listing" "$(cat "$E2E_OUT/tree.txt")" "/opt/puppetlabs/bin/puppet lrwxrwxrwx -> ../puppet/bin/puppet"

# The installer's disk check reads process 1's table but looks at each mount
# point in its own view: a device-backed mount that another hides (here one
# in the sandbox's /run, covered by a tmpfs) is skipped, not a failure.
_e2e_host_binds=()
work_type=$(findmnt -n -o FSTYPE -T "$E2E_WORK" || true)
if [[ -n $work_type ]] && ! grep -qP "^nodev\t$work_type\$" /proc/filesystems; then
  # shellcheck disable=SC2016
  e2e_run_command bash -c 'mkdir -p /run/e2e-hide/disk && mount --bind /run/e2e/out /run/e2e-hide/disk &&
    mount -t tmpfs e2e-hide /run/e2e-hide && exec /run/e2e/bin/run-installer --masterless --certname node1.e2e.test'
  e2e_eq "hidden mount: the masterless install succeeds" 0 "$E2E_STATUS"
  e2e_eq "hidden mount: skipped with a debug record" '"/run/e2e-hide/disk"' \
    "$(jq -c 'select(.msg == "a listed mount point is not in this process'"'"'s view: skipped") | .mountpoint' \
      "$E2E_TREE/var/log/fenwarde-install.log")"
else
  echo "ok - hidden mount: skipped, the work directory is not on a device-backed file system (${work_type:-unknown})"
fi

# Nothing of the host changed.
e2e_eq "host files, directories and tools unchanged" "$before" "$(host_state)"
e2e_end
