#!/usr/bin/env bash
# Unattended and first-boot installs: --yes without any input, the package
# lock held by another process (released, or never within the bound; apt's
# lists lock; taken between the look and the command; a stale pid file),
# retries of a busy repository and API, a mirror of the repository, and the
# install log left for support.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin unattended
e2e_os_release ubuntu-jammy
token='tok-Un4ttended'
node=node1.example.test
pkg=openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb
pkgpath=/openvox/apt/pool/openvox8/o/openvox-agent/$pkg
log=/var/log/fenwarde-install.log
# install_log JQ: the install log's records through jq.
install_log() { jq -c "$1" "$E2E_TREE$log"; }

# 1. --yes with no input at all: no question, the banner, the install.
e2e_env "TOKEN=$token"
e2e_run --yes --certname "$node"
e2e_eq "--yes: exit status" 0 "$E2E_STATUS"
screen=$(e2e_screen)
e2e_not_contains "--yes: no question" "$screen" "Please confirm"
e2e_check "--yes: the banner" grep -qF "Running this tool will install and configure Openvox agent in your system." <<<"$screen"
e2e_check "--yes: success" grep -qxF "  🎉 Success!" <<<"$screen"
e2e_eq "--yes: the install log is root's alone" 600 "$(stat -c %a "$E2E_TREE$log")"
e2e_eq "--yes: every record is JSON" "" "$(jq -c 'select(.msg == null)' "$E2E_TREE$log")"
e2e_check "--yes: debug records too" grep -q '"level":"DEBUG"' "$E2E_TREE$log"
e2e_contains "--yes: the certname" "$(install_log 'select(.msg == "install started") | .arguments')" "--certname $node"
# First the query of the package database for an agent already there (none:
# dpkg-query's exit status 1).
e2e_eq "--yes: each command, with its result" "dpkg-query -W -f='\${Package}\\t\${Version}\\t\${Status}\\n' openvox-agent puppet-agent puppet
echo Starting Fenwarde Install Setup 
apt update
apt install -y iptables
apt install -y /tmp/$pkg" \
  "$(install_log 'select(.msg == "command finished") | .command' | jq -r . | head -n 5)"
# (The package database's queries answer 1 for the packages not there.)
e2e_eq "--yes: the commands' results" "exit status 0" \
  "$(install_log 'select(.msg == "command finished" and (.command | startswith("dpkg-query") | not)) | .result' |
    jq -r . | sort -u)"
e2e_eq "--yes: the agent installed, with its version" "8.28.1-1" \
  "$(install_log 'select(.msg == "agent installed") | .version' | jq -r .)"
e2e_eq "--yes: the end" 0 "$(install_log 'select(.msg == "install ended") | .exit_status')"
e2e_not_contains "--yes: no token in the install log" "$(cat "$E2E_TREE$log")" "Un4ttended"
_e2e_env=()

# 2. The dpkg lock held by another process for 3 s: apt waits for it.
e2e_env "TOKEN=$token"
e2e_run_command bash -c 'bin/fenwarde-e2e-lockholder /var/lib/dpkg/lock-frontend 3 >out/lock.txt &
  until [[ -s out/lock.txt ]]; do sleep 0.05; done
  exec bin/run-installer --yes --certname '"$node"
e2e_eq "lock released: exit status" 0 "$E2E_STATUS"
waiting=$(install_log 'select(.msg == "waiting for the package lock")')
e2e_eq "lock released: the holder named" "unattended-upgr /var/lib/dpkg/lock-frontend" \
  "$(jq -r '"\(.holder) \(.lock)"' <<<"$waiting")"
e2e_check "lock released: apt ran only after the lock was free" bash -c "jq -r 'select(.msg == \"the package lock is free\" or (.msg == \"command finished\" and .command == \"apt update\")) | .msg' '$E2E_TREE$log' | paste -sd, | grep -qx 'the package lock is free,command finished'"
e2e_check "lock released: the wait at the log server" grep -qE $'^stdout\tWaiting for unattended-upgr \\(pid [0-9]+\\) to release the package lock$' <<<"$(e2e_log_lines)"
_e2e_env=()

# 3. The lock never released, with a short bound: a clear error naming the
# holder, nothing installed, and the install log says why.
e2e_env "TOKEN=$token" FENWARDE_LOCK_WAIT=2
e2e_run_command bash -c 'bin/fenwarde-e2e-lockholder /var/lib/dpkg/lock 0 >out/lock.txt &
  until [[ -s out/lock.txt ]]; do sleep 0.05; done
  exec bin/run-installer --yes --certname '"$node"
e2e_eq "lock held: exit status" 1 "$E2E_STATUS"
e2e_check "lock held: the error names the holder" grep -qE '^time=T level=ERROR msg="failed to install puppet: the package lock /var/lib/dpkg/lock is still held by unattended-upgr \(pid [0-9]+\) after 2 s"$' <<<"$(e2e_screen)"
e2e_eq "lock held: nothing installed" "" "$(e2e_calls)"
e2e_contains "lock held: the install log says why" "$(install_log 'select(.level == "ERROR") | .msg')" \
  "the package lock /var/lib/dpkg/lock is still held by unattended-upgr"
e2e_eq "lock held: the end" 1 "$(install_log 'select(.msg == "install ended") | .exit_status')"
_e2e_env=()

# 3a. apt-daily's "apt-get update" at first boot: the lists lock held for
# 3 s while both dpkg locks are free. apt waits for it.
e2e_env "TOKEN=$token"
e2e_run_command bash -c 'bin/fenwarde-e2e-lockholder /var/lib/apt/lists/lock 3 >out/lock.txt &
  until [[ -s out/lock.txt ]]; do sleep 0.05; done
  exec bin/run-installer --yes --certname '"$node"
