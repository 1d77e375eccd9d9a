#!/usr/bin/env bash
# The smoke scenario's command inside the sandbox: reaches every peer through
# the operator's host names (HTTPS verified with the system bundle, which
# holds only the test CA) and the fake tools through the installer's fixed
# PATH, and prints what it saw as NAME=VALUE lines for smoke.sh to check.
set -u
cd /run/e2e
eval "$(bin/fenwarde-e2e-peers --print-settings)"
say() { printf '%s=%s\n' "$1" "$2"; }

say os "$(. /etc/os-release && echo "$ID $VERSION_ID $UBUNTU_CODENAME")"
say hostname "$(hostname)"

node=node1.e2e.test
token='a b+c&d/é'
say verify "$(curl -sS --http2 -o /dev/null -w '%{http_code} %{http_version}' -G --data-urlencode "token=$token" \
  "$E2E_API_URL/servers/install-script/verify/certname/$node")"
say failure "$(curl -sS -o /dev/null -w '%{http_code}' -X PUT "$E2E_BETA_API_URL/servers/install-script-failure/certname/$node?token=")"
say report_without_cert "$(curl -sS -o /dev/null -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
  --data '{"time":"no cert"}' "$E2E_API_URL/servers/puppet_last_run_report")"
say report_with_cert "$(curl -sS -o /dev/null -w '%{http_code}' --cert "/etc/puppetlabs/puppet/ssl/certs/$node.pem" \
  --key "/etc/puppetlabs/puppet/ssl/private_keys/$node.pem" -X PUT -H 'Content-Type: application/json' \
  --data '{"time":"with cert"}' "$E2E_API_URL/servers/puppet_last_run_report")"
pkg=openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb
say repository "$(curl -sS -o "/tmp/$pkg" -w '%{http_code}' "$E2E_REPOSITORY_URL/openvox/apt/pool/openvox8/o/openvox-agent/$pkg")"
say status_default "$(curl -sS -o /dev/null -w '%{http_code}' "https://$E2E_DEFAULT_PUPPET_SERVER/status/v1/services")"
say status_named "$(curl -sS -o /dev/null -w '%{http_code}' "https://puppet.e2e.test/status/v1/services")"
say grpc "$(bin/fenwarde-e2e-logclient "$E2E_API_HOST:443" /etc/ssl/certs/ca-certificates.crt "$node" \
  'stdout:hello from the sandbox' 'stderr:and its stderr' 2>&1) rc=$?"

PATH=/sbin:/usr/sbin:/bin:/usr/bin:/opt/puppetlabs/puppet/bin
for t in apt apt-get yum zypper rpm opkg gem dpkg-query; do
  "$t" --smoke "$t" >/dev/null 2>&1
  say "exit_$t" "$?"
done
apt install -y "/tmp/$pkg" >/dev/null 2>&1
say apt_install "$?"
say puppet "$(command -v puppet)"
mkdir -p /etc/puppetlabs/puppet
printf '[main]\ncertname = agent.e2e.test\n' >/etc/puppetlabs/puppet/puppet.conf
puppet agent -t --noop --detailed-exitcodes --environment smoke_env >out/agent.out 2>out/agent.err
say agent_exit "$?"

# Mount points of the table the installer's disk check reads (process 1's)
# that do not exist in the sandbox: none, whatever the machine mounts.
unseen=""
while IFS= read -r m; do
  m=$(printf '%b' "$m")
  [[ -e $m ]] || unseen+="$m "
done < <(awk '{ print $5 }' /proc/1/mountinfo)
say unseen_mounts "$unseen"

# Writes that must never reach the host.
touch "/tmp/$E2E_MARK" "/etc/$E2E_MARK" "/opt/$E2E_MARK" "/etc/kestova/$E2E_MARK"
echo "127.0.0.9 $E2E_MARK" >>/etc/hosts
