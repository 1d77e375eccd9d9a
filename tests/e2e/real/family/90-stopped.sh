# The Puppet server stopped (sourced by scenarios/real_agent.sh; it runs last
# and leaves the server stopped): status of an enrolled host says the server
# is unreachable, with exit status 7, and still shows what the host's own
# files hold.
# shellcheck shell=bash

real_family_stopped() {
  local node=stopped1.example.test t screen
  t=$SECONDS
  in_root state-stopped /run/e2e/bin/run-installer --yes --puppet-server "$other_server" --certname "$node"
  e2e_eq "stopped: enrolled first" 0 "$E2E_STATUS"
  keep_trees "$E2E_WORK/stopped-enrolled"
  presets_from "$E2E_WORK/stopped-enrolled"
  real_server_stop
  echo "timing: stopped: install and server stop in $((SECONDS - t)) s"
  in_root state-stopped /run/e2e/bin/run-installer status --json
  e2e_eq "stopped: exit status" 7 "$E2E_STATUS"
  e2e_status_valid "stopped: valid against status.schema.json"
  e2e_eq "stopped: the server unreachable, the host's own files still read" \
    "unreachable enrolled $node $(ca_sha256 "$E2E_WORK/stopped-enrolled/etc/puppetlabs/puppet/ssl/certs/$node.pem") null" \
    "$(jq -r '"\(.server.status) \(.state) \(.certname) \(.certificate.sha256) \(.certificate.revoked)"' "$E2E_OUT/stdout")"
  e2e_check "stopped: the last run shown" test "$(jq -r .last_run.status "$E2E_OUT/stdout")" != null
  in_root state-stopped /run/e2e/bin/run-installer status
  screen=$(e2e_screen)
  e2e_eq "stopped, the list: exit status" 7 "$E2E_STATUS"
  e2e_contains "stopped, the list: unreachable" "$screen" "   server        $other_server:443, unreachable: "
  e2e_contains "stopped, the list: the certificate" "$screen" "   certificate   SHA-256 "
}
