# Family "migrate" of the real-server scenarios (sourced by
# scenarios/real_agent.sh, which runs real_family_migrate): hosts that already
# run a Puppet agent 7 enrolled with the real server, moved to OpenVox.
#   b. Debian's agent in its own layout (/usr/bin/puppet, /etc/puppet,
#      /var/lib/puppet/ssl; the root's diversion of /usr/bin/puppet undone in
#      a state of this family's own), enrolled and signed: without --migrate
#      the installer stops before its question, nothing installed
#   d. the same host, its package step failing (the repository serves no
#      package): the old agent is untouched and still completes a no-op run
#   a. the same host with --migrate (managed): success; the certificate in
#      /etc/puppetlabs/puppet/ssl byte for byte the old one, the key 0640; no
#      new certificate request at the CA; the first run's report at the API;
#      Debian's package swapped out in the same transaction
#   c. a test-built all-in-one puppet-agent 7 (the real agent under
#      /opt/puppetlabs), enrolled: migrated the same way; agent.previous
# The OpenVox package of this family carries the agent's Ruby code and
# conflicts with and replaces puppet-agent, as OpenVox's does.
real_family_migrate() {
  local node=migrate1.example.test node2=migrate2.example.test pkg=openvox-agent_8.28.1-1+ubuntu22.04_amd64.deb
  local repo=$E2E_WORK/repository/migrate result=/run/e2e/out/result.json t screen cert
  local peers=("${_e2e_peers_args[@]}")
  # A package's status in a state: its own database once a run changed it,
  # else the root's.
  status_in() {
    local db=$E2E_WORK/$1/up/var/lib/dpkg/status
    [[ -f $db ]] || db=$E2E_WORK/root/var/lib/dpkg/status
    sed -n "/^Package: $2\$/,/^\$/s/^Status: //p" "$db"
  }
  # A no-op run that completed: the agent's exit code 0, or 2 with the change
  # the server's catalog makes even in no-op mode.
  completed() { [[ $1 == 0 || $1 == 2 ]] && echo completed || echo "exit code $1"; }
  local debian_version
  debian_version=$(sed -n '/^Package: puppet-agent$/,/^$/s/^Version: //p' "$E2E_WORK/root/var/lib/dpkg/status")
  # The server's CA as it stands (another family may have given it a fresh
  # one) is the one the API trusts for the agent's certificate.
  cp "$REAL_SERVER_CA" "$E2E_WORK/pki/agent-ca.pem"
  t=$SECONDS
  bash "$here/../real/agent-deb.sh" --standalone "$E2E_WORK/root" openvox-agent 8.28.1-1+ubuntu22.04 "$repo" >/dev/null
  bash "$here/../real/agent-deb.sh" --standalone "$E2E_WORK/root" puppet-agent 7.23.0-1bookworm "$repo" >/dev/null
  echo "timing: migrate: packages built in $((SECONDS - t)) s"
  _e2e_peers_args=(--body-file "repository=/run/e2e/repository/migrate/$pkg")

  # ---- Debian's agent in its own layout, enrolled
  t=$SECONDS
  in_root state-migrate-dist bash -c "
    dpkg-divert --rename --remove /usr/bin/puppet >/dev/null &&
    printf '[main]\nserver = $server\nserverport = 443\ncertname = $node\n[agent]\nenvironment = production\nruninterval = 1h\n' >/etc/puppet/puppet.conf &&
    puppet agent -t --noop"
  echo "timing: migrate: Debian's agent enrolled in $((SECONDS - t)) s"
  e2e_eq "migrate: Debian's agent enrolled (its no-op run)" completed "$(completed "$E2E_STATUS")"
  local old=$E2E_WORK/state-migrate-dist/up/var/lib/puppet/ssl
  e2e_check "migrate: its certificate in /var/lib/puppet/ssl" test -f "$old/certs/$node.pem"

  # ---- b. without --migrate (managed: only the failure notice is sent)
  e2e_stdin $'yes\n'
  e2e_env TOKEN=real-agent-token
  in_root state-migrate-dist /run/e2e/bin/run-installer
  screen=$(e2e_screen)
  e2e_eq "no --migrate: exit status" 1 "$E2E_STATUS"
  e2e_contains "no --migrate: the agent named" "$screen" \
    "this host runs Puppet agent 7.23.0 (package puppet-agent, the distribution's layout), enrolled as $node with $server:443"
  e2e_contains "no --migrate: the two ways on" "$(cat "$E2E_OUT/stderr")" \
    "Run fenwarde-install again with --migrate to replace it with OpenVox agent 8.28.1 keeping its certificate, certname, server and environment, or with --reenrol"
  e2e_not_contains "no --migrate: before the question" "$screen" "Please confirm"
  e2e_eq "no --migrate: nothing installed" "" "$(status_in state-migrate-dist openvox-agent)"
  e2e_eq "no --migrate: nothing sent but the failure notice" "0 1 0 0" \
    "$(e2e_count verify) $(e2e_count failure) $(e2e_count grpc) $(e2e_count repository)"

  # ---- d. the package step failing
  rm -rf "$E2E_WORK/state-migrate-fail"
  cp -a "$E2E_WORK/state-migrate-dist" "$E2E_WORK/state-migrate-fail"
  _e2e_peers_args=(--body "repository=not a package")
  in_root state-migrate-fail /run/e2e/bin/run-installer --migrate --yes
  e2e_eq "package step failing: exit status" 1 "$E2E_STATUS"
  e2e_contains "package step failing: what is left" "$(cat "$E2E_OUT/stdout" "$E2E_OUT/stderr")" \
    "Puppet agent 7.23.0 (package puppet-agent, the distribution's layout) is still installed and can run"
  e2e_eq "package step failing: Debian's agent still installed" "install ok installed" \
    "$(status_in state-migrate-fail puppet-agent)"
  e2e_eq "package step failing: no OpenVox" "" "$(status_in state-migrate-fail openvox-agent)"
  in_root state-migrate-fail puppet agent -t --noop
  e2e_eq "package step failing: the old agent completes a no-op run" completed "$(completed "$E2E_STATUS")"
  rm -rf "$E2E_WORK/state-migrate-fail"
  _e2e_peers_args=(--body-file "repository=/run/e2e/repository/migrate/$pkg")

  # ---- a. --migrate
  : >"$REAL_SERVER_ACCESS_LOG"
  t=$SECONDS
  in_root state-migrate-dist /run/e2e/bin/run-installer --migrate --yes --result-file "$result"
  echo "timing: migrate: Debian's agent migrated in $((SECONDS - t)) s"
  screen=$(e2e_screen)
  e2e_eq "migrate: exit status" 0 "$E2E_STATUS"
  e2e_contains "migrate: success" "$screen" "🎉 Success!"
  e2e_contains "migrate: the banner keeps the certname and server" "$screen" \
    "Configuring Fenwarde on $node with Openvox Server $server:443 and environment production"
  cert=$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$node.pem
  e2e_check "migrate: the certificate byte for byte the old one" cmp "$old/certs/$node.pem" "$cert"
  e2e_check "migrate: the key byte for byte the old one" \
    cmp "$old/private_keys/$node.pem" "$E2E_TREE/etc/puppetlabs/puppet/ssl/private_keys/$node.pem"
  e2e_eq "migrate: the key's mode" "-rw-r-----" "$(e2e_mode "/etc/puppetlabs/puppet/ssl/private_keys/$node.pem")"
  e2e_eq "migrate: no certificate request at the CA" 0 "$(grep -c 'certificate_request' "$REAL_SERVER_ACCESS_LOG" || true)"
  e2e_contains "migrate: the first run's catalog for the kept certname" "$(cat "$REAL_SERVER_ACCESS_LOG")" \
    "\"POST /puppet/v3/catalog/$node?environment=production HTTP/1.1\" 200"
  e2e_eq "migrate: the report at the API with the carried certificate" "204 true $node" \
    "$(e2e_records report | jq -r '"\(.status) \(.client_cert_verified) \(.client_cert_cn)"')"
  e2e_eq "migrate: OpenVox installed, Debian's agent swapped out" "install ok installed|deinstall ok config-files" \
    "$(status_in state-migrate-dist openvox-agent)|$(status_in state-migrate-dist puppet-agent)"
  e2e_check "migrate: the old SSL directory left where it was" test -f "$old/certs/$node.pem"
  e2e_file_eq "migrate: puppet.conf, the environment kept" /etc/puppetlabs/puppet/puppet.conf \
    "$(e2e_managed_conf "$server" "$node")"$'\nenvironment = production\n'
  e2e_contains "migrate: the settings not carried" "$(e2e_log_lines)" \
    "not carried from /etc/puppet/puppet.conf (the configuration is written as every install writes it): [agent] runinterval"
  e2e_result_valid "migrate: the result's schema"
  e2e_eq "migrate: agent.previous" \
    "[\"puppet-agent\",\"$debian_version\",\"distribution\",\"$node\",\"$(ca_sha256 "$cert")\"]" \
    "$(e2e_result '.agent.previous | [.package, .version, .layout, .certname, .certificate_sha256]' | jq -c .)"

  # ---- c. Puppet's all-in-one layout
  _e2e_env=()
  presets_from
  t=$SECONDS
  in_root state-migrate-aio bash -c "
    dpkg -i /run/e2e/repository/migrate/puppet-agent_7.23.0-1bookworm_amd64.deb >/dev/null 2>&1 &&
    printf '[main]\nserver = $server\nserverport = 443\ncertname = $node2\n' >/etc/puppetlabs/puppet/puppet.conf &&
    /opt/puppetlabs/bin/puppet agent -t --noop"
  echo "timing: migrate: the all-in-one agent installed and enrolled in $((SECONDS - t)) s"
  e2e_eq "all-in-one: enrolled (its no-op run)" completed "$(completed "$E2E_STATUS")"
  keep_trees "$E2E_WORK/migrate-aio"
  presets_from "$E2E_WORK/migrate-aio"
  : >"$REAL_SERVER_ACCESS_LOG"
  e2e_env TOKEN=real-agent-token
  in_root state-migrate-aio /run/e2e/bin/run-installer --migrate --yes --result-file "$result"
  screen=$(e2e_screen)
  e2e_eq "all-in-one: exit status" 0 "$E2E_STATUS"
  e2e_contains "all-in-one: the agent named" "$screen" \
    "this host runs Puppet agent 7.23.0 (package puppet-agent, the all-in-one layout), enrolled as $node2 with $server:443"
  cert=$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$node2.pem
  e2e_check "all-in-one: the certificate byte for byte the old one" \
    cmp "$E2E_WORK/migrate-aio/etc/puppetlabs/puppet/ssl/certs/$node2.pem" "$cert"
  kept=$(ls -d "$E2E_TREE"/etc/puppetlabs/puppet/puppet.conf.migrated-* 2>/dev/null | head -n 1)
  e2e_check "all-in-one: the old puppet.conf kept beside the new one" \
    cmp "$E2E_WORK/migrate-aio/etc/puppetlabs/puppet/puppet.conf" "${kept:-/nonexistent}"
  e2e_eq "all-in-one: no certificate request at the CA" 0 "$(grep -c 'certificate_request' "$REAL_SERVER_ACCESS_LOG" || true)"
  e2e_eq "all-in-one: the report at the API" "204 true $node2" \
    "$(e2e_records report | jq -r '"\(.status) \(.client_cert_verified) \(.client_cert_cn)"')"
  e2e_eq "all-in-one: OpenVox installed" "install ok installed" "$(status_in state-migrate-aio openvox-agent)"
  e2e_check "all-in-one: puppet-agent swapped out" test "$(status_in state-migrate-aio puppet-agent)" != "install ok installed"
  e2e_result_valid "all-in-one: the result's schema"
  e2e_eq "all-in-one: agent.previous" \
    "[\"puppet-agent\",\"7.23.0-1bookworm\",\"all-in-one\",\"$node2\",\"$(ca_sha256 "$cert")\"]" \
    "$(e2e_result '.agent.previous | [.package, .version, .layout, .certname, .certificate_sha256]' | jq -c .)"
  _e2e_peers_args=("${peers[@]}")
  _e2e_env=()
  rm -rf "$E2E_WORK/state-migrate-dist" "$E2E_WORK/state-migrate-aio" "$E2E_WORK/migrate-aio"
}
