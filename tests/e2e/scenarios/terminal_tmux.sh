#!/usr/bin/env bash
# The installer as a person sees it: it runs in a real terminal (tmux), the
# question is answered by typing, and the screen is read at the end.
#   1. A managed install: the banner, the question with the typed answer (its
#      Enter and the installer's own line feed leave an empty line), one tick
#      line per step, "Success!" and no leftover spinner line.
#   2. The token rejected by the API: its error is a line of its own above
#      the cross line.
#   3. An opensource install whose agent run fails: every line the commands
#      print and every log record starts at the beginning of a line, and no
#      spinner frame is left anywhere.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin terminal_tmux
if ! command -v tmux >/dev/null; then
  echo "e2e terminal_tmux: tmux is not installed; skipped"
  exit 77
fi

# tty_run NAME ARG...: the installer in tmux; sets `screen` to the final
# screen without the empty rows below the text and trailing blanks, the time
# of log records replaced by "T".
tty_run() {
  local name=$1
  shift
  e2e_run_command bash /run/e2e/e2e/scenarios/terminal_tmux_inside.sh "$@"
  e2e_eq "$name: the tmux driver" 0 "$E2E_STATUS"
  screen=$(sed -E 's/[[:space:]]+$//; s/time=[0-9T:.+Z-]+ /time=T /' "$E2E_OUT/screen.txt" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
  e2e_eq "$name: no line holds a spinner frame" 0 "$(grep -c '[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏]' "$E2E_OUT/screen.txt" || true)"
}

node=node1.example.test
question=" ❔ Please confirm to continue (Yes/No)? yes"

# 1. Managed, success.
e2e_os_release ubuntu-jammy
e2e_env TOKEN=tty-token
tty_run "managed" --certname "$node" -E production
e2e_eq "managed: installer exit status" 0 "$(cat "$E2E_OUT/tty-status" 2>/dev/null)"
e2e_eq "managed: the screen" "
 ⚙️  fenwarde-install version v1.11.3
 ⚙️  Configuring Fenwarde on $node with Openvox Server $E2E_DEFAULT_PUPPET_SERVER and environment production
 ⚙️  Running this tool will install and configure Openvox agent in your system.
$question

  ✔ Verifying Token
  ✔ Checking Compatibility
time=T level=WARN msg=\"agent packages are not pinned: installing unchecked\" package=openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb
  ✔ Installing Openvox
  ✔ Configuring Openvox
  ✔ Running Openvox

  🎉 Success!

 Head to https://$E2E_PORTAL_HOST/user/servers to add role and subscription." "$screen"
ansi=$(cat "$E2E_OUT/screen-ansi.txt")
e2e_contains "managed: colour on a terminal: green tick" "$ansi" $'\e[32m✔'
e2e_contains "managed: colour on a terminal: green Success!" "$ansi" $'\e[32mSuccess!'
e2e_contains "managed: colour on a terminal: yellow certname" "$ansi" $'\e[33m'"$node"
e2e_eq "managed: the install happened" "1 1 1" "$(e2e_count verify) $(e2e_count status) $(e2e_count report)"

# 2. Managed, the token rejected.
e2e_peers --status verify=401 --body 'verify={"status":401,"success":false,"error_text":"the token has expired","resolution":"ask for a new token"}'
tty_run "token rejected" --certname "$node"
e2e_eq "token rejected: installer exit status" 1 "$(cat "$E2E_OUT/tty-status" 2>/dev/null)"
e2e_eq "token rejected: the screen from the question on" "$question

error: the token has expired, resolution: ask for a new token
  ❌ Verifying Token
time=T level=ERROR msg=\"the token has expired\"" "$(sed -n '/Please confirm/,$p' <<<"$screen")"
e2e_contains "token rejected: the error line in red" "$(cat "$E2E_OUT/screen-ansi.txt")" \
  $'\e[31merror: the token has expired, resolution: ask for a new token'
_e2e_peers_args=()
_e2e_env=()

# 3. Opensource, the agent run failing.
node=node2.example.test
pkg=/tmp/openvox-agent-8.28.1-1.el9.x86_64.rpm
e2e_os_release rocky-9
e2e_puppet_host puppet.e2e.test
e2e_fake_exit puppet 1 'agent *'
tty_run "opensource" --certname "$node" --puppet-server puppet.e2e.test
e2e_eq "opensource: installer exit status" 1 "$(cat "$E2E_OUT/tty-status" 2>/dev/null)"
e2e_eq "opensource: the screen" "
 ⚙️  fenwarde-install version v1.11.3
Starting Fenwarde Install Setup
 ⚙️  Configuring Fenwarde on $node with Openvox Server puppet.e2e.test and environment master
 ⚙️  Running this tool will install and configure Openvox agent in your system.
$question

  ✔ Checking Compatibility
fake-yum out: install -y iptables
fake-yum err: install -y iptables
time=T level=WARN msg=\"agent packages are not pinned: installing unchecked\" package=${pkg#/tmp/}
fake-yum out: install $pkg -y
fake-yum err: install $pkg -y
Setting up openvox-agent (8.28.1-fake) from $pkg
  ✔ Installing Openvox
Notice: /Service[unattended-upgrades]/ensure: ensure changed 'running' to 'stopped'
service { 'unattended-upgrades':
  ensure => 'stopped',
  enable => 'false',
}
fake-puppet err: resource service unattended-upgrades ensure=stopped enable=false
Notice: /Service[puppet]/ensure: ensure changed 'running' to 'stopped'
service { 'puppet':
  ensure => 'stopped',
  enable => 'false',
}
fake-puppet err: resource service puppet ensure=stopped enable=false
  ✔ Configuring Openvox
lock file not found
time=T level=INFO msg=\"running puppet agent\" mode=noop
Info: Using environment 'master'
Info: Retrieving pluginfacts
Warning: fake agent run for $node (noop)
Info: Caching catalog for $node
Notice: Applied catalog in 0.42 seconds
fake-puppet err: agent -t --noop --detailed-exitcodes --environment master
time=T level=ERROR msg=\"stdout error\" error=\"exit status 1\"
  ❌ Running Openvox
time=T level=ERROR msg=\"the openvox run failed with exit code 1\"" "$screen"
e2e_end
