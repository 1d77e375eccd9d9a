#!/usr/bin/env bash
# Interrupts, crashes and a second installer:
#   1. Ctrl-C in a terminal while the agent package installs (managed): the
#      command's group gets SIGINT, the cross line, "interrupted by SIGINT",
#      status 130, one failure notice, no configuration, the install log
#      ends with 130; no command could reach the terminal (tostop set).
#      At the question: nothing sent, status 130.
#   2. SIGTERM to the installer alone during the agent run (managed): the
#      agent gets it and ends, status 143, the notice, no report.
#   3. The same in opensource mode with an agent that ignores SIGTERM: it is
#      killed after the 10 s bound, status 143.
#   4. SIGTERM during the package install (managed): the notice, nothing
#      installed or run after it.
#   5. SIGKILL during the package download and during the service stops,
#      then a run with the same arguments: success, the files of a clean run,
#      no temporary file left, one last-run report.
#   6. Two installers at once: the second refuses at once with the first's
#      pid, sends nothing, runs nothing; the first succeeds.
#   7. The terminal goes away (SIGHUP) while the package installs
#      (opensource): the install goes on to its end without it.
#   8. A package whose script starts a daemon that keeps the command's
#      output open (managed: the remote-logged runner; opensource: the local
#      one): the install finishes in seconds, an info record names the
#      daemon, and the daemon still runs afterwards.
#   9. SIGTERM while such a package's script holds (managed and
#      opensource): the installer ends within the stop's bound with 143;
#      the daemon still runs.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin interrupts
if ! command -v tmux >/dev/null; then
  echo "e2e interrupts: tmux is not installed; skipped"
  exit 77
fi
e2e_os_release ubuntu-jammy
token='tok-1nterrupt'
node=node1.example.test
pkg=/tmp/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb
log=/var/log/fenwarde-install.log
inside=(bash /run/e2e/e2e/scenarios/interrupts_inside.sh)

# install_log JQ: the install log's records through jq.
install_log() { jq -c "$1" "$E2E_TREE$log"; }
# last_record: the install log's last record, "MSG EXIT_STATUS".
last_record() { tail -n 1 "$E2E_TREE$log" | jq -r '"\(.msg) \(.exit_status)"'; }
reset_case() {
  _e2e_env=()
  _e2e_peers_args=()
  : >"$E2E_WORK/config/fakes.hold"
  : >"$E2E_WORK/config/fakes.env"
}
# tree_listing: the listing of the sandbox's trees after the run; a
# certificate's size varies with its signature, so .pem files show none.
tree_listing() { sed -E 's#^([^ ]+\.pem [^ ]+) [0-9]+$#\1#' "$E2E_OUT/tree.txt"; }
# nothing_left NAME: no fake command was running when the installer ended.
nothing_left() { e2e_eq "$1: no command left running" "" "$(cat "$E2E_OUT/ps-after.txt")"; }

