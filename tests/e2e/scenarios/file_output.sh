#!/usr/bin/env bash
# Standard output to a file (not a terminal), on the three paths a person
# meets most: nothing is animated. Each step is announced once by a line of
# its own when it starts and ends with its tick or cross line; there is no
# spinner frame and no carriage return, and the commands' output and the log
# records come as they are written. The expected outputs are in
# ../golden/file_output, with only the times of the log records ("time=T")
# and the build's operator hosts (@DEFAULT_PUPPET_SERVER@, @PORTAL_HOST@)
# taken out (e2e_file_output).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin file_output
golden=$E2E_DIR/golden/file_output

# check NAME STATUS: the run's status and its output, byte for byte against
# the golden file NAME.out; no frame, no carriage return.
check() {
  local name=$1 status=$2 want got
  e2e_eq "$name: exit status" "$status" "$E2E_STATUS"
  # E2E_UPDATE_GOLDEN=1 writes the golden file from this run (review the diff).
  if [[ ${E2E_UPDATE_GOLDEN:-} == 1 ]]; then e2e_file_output >"$golden/$name.out"; fi
  want=$(cat "$golden/$name.out"; printf x)
  got=$(e2e_file_output; printf x)
  e2e_eq "$name: the output" "${want%x}" "${got%x}"
  e2e_eq "$name: no carriage return" 0 "$(grep -c $'\r' "$E2E_OUT/stdout" || true)"
  e2e_eq "$name: no spinner frame" 0 "$(grep -c '[⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏]' "$E2E_OUT/stdout" || true)"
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
check opensource-agent-fails 1
: >"$E2E_WORK/config/fakes.rules"

e2e_os_release ubuntu-jammy
e2e_env "TOKEN=tok-3xpired"
e2e_peers --status verify=401 --body 'verify={"status":401,"success":false,"error_text":"the token has expired","resolution":"ask for a new token"}'
e2e_run --certname node1.example.test
check managed-token-rejected 1
_e2e_peers_args=()

e2e_run --certname node1.example.test
check managed-success 0
e2e_end
