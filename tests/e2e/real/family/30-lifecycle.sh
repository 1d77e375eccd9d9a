# The rest of a host's life against the real server (sourced by
# scenarios/real_agent.sh, which defines the helpers used here):
#   1. status on a fresh root: not-enrolled, nothing asked
#   2. an opensource install, then status: enrolled, the certificate's
#      SHA-256 the one the server signed, not revoked
#   3. a request the server's policy leaves unsigned ("manual..."):
#      awaiting-signature, the request's SHA-256 the one puppetserver ca
#      list shows
#   4. uninstall the host of 2 (the package removed with the root's apt,
#      the SSL directory moved aside, what the server needs printed), then
#      puppetserver ca clean by the test, then an install under the same
#      name without --reenrol: enrolled afresh
#   5. puppetserver ca revoke: status says revoked, from the CRL
#   6. uninstall twice: the second finds nothing and ends with 0
# Every status run sends GET requests only (the server's access log).
# shellcheck shell=bash

# life_status NAME STATE EXIT ROOT: status --json in ROOT's state (the
# sandbox's trees from the presets) gives STATE and EXIT, valid against its
# schema, with only GET requests at the server.
life_status() {
  local name=$1 want=$2 code=$3 root=$4 before
  before=$(wc -l <"$REAL_SERVER_ACCESS_LOG")
  in_root "$root" /run/e2e/bin/run-installer status --json
  e2e_eq "$name: status exit" "$code" "$E2E_STATUS"
  e2e_eq "$name: state" "$want" "$(jq -r .state "$E2E_OUT/stdout")"
  e2e_status_valid "$name: valid against status.schema.json"
  # Each line of the access log starts with the client's address.
  LIFE_ASKED=$(tail -n +"$((before + 1))" "$REAL_SERVER_ACCESS_LOG" | sed 's/^[^"]*"/"/')
  e2e_eq "$name: only GET requests at the server" "" "$(grep -v '^"GET ' <<<"$LIFE_ASKED" || true)"
}

