#!/usr/bin/env bash
# The one question of a managed install, answered on standard input: a no
# (or anything but y/yes) and the end of input stop before anything is
# verified or installed, with status 0; empty lines ask again; a final
# answer without a line feed still counts.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin confirmation
e2e_os_release ubuntu-jammy
e2e_env TOKEN=confirm-token
node=node1.example.test
question=" ❔ Please confirm to continue (Yes/No)? "
head=$'\n ⚙️  fenwarde-install version v1.11.3\n ⚙️  Configuring Fenwarde on '"$node"' with Openvox Server '"$E2E_DEFAULT_PUPPET_SERVER"$' and environment master\n ⚙️  Running this tool will install and configure Openvox agent in your system.'

declined() {
  local name=$1
  e2e_eq "$name: exit status" 0 "$E2E_STATUS"
  e2e_eq "$name: the terminal" "$head
$question
 Exiting the setup..." "$(e2e_screen)"
  e2e_eq "$name: no token verification, no probe, no download" "grpc" "$(e2e_records | jq -r .kind | paste -sd' ')"
  e2e_eq "$name: nothing run but the first echo" $'stdout\tStarting Fenwarde Install Setup' "$(e2e_log_lines)"
  e2e_eq "$name: no package tool" "" "$(e2e_calls)"
  e2e_eq "$name: no file written" "" "$(cat "$E2E_OUT/tree.txt")"
}

for answer in no $'no\n' $'n\n' $'yes please\n' $'ye\n'; do
  e2e_stdin "$answer"
  e2e_run --certname "$node"
  declined "answer $(printf '%q' "$answer")"
done

# No standard input at all: the end of input declines.
rm -f "$E2E_WORK/config/stdin"
_e2e_has_stdin=0
e2e_run --certname "$node"
declined "end of input"

# Empty lines ask again (the answers are not echoed: no terminal here), and
# a final " YES " without a line feed is a yes.
e2e_stdin $'\n  \n YES '
e2e_run --certname "$node"
e2e_eq "asked again: exit status" 0 "$E2E_STATUS"
screen=$(e2e_screen)
e2e_eq "asked again: the question three times on one line, then the steps" "$head
$question$question$question
  … Verifying Token" "$(sed -n '1,6p' <<<"$screen")"
e2e_check "asked again: success" grep -qxF "  🎉 Success!" <<<"$screen"
e2e_eq "asked again: token verified" 1 "$(e2e_count verify)"
e2e_end
