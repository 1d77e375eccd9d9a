#!/usr/bin/env bash
# Shows the installer at work without touching this machine: installs what is
# missing, builds the installer and the local peers, then runs a complete
# managed install (with an install token) as root in a throw-away sandbox
# (tests/e2e): its own mount and network namespaces, a test Ubuntu jammy
# /etc/os-release, fake package tools and agent, and local stand-ins for the
# operator's management API, log server, package repository and Puppet
# server. The confirmation is answered "yes" on standard input. Afterwards it
# prints what the peers received and the files the installer wrote.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) != 0 ]]; then
  cat >&2 <<'EOF'
scripts/demo.sh needs root: the demo runs the installer in a sandbox made of
Linux namespaces and mounts (unshare), which only root may create. Nothing on
this machine is changed. Run it as root, for example:

    sudo scripts/demo.sh
EOF
  exit 1
fi
if ! unshare --mount --net --uts --pid --fork --mount-proc true 2>/dev/null; then
  echo "scripts/demo.sh: this machine (or container) does not permit new mount, network and PID namespaces (unshare); the demo's sandbox cannot run here." >&2
  exit 1
fi

scripts/install-deps.sh
echo "== building the installer and the local peers (first time: a few minutes)"
scripts/build.sh normal fenwarde-install fenwarde-e2e-peers fenwarde-e2e-logclient

export E2E_INSTALLER=$PWD/build/cmd/fenwarde-install/fenwarde-install
export E2E_PEERS=$PWD/build/tests/e2e/fenwarde-e2e-peers
export E2E_LOGCLIENT=$PWD/build/tests/e2e/fenwarde-e2e-logclient
export E2E_WORKDIR_ROOT=$PWD/build/demo
# shellcheck source=../tests/e2e/lib.sh
source tests/e2e/lib.sh

node=node1.demo.example
e2e_begin managed-install
e2e_os_release ubuntu-jammy
e2e_env TOKEN=demo-install-token
e2e_stdin $'yes\n'

if [[ -t 1 ]]; then
  bold() { printf '\n\e[1m== %s\e[0m\n' "$*"; }
else
  bold() { printf '\n== %s\n' "$*"; }
fi
bold "running, in the sandbox: printf 'yes\\n' | TOKEN=... fenwarde-install --certname $node -E production"
e2e_run --certname "$node" -E production
# The installer's terminal output as it was left on the screen: of each line
# what follows its last carriage return (the spinner redraws in place).
sed $'s/.*\r//' "$E2E_OUT/stdout"
if [[ -s $E2E_OUT/stderr ]]; then
  bold "its standard error"
  cat "$E2E_OUT/stderr"
fi
echo
echo "exit status: $E2E_STATUS"

bold "what the management API received (token verification, last-run report)"
e2e_records | jq -r 'select(.kind == "verify" or .kind == "failure" or .kind == "report")
  | "  \(.method) https://\(.host)\(.path)  -> \(.status)"
    + (if .client_cert_verified then "  (client certificate \(.client_cert_cn))" else "" end)
    + (if .kind == "report" then "\n      body: \(.body)" else "" end)'
bold "what the Puppet server and the package repository received"
e2e_records | jq -r 'select(.kind == "status" or .kind == "repository") | "  \(.method) https://\(.host)\(.path)  -> \(.status)"'

bold "what the log server received: $(e2e_count grpc) commands, streamed line by line (certname header: $node)"
e2e_log_lines | sed -E $'s/^([a-z]+)\t/  [\\1] /'

bold "the package tools and agent commands the installer ran (fakes)"
e2e_calls | sed 's/^/  /'

bold "files written: /etc/puppetlabs/puppet/puppet.conf"
sed 's/^/  /' "$E2E_TREE/etc/puppetlabs/puppet/puppet.conf"
bold "files written: /etc/puppetlabs/facter/facts.d/new_installation.yaml"
sed 's/^/  /' "$E2E_TREE/etc/puppetlabs/facter/facts.d/new_installation.yaml"
bold "the sandbox's /etc/puppetlabs, /etc/kestova, /opt/puppetlabs and /tmp after the run"
sed 's/^/  /' "$E2E_OUT/tree.txt"

cat <<EOF

Everything is kept in $E2E_WORK:
  out/stdout, out/stderr   the installer's output
  out/records.jsonl        every request the peers received (JSON lines)
  out/calls.log            the fake package tools' and agent's calls
  out/tree/                copies of the files the installer wrote
Nothing outside that directory was changed.
EOF
exit "$E2E_STATUS"
