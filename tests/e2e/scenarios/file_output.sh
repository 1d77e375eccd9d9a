#!/usr/bin/env bash
# Standard output to a file (not a terminal): the installer writes what it
# always has, byte for byte, on the three paths a person meets most. The
# expected outputs in ../golden/file_output were written by the installer
# before it learnt to keep a terminal clean; e2e_file_output (screen.sh) takes
# out only what depends on timing (the spinner's redraws, log times) and
# the golden files hold that of the same runs.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin file_output
golden=$E2E_DIR/golden/file_output

# check NAME STATUS RESULT_LINE: the run's status, its output against the
# golden file NAME.out, and the spinner's own bytes as they have always been
# (the last blanking of the step, then its result line).
check() {
  local name=$1 status=$2 result=$3 want got
  e2e_eq "$name: exit status" "$status" "$E2E_STATUS"
  # A log record written during a step waits in the spinner for its next
  # redraw, so where it lands among the commands' output follows the clock:
  # the records and the other lines are compared each in their own order.
  want=$(grep -v '^time=' "$golden/$name.out"; printf x)
  got=$(e2e_file_output | grep -v '^time='; printf x)
  e2e_eq "$name: the output but the log records" "${want%x}" "${got%x}"
  want=$(grep '^time=' "$golden/$name.out"; printf x)
  got=$(e2e_file_output | grep '^time='; printf x)
  e2e_eq "$name: the log records" "${want%x}" "${got%x}"
  e2e_eq "$name: no carriage return but the spinner's" 0 "$(e2e_file_output | grep -c $'\r' || true)"
  local caption=${result#* } plain
  plain=$(e2e_strip_ansi <"$E2E_OUT/stdout")
  e2e_contains "$name: the spinner's first draw" "$plain" $'\r  ⠋ '"$caption  "
  e2e_contains "$name: blanked, then the result line" "$plain" \
    $'\r'"$(printf '%*s' $((${#caption} + 6)) '')"$'\r  '"$result"$'\n'
}

# path                    os            environment, peers, fakes            arguments
# opensource-agent-fails  rocky-9       no token, the agent run exits 1      --puppet-server puppet.e2e.test
# managed-token-rejected  ubuntu-jammy  TOKEN, the API answers 401           (the default server)
# managed-success         ubuntu-jammy  TOKEN                                (the default server)
e2e_stdin $'yes\n'

e2e_os_release rocky-9
e2e_puppet_host puppet.e2e.test
e2e_fake_exit puppet 1 'agent *'
e2e_run --certname node2.example.test --puppet-server puppet.e2e.test
check opensource-agent-fails 1 "❌ Running Openvox"
: >"$E2E_WORK/config/fakes.rules"

e2e_os_release ubuntu-jammy
e2e_env "TOKEN=tok-3xpired"
e2e_peers --status verify=401 --body 'verify={"status":401,"success":false,"error_text":"the token has expired","resolution":"ask for a new token"}'
e2e_run --certname node1.example.test
check managed-token-rejected 1 "❌ Verifying Token"
_e2e_peers_args=()

e2e_run --certname node1.example.test
check managed-success 0 "✔ Running Openvox"
e2e_end