e2e_eq "lists lock: exit status" 0 "$E2E_STATUS"
e2e_eq "lists lock: the holder named" "unattended-upgr /var/lib/apt/lists/lock" \
  "$(install_log 'select(.msg == "waiting for the package lock")' | jq -r '"\(.holder) \(.lock)"')"
e2e_check "lists lock: apt ran only after the lock was free" bash -c "jq -r 'select(.msg == \"the package lock is free\" or (.msg == \"command finished\" and .command == \"apt update\")) | .msg' '$E2E_TREE$log' | paste -sd, | grep -qx 'the package lock is free,command finished'"
_e2e_env=()

# 3b. The lock taken between the look and the command (the fake apt starts
# the holder as it runs and fails as apt does): the command is run once more
# when the lock is free, and the install goes on.
e2e_env "TOKEN=$token"
e2e_fake_env APT_LOCK_AFTER_LOOK /var/lib/apt/lists/lock:2
e2e_run --yes --certname "$node"
e2e_eq "lock after the look: exit status" 0 "$E2E_STATUS"
e2e_eq "lock after the look: apt update twice, then the rest" "apt update
apt update
apt install -y iptables
apt install -y /tmp/$pkg" "$(e2e_calls apt)"
e2e_eq "lock after the look: the failure, the wait, the second run" "command finished: apt update
the package command failed while the package lock was held: running it again once the lock is free: apt update
waiting for the package lock: /var/lib/apt/lists/lock
the package lock is free: 
command finished: apt update" \
  "$(install_log 'select((.msg == "command finished" and (.command | startswith("apt"))) or (.msg | test("package lock"))) | "\(.msg): \(.command // .lock // "")"' | jq -r . | head -n 5)"
e2e_eq "lock after the look: the second run succeeded" "exit status 0" \
  "$(install_log 'select(.msg == "command finished" and .command == "apt update") | .result' | jq -r . | tail -n 1)"
e2e_check "lock after the look: success" grep -qxF "  🎉 Success!" <<<"$(e2e_screen)"
: >"$E2E_WORK/config/fakes.env"
_e2e_env=()

# 3c. A pid file counts only while its process is a package tool: a stale
# yum.pid whose number now belongs to another program is not waited for; one
# naming a live yum is.
e2e_os_release rocky-9
e2e_env "TOKEN=$token" FENWARDE_LOCK_WAIT=2
e2e_run_command bash -c 'sleep 300 </dev/null >/dev/null 2>&1 & echo $! >/var/run/yum.pid
  exec bin/run-installer --yes --certname '"$node"
e2e_eq "stale yum.pid: exit status" 0 "$E2E_STATUS"
e2e_eq "stale yum.pid: no wait" "" "$(install_log 'select(.msg == "waiting for the package lock")')"
e2e_run_command bash -c 'cp /bin/sleep /tmp/yum; /tmp/yum 300 </dev/null >/dev/null 2>&1 & echo $! >/var/run/yum.pid
  exec bin/run-installer --yes --certname '"$node"
e2e_eq "live yum: exit status" 1 "$E2E_STATUS"
e2e_check "live yum: waited for, then the error" grep -qE '^time=T level=ERROR msg="failed to install puppet: the package lock /var/run/yum.pid is still held by yum \(pid [0-9]+\) after 2 s"$' <<<"$(e2e_screen)"
e2e_eq "live yum: nothing run" "" "$(e2e_calls)"
e2e_os_release ubuntu-jammy
_e2e_env=()

# 4. A busy repository (503 twice) and a busy API (503 once): retried.
e2e_env "TOKEN=$token"
e2e_peers --sequence repository=503,503,200 --sequence verify=503,200
e2e_run --yes --certname "$node"
e2e_eq "retries: exit status" 0 "$E2E_STATUS"
e2e_eq "retries: the repository's answers" "503 503 200" "$(e2e_records repository | jq -r .status | paste -sd' ')"
e2e_eq "retries: the token check's answers" "503 200" "$(e2e_records verify | jq -r .status | paste -sd' ')"
e2e_eq "retries: each retry recorded with its cause" "the token check: status 503
the agent package download: status 503
the agent package download: status 503" \
  "$(install_log 'select(.msg == "retrying") | "\(.request): \(.cause)"' | jq -r .)"
e2e_eq "retries: one package, installed" "apt install -y /tmp/$pkg" "$(e2e_calls apt | tail -n 1)"
_e2e_peers_args=()
_e2e_env=()

# 5. A mirror: FENWARDE_REPOSITORY_URL with a path prefix takes every
# package request; a flag wins over it; plain http is refused at start.
e2e_env "TOKEN=$token" "FENWARDE_REPOSITORY_URL=https://$E2E_REPOSITORY_HOST/mirror/site/"
e2e_peers --mirror /mirror/site
e2e_run --yes --certname "$node"
e2e_eq "mirror: exit status" 0 "$E2E_STATUS"
e2e_eq "mirror: the package from the mirror" "/mirror/site$pkgpath true" \
  "$(e2e_records repository | jq -r '"\(.path) \(.mirror)"' | paste -sd' ')"
e2e_run --yes --certname "$node" --repository-url "http://$E2E_REPOSITORY_HOST/mirror/site"
e2e_eq "mirror: http refused" 1 "$E2E_STATUS"
e2e_contains "mirror: the refusal" "$(e2e_screen)" " ❌ Uh ho. The package repository must be an https:// URL, please check --repository-url"
e2e_eq "mirror: nothing asked of anyone" 0 "$(e2e_records | wc -l | tr -d ' ')"
_e2e_peers_args=()
_e2e_env=()
e2e_end