real_family_lifecycle() {
  local node=life1.example.test pending=manual-life.example.test t moved cert screen
  local install=(--yes --puppet-server "$other_server")

  # ---- 1. a fresh root
  t=$SECONDS
  life_status "fresh" not-enrolled 2 state-life
  e2e_eq "fresh: nothing asked" "" "$LIFE_ASKED"
  echo "timing: lifecycle: status of a fresh root in $((SECONDS - t)) s"

  # ---- 2. enrolled
  t=$SECONDS
  in_root state-life /run/e2e/bin/run-installer "${install[@]}" --certname "$node"
  echo "timing: lifecycle: opensource install in $((SECONDS - t)) s"
  e2e_eq "install: exit status" 0 "$E2E_STATUS"
  keep_trees "$E2E_WORK/life-enrolled"
  presets_from "$E2E_WORK/life-enrolled"
  life_status "enrolled" enrolled 0 state-life
  e2e_eq "enrolled: the certificate the server signed, the server's, not revoked" \
    "$(ca_sha256 "$srv/puppet/ssl/ca/signed/$node.pem") same false" \
    "$(jq -r '"\(.certificate.sha256) \(.certificate.on_server) \(.certificate.revoked)"' "$E2E_OUT/stdout")"
  e2e_eq "enrolled: the CA, the server and the last run" \
    "$(ca_sha256 "$REAL_SERVER_CA") $other_server 443 answered opensource OpenVox 0" \
    "$(jq -r '"\(.ca_sha256) \(.server.host) \(.server.port) \(.server.status) \(.mode) \(.agent.product) \(.last_install.exit_status)"' "$E2E_OUT/stdout")"
  e2e_eq "enrolled: the CA's certificate and CRL asked for" \
    "\"GET /puppet-ca/v1/certificate/$node HTTP/1.1\" 200
\"GET /puppet-ca/v1/certificate_revocation_list/ca HTTP/1.1\" 200" "$LIFE_ASKED"

  # ---- 3. a request waiting for the signature
  presets_from
  t=$SECONDS
  in_root state-life-pending /run/e2e/bin/run-installer "${install[@]}" --certname "$pending"
  echo "timing: lifecycle: install left unsigned in $((SECONDS - t)) s"
  e2e_eq "unsigned: exit status" 1 "$E2E_STATUS"
  keep_trees "$E2E_WORK/life-pending"
  presets_from "$E2E_WORK/life-pending"
  life_status "awaiting signature" awaiting-signature 3 state-life-pending
  e2e_eq "awaiting signature: the request's SHA-256 as puppetserver ca list shows it, waiting" \
    "$(real_server_ca list --format json | jq -r --arg n "$pending" '.requested[] | select(.name == $n) | .fingerprints.SHA256') waiting" \
    "$(jq -r '"\(.request.sha256) \(.request.on_server)"' "$E2E_OUT/stdout")"

  # ---- 4. uninstall, ca clean, a new enrolment without --reenrol
  presets_from "$E2E_WORK/life-enrolled"
  t=$SECONDS
  in_root state-life /run/e2e/bin/run-installer uninstall --yes --result-file /run/e2e/out/result.json
  echo "timing: lifecycle: uninstall in $((SECONDS - t)) s"
  screen=$(e2e_screen)
  e2e_eq "uninstall: exit status" 0 "$E2E_STATUS"
  e2e_eq "uninstall: the steps" "  ✔ Stopping Openvox
  ✔ Removing Openvox
  ✔ Removing Configuration" "$(grep -E '^  (✔|❌) ' <<<"$screen")"
  e2e_check "uninstall: the package removed by the root's apt" test "$(dpkg_status state-life openvox-agent)" != "install ok installed"
  moved=$(cd "$E2E_TREE/etc/puppetlabs/puppet" && ls -d ssl.removed-* 2>/dev/null | paste -sd' ')
  e2e_check "uninstall: the SSL directory moved aside" grep -qE '^ssl\.removed-[0-9]{8}T[0-9]{6}$' <<<"$moved"
  e2e_missing "uninstall: no puppet.conf" /etc/puppetlabs/puppet/puppet.conf
  e2e_missing "uninstall: no agent" /opt/puppetlabs/bin/puppet
  e2e_contains "uninstall: what the server needs" "$screen" \
    "on the Puppet server $other_server, revoke and delete the certificate of $node: puppetserver ca clean --certname $node"
  e2e_result_valid "uninstall: the result file"
  e2e_eq "uninstall: removed" removed "$(jq -r .outcome "$E2E_OUT/result.json")"
  e2e_check "uninstall: the install log kept, with its records" grep -q '"msg":"uninstall ended".*"exit_status":0' \
    "$E2E_WORK/state-life/up/var/log/fenwarde-install.log"
  keep_trees "$E2E_WORK/life-removed"
  real_server_ca clean --certname "$node" >"$E2E_WORK/ca-clean.log" 2>&1 || { cat "$E2E_WORK/ca-clean.log"; false; }
  presets_from "$E2E_WORK/life-removed"
  t=$SECONDS
  in_root state-life /run/e2e/bin/run-installer "${install[@]}" --certname "$node"
  echo "timing: lifecycle: install after the uninstall in $((SECONDS - t)) s"
  e2e_eq "again: enrolled without --reenrol" 0 "$E2E_STATUS"
  cert=$E2E_TREE/etc/puppetlabs/puppet/ssl/certs/$node.pem
  e2e_check "again: a new certificate" test "$(ca_sha256 "$cert")" != "$(ca_sha256 "$E2E_WORK/life-removed/etc/puppetlabs/puppet/$moved/certs/$node.pem")"
  keep_trees "$E2E_WORK/life-again"

  # ---- 5. revoked on the server
  real_server_ca revoke --certname "$node" >"$E2E_WORK/ca-revoke.log" 2>&1 || { cat "$E2E_WORK/ca-revoke.log"; false; }
  presets_from "$E2E_WORK/life-again"
  life_status "revoked" revoked 4 state-life
  e2e_eq "revoked: from the CRL, the certificate still the server's" "true same" \
    "$(jq -r '"\(.certificate.revoked) \(.certificate.on_server)"' "$E2E_OUT/stdout")"
  in_root state-life /run/e2e/bin/run-installer status
  e2e_contains "revoked: the list says it" "$(e2e_screen)" " ⚙️  state revoked"

  # ---- 6. uninstall twice
  in_root state-life /run/e2e/bin/run-installer uninstall --yes
  e2e_eq "uninstall twice: the first" 0 "$E2E_STATUS"
  keep_trees "$E2E_WORK/life-gone"
  presets_from "$E2E_WORK/life-gone"
  in_root state-life /run/e2e/bin/run-installer uninstall --yes --result-file /run/e2e/out/result.json
  e2e_eq "uninstall twice: the second ends with 0" 0 "$E2E_STATUS"
  e2e_contains "uninstall twice: nothing to do" "$(e2e_screen)" "Nothing to uninstall"
  e2e_eq "uninstall twice: absent" absent "$(jq -r .outcome "$E2E_OUT/result.json")"
  life_status "after the uninstall" not-enrolled 2 state-life
}