# 1. Ctrl-C in a terminal while the package installs, managed.
e2e_env "TOKEN=$token"
e2e_fake_env FAKE_TTY 1
e2e_fake_hold apt wait "install -y $pkg"
e2e_run_command "${inside[@]}" ctrl-c --certname "$node"
e2e_eq "Ctrl-C: the driver" 0 "$E2E_STATUS"
e2e_eq "Ctrl-C: exit status" 130 "$(cat "$E2E_OUT/tty-status")"
screen=$(sed -E 's/[[:space:]]+$//; s/time=[0-9T:.+Z-]+ /time=T /' "$E2E_OUT/screen.txt" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
e2e_eq "Ctrl-C: the screen ends with the cross line and the error" "  ✔ Checking Compatibility
time=T level=WARN msg=\"agent packages are not pinned: installing unchecked\" package=${pkg#/tmp/}
  ❌ Installing Openvox
time=T level=ERROR msg=\"interrupted by SIGINT\"" "$(tail -n 4 <<<"$screen")"
e2e_eq "Ctrl-C: no spinner frame left" 0 "$(grep -c '[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏]' "$E2E_OUT/screen.txt" || true)"
e2e_eq "Ctrl-C: the package tool's group got SIGINT" "apt INT" "$(cat "$E2E_OUT/signals.log")"
e2e_eq "Ctrl-C: one failure notice, with the certname and no token" "1 $node " \
  "$(e2e_count failure) $(e2e_records failure | jq -r '"\(.certname) \(.params.token)"')"
e2e_eq "Ctrl-C: nothing after the interrupted command" "apt install -y $pkg" "$(e2e_calls | tail -n 1)"
e2e_missing "Ctrl-C: no configuration" /etc/puppetlabs/puppet/puppet.conf
e2e_missing "Ctrl-C: no install-date fact" /etc/puppetlabs/facter/facts.d/new_installation.yaml
e2e_eq "Ctrl-C: the install log ends with 130" "install ended 130" "$(last_record)"
e2e_eq "Ctrl-C: the error in the install log" '"interrupted by SIGINT"' \
  "$(install_log 'select(.level == "ERROR") | .msg' | tail -n 1)"
e2e_eq "Ctrl-C: no command could reach the terminal (tostop set)" \
  "apt update: no terminal
apt install -y iptables: no terminal
apt install -y $pkg: no terminal" "$(cat "$E2E_OUT/tty.log")"
e2e_not_contains "Ctrl-C: no token on the terminal" "$(cat "$E2E_OUT/screen.txt")" "1nterrupt"
reset_case

# 1b. Ctrl-C at the question: nothing was done, nothing is sent.
e2e_env "TOKEN=$token"
e2e_run_command "${inside[@]}" ctrl-c-at-question --certname "$node"
e2e_eq "Ctrl-C at the question: exit status" 130 "$(cat "$E2E_OUT/tty-status")"
screen=$(sed -E 's/[[:space:]]+$//; s/time=[0-9T:.+Z-]+ /time=T /' "$E2E_OUT/screen.txt" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
e2e_eq "Ctrl-C at the question: the last lines" " ❔ Please confirm to continue (Yes/No)? ^C
time=T level=ERROR msg=\"interrupted by SIGINT\"" "$(tail -n 2 <<<"$screen")"
e2e_eq "Ctrl-C at the question: nothing sent, nothing run" "0 0 " \
  "$(e2e_count verify) $(e2e_count failure) $(e2e_calls)"
e2e_eq "Ctrl-C at the question: the install log ends with 130" "install ended 130" "$(last_record)"
reset_case

# 2. SIGTERM to the installer alone during the agent run, managed.
e2e_env "TOKEN=$token"
e2e_fake_hold puppet wait 'agent *'
e2e_run_command "${inside[@]}" signal TERM --certname "$node"
e2e_eq "SIGTERM, agent run: exit status" 143 "$(cat "$E2E_OUT/installer-status")"
e2e_eq "SIGTERM, agent run: the agent's group got SIGTERM" "puppet TERM" "$(cat "$E2E_OUT/signals.log")"
nothing_left "SIGTERM, agent run"
e2e_eq "SIGTERM, agent run: the last lines" "  ❌ Running Openvox
time=T level=ERROR msg=\"interrupted by SIGTERM\"" "$(e2e_screen | tail -n 2)"
e2e_eq "SIGTERM, agent run: one notice, no report" "1 0" "$(e2e_count failure) $(e2e_count report)"
e2e_eq "SIGTERM, agent run: the install log ends with 143" "install ended 143" "$(last_record)"
e2e_eq "SIGTERM, agent run: the agent run's log call, the last one, cancelled" "true" \
  "$(e2e_records grpc | tail -n 1 | jq -r .cancelled)"
reset_case

# 3. The same in opensource mode, with an agent that ignores SIGTERM: killed
# once the 10 s bound has passed.
e2e_puppet_host puppet.e2e.test
e2e_fake_hold puppet deaf 'agent *'
e2e_run_command "${inside[@]}" signal TERM --certname "$node" --puppet-server puppet.e2e.test
e2e_eq "deaf agent: exit status" 143 "$(cat "$E2E_OUT/installer-status")"
e2e_eq "deaf agent: it got SIGTERM and ignored it" "puppet TERM ignored" "$(sort -u "$E2E_OUT/signals.log")"
nothing_left "deaf agent"
e2e_eq "deaf agent: killed after the bound" 10000 \
  "$(install_log 'select(.msg == "command still running after its stop signal: killed") | .bound_ms')"
e2e_eq "deaf agent: the agent command's end" "signal: killed" \
  "$(install_log 'select(.msg == "command finished" and (.command | startswith("puppet agent"))) | .result' | jq -r .)"
e2e_eq "deaf agent: the last lines" "  ❌ Running Openvox
time=T level=ERROR msg=\"interrupted by SIGTERM\"" "$(e2e_screen | tail -n 2)"
e2e_eq "deaf agent: the install log ends with 143" "install ended 143" "$(last_record)"
e2e_eq "deaf agent: nothing sent to the operator" "0 0" "$(e2e_count failure) $(e2e_count grpc)"
reset_case

# 4. SIGTERM during the package install, managed.
e2e_env "TOKEN=$token"
e2e_fake_hold apt wait "install -y $pkg"
e2e_run_command "${inside[@]}" signal TERM --certname "$node"
e2e_eq "SIGTERM, package install: exit status" 143 "$(cat "$E2E_OUT/installer-status")"
e2e_eq "SIGTERM, package install: apt got SIGTERM" "apt TERM" "$(cat "$E2E_OUT/signals.log")"
nothing_left "SIGTERM, package install"
e2e_eq "SIGTERM, package install: the failure notice" 1 "$(e2e_count failure)"
e2e_eq "SIGTERM, package install: nothing run after it" "apt update
apt install -y iptables
apt install -y $pkg" "$(e2e_calls)"
e2e_missing "SIGTERM, package install: no agent" /opt/puppetlabs/bin/puppet
e2e_missing "SIGTERM, package install: no configuration" /etc/puppetlabs/puppet/puppet.conf
e2e_eq "SIGTERM, package install: the install log ends with 143" "install ended 143" "$(last_record)"
reset_case

# 5. SIGKILL at two steps, then the same arguments again; compared with a
# clean run.
e2e_env "TOKEN=$token"
e2e_run --yes --certname "$node"
e2e_eq "clean run: exit status" 0 "$E2E_STATUS"
clean_tree=$(tree_listing)
clean_conf=$(cat "$E2E_TREE/etc/puppetlabs/puppet/puppet.conf")
e2e_peers --sequence repository=trickle:5000,200
e2e_fake_hold puppet wait 'resource service puppet *'
e2e_run_command "${inside[@]}" kill9-rerun --certname "$node"
e2e_eq "SIGKILL: the statuses of the three runs" "137 137 0" "$(cat "$E2E_OUT/statuses")"
e2e_check "SIGKILL: the first run left its download's temporary file" \
  grep -q '^\.openvox-agent_.*\.tmp-' "$E2E_OUT/tmp-after-kill-1.txt"
e2e_eq "SIGKILL: the files of a clean run" "$clean_tree" "$(tree_listing)"
e2e_eq "SIGKILL: puppet.conf of a clean run" "$clean_conf" "$(cat "$E2E_TREE/etc/puppetlabs/puppet/puppet.conf")"
e2e_fact_ok "SIGKILL: the install-date fact"
e2e_eq "SIGKILL: one last-run report" 1 "$(e2e_count report)"
e2e_check "SIGKILL: success" grep -qxF "  🎉 Success!" <<<"$(e2e_screen)"
e2e_eq "SIGKILL: the install log ends with 0" "install ended 0" "$(last_record)"
reset_case

# 6. Two installers at once.
e2e_env "TOKEN=$token"
e2e_fake_hold apt wait 'update'
e2e_run_command "${inside[@]}" two --certname "$node"
e2e_eq "two installers: the second's status" 1 "$(cat "$E2E_OUT/second-status")"
e2e_eq "two installers: the second's refusal" \
  "level=ERROR msg=\"another fenwarde-install is already running (pid $(cat "$E2E_OUT/first-pid"))\"" \
  "$(sed -E 's/^time=[^ ]+ //' "$E2E_OUT/second-stderr")"
e2e_not_contains "two installers: the second asked nothing" "$(cat "$E2E_OUT/second-stdout")" "Please confirm"
e2e_eq "two installers: one token check, each command once" "1 1" \
  "$(e2e_count verify) $(e2e_calls apt | grep -c '^apt update$')"
e2e_eq "two installers: the first succeeded" 0 "$(cat "$E2E_OUT/installer-status")"
e2e_eq "two installers: one last-run report" 1 "$(e2e_count report)"
reset_case

# 7. The terminal goes away while the package installs, opensource: the
# install goes on.
e2e_puppet_host puppet.e2e.test
e2e_fake_hold apt wait "install -y $pkg"
e2e_run_command "${inside[@]}" hangup --certname "$node" --puppet-server puppet.e2e.test
e2e_eq "hangup: the driver" 0 "$E2E_STATUS"
e2e_eq "hangup: the install log ends with 0" "install ended 0" "$(last_record)"
e2e_eq "hangup: the record of the hangup" "WARN SIGHUP" \
  "$(install_log 'select(.msg == "the terminal hung up: the install goes on without it") | "\(.level) \(.signal)"' | jq -r .)"
e2e_eq "hangup: the command was not told" "" "$(cat "$E2E_OUT/signals.log" 2>/dev/null)"
e2e_file_eq "hangup: puppet.conf" /etc/puppetlabs/puppet/puppet.conf "$(e2e_managed_conf puppet.e2e.test "$node")"$'\n'
# (The package database's query for an agent already there finds none: its
# exit status 1 is not a command of the install.)
e2e_eq "hangup: every command after it ran" "exit status 0" \
  "$(install_log 'select(.msg == "command finished" and (.command | startswith("dpkg-query") | not)) | .result' |
    jq -r . | sort -u)"
reset_case

# 8. A daemon that the package's script starts holds the command's output.
# kept_open: the info records naming what kept a command's output, "PID NAME".
kept_open() {
  install_log 'select(.msg == "the command has ended but another process keeps its output open: not waiting for it") |
    "\(.pid) \(.process)"' | jq -r .
}
# mode_args MODE: the environment and the arguments (in args) of a managed
# or an opensource install.
mode_args() {
  if [[ $1 == managed ]]; then
    e2e_env "TOKEN=$token"
    args=(--certname "$node")
  else
    e2e_puppet_host puppet.e2e.test
    args=(--certname "$node" --puppet-server puppet.e2e.test)
  fi
}
for mode in managed opensource; do
  mode_args "$mode"
  e2e_fake_env FAKE_DAEMON 1
  e2e_run_command "${inside[@]}" daemon "${args[@]}"
  e2e_eq "daemon, $mode: exit status" 0 "$(cat "$E2E_OUT/installer-status")"
  e2e_check "daemon, $mode: the install finished in seconds (the daemon sleeps 300 s)" \
    test "$(cat "$E2E_OUT/install-seconds")" -lt 60
  daemon=$(head -n 1 "$E2E_OUT/daemon.pids")
  e2e_eq "daemon, $mode: still running afterwards" "$daemon running" "$(cat "$E2E_OUT/daemons-after")"
  e2e_eq "daemon, $mode: the info record names it" "$daemon sleep" "$(kept_open)"
  e2e_eq "daemon, $mode: the install log ends with 0" "install ended 0" "$(last_record)"
  if [[ $mode == managed ]]; then
    e2e_contains "daemon, managed: the script's lines reached the log server" "$(e2e_log_lines)" \
      "Starting the agent's daemon (pid $daemon)"
  else
    e2e_contains "daemon, opensource: the script's lines on the terminal" "$(cat "$E2E_OUT/stdout")" \
      "Starting the agent's daemon (pid $daemon)"
  fi
  reset_case
done

# 9. SIGTERM while the package's script holds, its daemon holding the output
# (managed: the remote-logged runner; opensource: the local one).
for mode in managed opensource; do
  mode_args "$mode"
  e2e_fake_env FAKE_DAEMON 1
  e2e_fake_hold postinst wait
  e2e_run_command "${inside[@]}" signal TERM "${args[@]}"
  e2e_eq "SIGTERM, daemon, $mode: exit status" 143 "$(cat "$E2E_OUT/installer-status")"
  e2e_check "SIGTERM, daemon, $mode: ended within the stop's bound (10 s) and a small margin" \
    test "$(cat "$E2E_OUT/stop-seconds")" -le 12
  e2e_eq "SIGTERM, daemon, $mode: the script's group got SIGTERM" "postinst TERM" "$(cat "$E2E_OUT/signals.log")"
  e2e_eq "SIGTERM, daemon, $mode: still running afterwards" "$(head -n 1 "$E2E_OUT/daemon.pids") running" \
    "$(cat "$E2E_OUT/daemons-after")"
  e2e_eq "SIGTERM, daemon, $mode: the install log ends with 143" "install ended 143" "$(last_record)"
  reset_case
done
e2e_end
