#!/usr/bin/env bash
# Turris OS: the agent comes as a Ruby gem (opkg, then gem), the agent's
# service is left alone, and an agent run ending with exit code 4 counts as a
# success there, both remote-logged (with a token) and locally (without one).
# gem makes no /etc/puppetlabs (as the real one): the installer makes the
# directories it writes into, with the agent's modes. The same exit code
# fails the run on Ubuntu.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin turris
e2e_os_release turris
e2e_stdin $'yes\n'
e2e_fake_exit puppet 4 'agent *'
node=node4.example.test
gem_calls="opkg update
opkg install ruby ruby-stdlib ruby-dev ruby-gems
gem install -v 8.28.1 --no-document openvox
puppet agent -t --noop --detailed-exitcodes --environment master"

# Managed: remote-logged, the report sent after the accepted run.
e2e_env TOKEN=turris-token
e2e_run --certname "$node"
e2e_eq "managed: exit status" 0 "$E2E_STATUS"
screen=$(e2e_screen)
e2e_eq "managed: result lines" "  ✔ Verifying Token
  ✔ Checking Compatibility
  ✔ Installing Openvox
  ✔ Configuring Openvox
  ✔ Running Openvox" "$(grep -E '^  (✔|❌) ' <<<"$screen")"
e2e_check "managed: success" grep -qxF "  🎉 Success!" <<<"$screen"
e2e_eq "managed: gem path, no service stopped" "$gem_calls" "$(e2e_calls)"
e2e_eq "managed: no repository download" 0 "$(e2e_count repository)"
e2e_contains "managed: the gem's output at the log server" "$(e2e_log_lines)" $'stdout\tfake-gem out: install -v 8.28.1 --no-document openvox'
e2e_eq "managed: report sent" "1 failed" "$(e2e_count report) $(e2e_records report | jq -r '.body | fromjson | .status')"
e2e_eq "managed: no failure notice" 0 "$(e2e_count failure)"
e2e_file_eq "managed: puppet.conf" /etc/puppetlabs/puppet/puppet.conf "$(e2e_managed_conf "$E2E_DEFAULT_PUPPET_SERVER" "$node")"$'\n'
e2e_eq "managed: the directories made with the agent's modes" "drwxr-xr-x drwxr-xr-x drwxr-xr-x" \
  "$(e2e_mode /etc/puppetlabs/puppet/) $(e2e_mode /etc/puppetlabs/facter/) $(e2e_mode /etc/puppetlabs/facter/facts.d/)"

# Opensource: the agent runs locally, its code judged here.
_e2e_env=()
e2e_puppet_host puppet.e2e.test
e2e_run_piped --certname "$node" --puppet-server puppet.e2e.test
e2e_eq "opensource: exit status" 0 "$E2E_STATUS"
e2e_check "opensource: Running Openvox ticked" grep -qxF "  ✔ Running Openvox" <<<"$(e2e_screen)"
e2e_contains "opensource: gem output on the terminal" "$(cat "$E2E_OUT/stdout")" "fake-gem out: install -v 8.28.1 --no-document openvox"
e2e_not_contains "opensource: no stdout error record" "$(cat "$E2E_OUT/stdout")" "stdout error"
e2e_eq "opensource: gem path" "$gem_calls" "$(e2e_calls)"

# The same exit code on Ubuntu is a failed run.
e2e_os_release ubuntu-jammy
e2e_run_piped --certname "$node" --puppet-server puppet.e2e.test
e2e_eq "ubuntu: exit status" 1 "$E2E_STATUS"
screen=$(e2e_screen)
e2e_check "ubuntu: Running Openvox crossed" grep -qxF "  ❌ Running Openvox" <<<"$screen"
e2e_eq "ubuntu: the error record" 'time=T level=ERROR msg="the openvox run failed with exit code 4"' "$(tail -n 1 <<<"$screen")"
e2e_end
