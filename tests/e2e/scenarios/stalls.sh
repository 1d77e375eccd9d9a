#!/usr/bin/env bash
# Peers that take a request and then stall: every wait of the installer is
# bounded. An API that never answers the token check and a repository that
# sends its headers and then a byte every 5 s each end the install with a
# clear error and nothing installed; a log server that takes every call and
# never reads it costs one bound for the whole install, which succeeds.
# Each case waits out the real 30 s bound.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin stalls
e2e_os_release ubuntu-jammy
token='tok-st4ll'
e2e_env "TOKEN=$token"
e2e_stdin $'yes\n'
node=node1.example.test
pkg=openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb

# 1. The API takes the token request and never answers.
e2e_peers --sequence verify=stall
e2e_run --certname "$node"
e2e_eq "API stall: exit status" 1 "$E2E_STATUS"
e2e_eq "API stall: the last lines" "  ❌ Verifying Token
time=T level=ERROR msg=\"Get \\\"$E2E_API_URL/servers/install-script/verify/certname/$node\\\": did not answer within 30 s\"" \
  "$(e2e_screen | tail -n 2)"
e2e_eq "API stall: nothing installed" "" "$(e2e_calls)"
e2e_not_contains "API stall: no token on the terminal" "$(cat "$E2E_OUT/stdout" "$E2E_OUT/stderr")" "st4ll"
_e2e_peers_args=()

# 2. The repository sends its headers, then one byte every 5 s.
e2e_peers --sequence repository=trickle:5000
e2e_run --certname "$node"
e2e_eq "repository trickle: exit status" 1 "$E2E_STATUS"
e2e_eq "repository trickle: the last lines" "  ❌ Installing Openvox
time=T level=ERROR msg=\"failed to install puppet: download failed: Get \\\"$E2E_REPOSITORY_URL/openvox/apt/pool/openvox8/o/openvox-agent/$pkg\\\": stalled: less than 1024 bytes/s for 30 s\"" \
  "$(e2e_screen | tail -n 2)"
e2e_eq "repository trickle: nothing installed" $'apt update\napt install -y iptables' "$(e2e_calls)"
e2e_eq "repository trickle: nothing left in /tmp" "" "$(ls -A "$E2E_TREE/tmp")"
_e2e_peers_args=()

# 3. The log server takes every call and never reads it: the first call that
# runs out of its bound is the last one that waits.
e2e_peers --log-server stall
e2e_run --certname "$node" --debug
e2e_eq "log server stall: exit status" 0 "$E2E_STATUS"
e2e_check "log server stall: success" grep -qxF "  🎉 Success!" <<<"$(e2e_screen)"
e2e_eq "log server stall: one call reached the server, cancelled" "1 true" \
  "$(e2e_count grpc) $(e2e_records grpc | jq -r .cancelled)"
e2e_check "log server stall: later commands skipped the log server" \
  test "$(grep -c '"msg":"log stream skipped"' "$E2E_OUT/stdout")" -ge 8
e2e_eq "log server stall: every command still ran" 6 "$(e2e_calls | wc -l | tr -d ' ')"
e2e_eq "log server stall: report sent" 1 "$(e2e_count report)"
e2e_end
