#!/usr/bin/env bash
# Hosts whose OpenVox agent is older than the pinned one (8.x and 7.x),
# enrolled by an earlier release of the installer (its puppet.conf, plus a
# setting of the administrator's), on Ubuntu, Rocky, SLES and Turris OS with
# the fake package tools. Per family and version, as a table:
#   - the dry run names the upgrade (from, to, the package command) and runs
#     nothing
#   - the plain install upgrades it in place: the family's upgrade command
#     (dpkg's conffile question answered: the fake apt fails without it, as
#     dpkg does on an empty standard input), no other agent's service
#     stopped first, the certificate and key byte for byte the old ones and
#     no certificate request, the certname kept, puppet.conf written as every
#     install writes it, the setting it does not carry named and the old file
#     kept, no puppet.conf.dpkg-dist or .rpmnew left, one agent in the
#     package database, the result's agent.upgraded and versions, the install
#     log's record
#   - a failing package step (8.x): the old agent still there and the
#     message saying so; the result says which version is installed
# Then, on Ubuntu: another --certname refused; --migrate upgrades the same
# way, keeping the server without --puppet-server; --reenrol upgrades and
# enrols afresh; status before and after an upgrade (text and JSON).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
source "$(dirname "$0")/screen.sh"

e2e_begin upgrade
node=node5.e2e.test
server=puppet.e2e.test
result=/run/e2e/out/result.json
e2e_puppet_host "$server"
conf=/etc/puppetlabs/puppet/puppet.conf
new_conf="$(e2e_managed_conf "$server" "$node")"$'\n'
# The administrator's: a setting the installer does not write, and one it
# writes with another value.
old_conf="${new_conf}runinterval = 1h
noop = false
"

