#!/usr/bin/env bash
# The managed install as a person sees it: the installer runs in a real
# terminal (tmux), the question is answered by typing, and the screen shows
# the banner, the question with the typed answer (its Enter and the
# installer's own line feed leave an empty line), one tick line per step,
# "Success!" and no leftover spinner line.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin terminal_tmux
if ! command -v tmux >/dev/null; then
  echo "e2e terminal_tmux: tmux is not installed; skipped"
  exit 77
fi
e2e_os_release ubuntu-jammy
e2e_env TOKEN=tty-token
node=node1.example.test

e2e_run_command bash /run/e2e/e2e/scenarios/terminal_tmux_inside.sh --certname "$node" -E production
e2e_eq "the tmux driver" 0 "$E2E_STATUS"
e2e_eq "installer exit status" 0 "$(cat "$E2E_OUT/tty-status" 2>/dev/null)"
# The screen, without the empty rows below the text and trailing blanks.
screen=$(sed -E 's/[[:space:]]+$//; s/time=[0-9T:.+Z-]+ /time=T /' "$E2E_OUT/screen.txt" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
e2e_eq "the screen" "
 ⚙️  fenwarde-install version v1.11.3
 ⚙️  Configuring Fenwarde on $node with Openvox Server $E2E_DEFAULT_PUPPET_SERVER and environment production
 ⚙️  Running this tool will install and configure Openvox agent in your system.
 ❔ Please confirm to continue (Yes/No)? yes

  ✔ Verifying Token
  ✔ Checking Compatibility
  time=T level=WARN msg=\"agent packages are not pinned: installing unchecked\" package=openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb
  ✔ Installing Openvox
  ✔ Configuring Openvox
  ✔ Running Openvox

  🎉 Success!

 Head to https://$E2E_PORTAL_HOST/user/servers to add role and subscription." "$screen"
e2e_eq "no line holds a spinner frame" 0 "$(grep -c '[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏]' "$E2E_OUT/screen.txt" || true)"
ansi=$(cat "$E2E_OUT/screen-ansi.txt")
e2e_contains "colour on a terminal: green tick" "$ansi" $'\e[32m✔'
e2e_contains "colour on a terminal: green Success!" "$ansi" $'\e[32mSuccess!'
e2e_contains "colour on a terminal: yellow certname" "$ansi" $'\e[33m'"$node"
e2e_eq "the install happened" "1 1 1" "$(e2e_count verify) $(e2e_count status) $(e2e_count report)"
e2e_end