# old_openvox OS PACKAGE=VERSION: an OpenVox agent of that version, enrolled
# as $node with $server by an earlier release of the installer.
old_openvox() {
  rm -rf "$E2E_WORK/config/preset" "$E2E_WORK/config/fakes.env" "$E2E_WORK/config/fakes.rules"
  e2e_os_release "$1"
  e2e_agent_installed
  e2e_agent_cert "$node"
  e2e_preset "$conf" "$old_conf"
  e2e_fake_env FAKE_PACKAGES "$2"
}
preset=$E2E_WORK/config/preset
cert_sha() { openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/.*=//'; }
# Every call, one a line.
calls() { e2e_calls | paste -sd '|'; }

# OS | package database | the package's own puppet.conf its tool leaves |
# the package step's commands ("|"-joined) | what the set-up line names
cases=(
  "ubuntu-jammy|openvox-agent=8.10.0-1+ubuntu22.04|dpkg-dist|apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold /tmp/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb|package openvox-agent"
  "ubuntu-jammy|openvox-agent=7.34.0-1+ubuntu22.04|dpkg-dist|apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold /tmp/openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb|package openvox-agent"
  "rocky-9|openvox-agent=8.10.0-1.el9|rpmnew|yum install /tmp/openvox-agent-8.28.1-1.el9.x86_64.rpm -y|package openvox-agent"
  "rocky-9|openvox-agent=7.34.0-1.el9|rpmnew|yum install /tmp/openvox-agent-8.28.1-1.el9.x86_64.rpm -y|package openvox-agent"
  "sles-15|openvox-agent=8.10.0-1.sles15|rpmnew|rpm -Uvh /tmp/openvox-agent-8.28.1-1.sles15.x86_64.rpm|package openvox-agent"
  "sles-15|openvox-agent=7.34.0-1.sles15|rpmnew|rpm -Uvh /tmp/openvox-agent-8.28.1-1.sles15.x86_64.rpm|package openvox-agent"
  "turris|openvox=8.10.0||gem install -v 8.28.1 --no-document openvox|gem uninstall -x -v 8.10.0 openvox|gem openvox"
  "turris|openvox=7.34.0||gem install -v 8.28.1 --no-document openvox|gem uninstall -x -v 7.34.0 openvox|gem openvox"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -a f <<<"$c"
  os=${f[0]} pkg=${f[1]%%=*} version=${f[1]#*=} leftover=${f[2]} named=${f[-1]}
  commands=("${f[@]:3:${#f[@]}-4}")
  upstream=${version%%-*}
  major=${upstream%%.*}
  t="$os $upstream"
  line="this host runs OpenVox agent $upstream ($named, the all-in-one layout), enrolled as $node with $server:443: it is upgraded in place to 8.28.1"
  ((major == 8)) || line+=" (a major upgrade, from agent $major)"
  line+=", its certificate kept"
  old_openvox "$os" "$pkg=$version"
  fp=$(cert_sha "$preset/etc/puppetlabs/puppet/ssl/certs/$node.pem")

  # The plan.
  e2e_run --puppet-server "$server" --yes --dry-run
  plan=$(e2e_screen)
  e2e_eq "$t: dry run: exit status" 0 "$E2E_STATUS"
  e2e_contains "$t: dry run: the agent found" "$plan" "agent found: $line"
  e2e_contains "$t: dry run: from, to" "$plan" \
    "OpenVox agent $upstream ($named, the all-in-one layout) is upgraded in place to 8.28.1: its SSL directory and certificate stay as they are"
  for cmd in "${commands[@]}"; do e2e_contains "$t: dry run: $cmd" "$plan" "$cmd"; done
  e2e_contains "$t: dry run: not carried" "$plan" \
    "not carried from $conf (the configuration is written as every install writes it): [agent] noop = false (written: true), [agent] runinterval"
  e2e_contains "$t: dry run: the old puppet.conf kept" "$plan" "copy $conf to $conf.upgraded-"
  if [[ -n $leftover ]]; then
    e2e_contains "$t: dry run: the package's own puppet.conf removed" "$plan" "removes $conf.$leftover"
  fi
  e2e_eq "$t: dry run: nothing run, nothing downloaded" "|0" "$(calls)|$(e2e_count repository)"

  # The upgrade.
  e2e_run --puppet-server "$server" --yes --result-file "$result"
  screen=$(e2e_screen)
  e2e_eq "$t: exit status" 0 "$E2E_STATUS"
  e2e_contains "$t: success" "$screen" "🎉 Success!"
  e2e_contains "$t: the set-up line" "$screen" " ⚙️  $line"
  e2e_not_contains "$t: no second agent" "$(cat "$E2E_OUT/stdout" "$E2E_OUT/stderr")" "two agents"
  all=$(calls)
  for cmd in "${commands[@]}"; do e2e_contains "$t: $cmd" "$all" "$cmd"; done
  e2e_not_contains "$t: no other agent's service stopped before the package step" \
    "${all%%"${commands[0]}"*}" "ensure=stopped"
  e2e_check "$t: the certificate byte for byte" cmp -s "$preset/etc/puppetlabs/puppet/ssl/certs/$node.pem" \
    "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$node.pem"
  e2e_check "$t: the key byte for byte" cmp -s "$preset/etc/puppetlabs/puppet/ssl/private_keys/$node.pem" \
    "$E2E_TREE/etc/puppetlabs/puppet/ssl/private_keys/$node.pem"
  e2e_missing "$t: no certificate request" /etc/puppetlabs/puppet/ssl/certificate_requests
  e2e_file_eq "$t: puppet.conf as every install writes it" "$conf" "$new_conf"
  e2e_contains "$t: the setting not carried named" "$screen" \
    "not carried from $conf (the configuration is written as every install writes it): [agent] noop = false (written: true), [agent] runinterval"
  kept=$(cd "$E2E_TREE" && ls -d etc/puppetlabs/puppet/puppet.conf.upgraded-* 2>/dev/null || true)
  e2e_eq "$t: the old puppet.conf kept, root's alone" "600" "$([[ -n $kept ]] && stat -c %a "$E2E_TREE/$kept")"
  e2e_check "$t: the copy is the old file" cmp -s "$preset$conf" "$E2E_TREE/$kept"
  e2e_contains "$t: the copy named" "$screen" "the previous $conf is kept in /$kept (mode 0600)"
  e2e_eq "$t: no package copy of puppet.conf left" "" \
    "$(cd "$E2E_TREE" && ls etc/puppetlabs/puppet/ | grep -E 'dpkg-dist|rpmnew' || true)"
  if [[ -n $leftover ]]; then
    e2e_contains "$t: the package's own puppet.conf removed" "$screen" \
      "removed $conf.$leftover, the package's own puppet.conf (the installer's is written)"
  fi
  e2e_eq "$t: one agent in the package database" "$([[ $pkg == openvox ]] && echo "openvox 8.28.1" || echo "openvox-agent 8.28.1-1")" \
    "$(grep "^$pkg " "$E2E_OUT/packages")"
  e2e_result_valid "$t: the result's schema"
  e2e_eq "$t: the result" \
    "[\"enrolled\",true,\"$([[ $pkg == openvox ]] && echo 8.28.1 || echo 8.28.1-1)\",\"$version\",false,\"$fp\",\"$fp\",\"$node\"]" \
    "$(e2e_result '[.outcome, .agent.upgraded, .agent.version, .agent.previous.version, .agent.previous.kept, .agent.previous.certificate_sha256, .certificate_sha256, .certname]')"
  e2e_check "$t: the install log: the agent upgraded" grep -q '"msg":"agent upgraded".*"version":"8.28.1' \
    "$E2E_TREE/var/log/fenwarde-install.log"
  if ((major < 8)); then
    e2e_contains "$t: a major upgrade, said" "$screen" \
      "a major upgrade, from agent $major to 8: the settings agent $major itself calls deprecated are named as such when they are not carried; what agent 8 reads otherwise is in OpenVox 8's release notes"
  else
    e2e_not_contains "$t: no major upgrade" "$screen" "a major upgrade"
  fi
  e2e_contains "$t: the closing line" "$screen" \
    "upgraded: $node now runs OpenVox agent 8.28.1 (from $pkg $version), with its certificate"

  # A failing package step: the old agent is still there, and says so.
  ((major == 8)) || continue
  last=${commands[-1]}
  e2e_fake_exit "${last%% *}" 100 "${last#* }"
  e2e_run --puppet-server "$server" --yes --result-file "$result"
  out=$(cat "$E2E_OUT/stdout" "$E2E_OUT/stderr")
  e2e_eq "$t: failing: exit status" 1 "$E2E_STATUS"
  if [[ $pkg == openvox ]]; then
    # The new gem is in, the old one could not be removed.
    e2e_contains "$t: failing: the message" "$out" \
      "OpenVox agent 8.28.1 is installed, but the gem of OpenVox agent 8.10.0 could not be removed (exit status 100): $last removes it; OpenVox agent 8.28.1 (gem openvox, the all-in-one layout) is installed, with the old configuration and certificate, and can run (puppet agent -t); run fenwarde-install again to finish"
    e2e_eq "$t: failing: the result" '["failed",false,"8.28.1"]' \
      "$(e2e_result '[.outcome, .agent.upgraded, .agent.version]')"
  else
    e2e_contains "$t: failing: the message" "$out" \
      "; the upgrade did not take place: OpenVox agent 8.10.0 (package openvox-agent, the all-in-one layout) is still installed and can run (/opt/puppetlabs/puppet/bin/puppet agent -t), its certificate and configuration as they were"
    e2e_check "$t: failing: the package database untouched" test ! -e "$E2E_OUT/packages"
    e2e_eq "$t: failing: the result" "[\"failed\",false,\"$version\"]" \
      "$(e2e_result '[.outcome, .agent.upgraded, .agent.version]')"
  fi
  e2e_exists "$t: failing: the old agent's program" /opt/puppetlabs/puppet/bin/puppet
  e2e_file_eq "$t: failing: puppet.conf as it was" "$conf" "$old_conf"
  e2e_check "$t: failing: the certificate as it was" cmp -s "$preset/etc/puppetlabs/puppet/ssl/certs/$node.pem" \
    "$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$node.pem"
  e2e_check "$t: failing: the install log names the version" grep -q \
    "\"msg\":\"agent installed\".*\"version\":\"$([[ $pkg == openvox ]] && echo 8.28.1 || echo "$version")\"" \
    "$E2E_TREE/var/log/fenwarde-install.log"
done

# ---- Another certname: refused, the ways on named, nothing run.
old_openvox ubuntu-jammy openvox-agent=8.10.0-1+ubuntu22.04
fp=$(cert_sha "$preset/etc/puppetlabs/puppet/ssl/certs/$node.pem")
e2e_run --puppet-server "$server" --certname other.e2e.test --yes
e2e_eq "another certname: exit status" 1 "$E2E_STATUS"
e2e_contains "another certname: refused" "$(cat "$E2E_OUT/stdout" "$E2E_OUT/stderr")" \
  "OpenVox agent 8.10.0 (package openvox-agent, the all-in-one layout) is upgraded in place, keeping the certname $node of its certificate, and --certname names other.e2e.test: leave --certname out, or enrol as other.e2e.test afresh with --reenrol. Nothing was installed"
e2e_eq "another certname: nothing run" "" "$(calls)"
# The same certname given is fine (a dry run shows it).
e2e_run --puppet-server "$server" --certname "$node" --dry-run
e2e_eq "the same certname: planned" 0 "$E2E_STATUS"

# ---- --migrate: the same upgrade; the server and environment kept as
# --migrate keeps them (no --puppet-server needed).
e2e_run --migrate --yes --result-file "$result"
screen=$(e2e_screen)
e2e_eq "--migrate: exit status" 0 "$E2E_STATUS"
e2e_contains "--migrate: the banner with the server kept" "$screen" \
  "Configuring Fenwarde on $node with Openvox Server $server:443 and environment production"
e2e_contains "--migrate: the same set-up line" "$screen" \
  " ⚙️  this host runs OpenVox agent 8.10.0 (package openvox-agent, the all-in-one layout), enrolled as $node with $server:443: it is upgraded in place to 8.28.1, its certificate kept"
e2e_contains "--migrate: the upgrade command" "$(calls)" "apt install -y -o Dpkg::Options::=--force-confdef"
e2e_eq "--migrate: nothing stopped first, no migration's copy" "apt update|" \
  "$(e2e_calls | head -n 1)|$(cd "$E2E_TREE" && ls -d etc/puppetlabs/puppet/puppet.conf.migrated-* 2>/dev/null || true)"
e2e_eq "--migrate: upgraded, the certificate kept" "[true,\"$fp\"]" "$(e2e_result '[.agent.upgraded, .certificate_sha256]')"

# ---- --reenrol: upgraded in place, and a fresh enrolment.
e2e_run --puppet-server "$server" --reenrol --yes --result-file "$result"
screen=$(e2e_screen)
e2e_eq "--reenrol: exit status" 0 "$E2E_STATUS"
e2e_contains "--reenrol: the set-up line" "$screen" \
  "this host runs OpenVox agent 8.10.0 (package openvox-agent, the all-in-one layout), enrolled as $node with $server:443: it is upgraded in place to 8.28.1, and enrols afresh (--reenrol)"
e2e_contains "--reenrol: the upgrade command" "$(calls)" "apt install -y -o Dpkg::Options::=--force-confdef"
e2e_check "--reenrol: the old SSL directory moved aside" bash -c "ls -d '$E2E_TREE'/etc/puppetlabs/puppet/ssl.replaced-*"
e2e_eq "--reenrol: upgraded, another certificate" "true" \
  "$(e2e_result "[.agent.upgraded, .certificate_sha256 != \"$fp\"] | all")"

# ---- status: the installed version beside the pinned one, an upgrade
# available; none after the upgrade.
e2e_run_command bash -c '/run/e2e/bin/fenwarde-install status --offline; echo "status $?"
  /run/e2e/bin/fenwarde-install status --offline --json >out/before.json
  bin/run-installer --puppet-server '"$server"' --yes >out/install.out 2>&1
  /run/e2e/bin/fenwarde-install status --offline --json >out/after.json; true'
text=$(e2e_screen)
e2e_contains "status: the agent's line" "$text" \
  "agent         OpenVox agent 8.10.0 (package openvox-agent, the all-in-one layout), pinned 8.28.1: upgrade available"
e2e_contains "status: the note" "$text" \
  "OpenVox agent 8.10.0 is older than the pinned 8.28.1: fenwarde-install upgrades it in place, keeping its certificate"
e2e_contains "status: still enrolled" "$text" "status 0"
e2e_status_valid "status: before: the schema" "$E2E_OUT/before.json"
e2e_status_valid "status: after: the schema" "$E2E_OUT/after.json"
e2e_eq "status: before, after" \
  '{"version":"8.10.0-1+ubuntu22.04","pinned_version":"8.28.1","upgrade_available":true} {"version":"8.28.1-1","pinned_version":"8.28.1","upgrade_available":false}' \
  "$(for w in before after; do jq -c '.agent | {version, pinned_version, upgrade_available}' "$E2E_OUT/$w.json"; done | paste -sd ' ')"

e2e_end
