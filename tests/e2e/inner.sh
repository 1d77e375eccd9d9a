#!/usr/bin/env bash
# Runs inside the sandbox (see sandbox.sh), from the work directory mounted at
# /run/e2e: puts the scenario's preset files in place, starts the peers, runs
# the installer (or the scenario's own command), snapshots the sandbox's file
# tree into out/, and stops the peers. The installer's status goes to
# out/status; this script's own status says only whether the harness worked.
set -euo pipefail
cd "${E2E_WORKDIR:-/run/e2e}"
# shellcheck disable=SC1091
source config/scenario.sh
exec 3>>out/harness.log

fail() {
  echo "harness: $*" >&3
  echo "harness: $*" >&2
  exit 3
}

# 1. Preset files, only under the sandbox's own trees.
if [[ -d config/preset ]]; then
  while IFS= read -r -d '' p; do
    case /${p#./} in
      /etc/puppetlabs/* | /etc/kestova/* | /opt/puppetlabs/* | /tmp/*) ;;
      *) fail "preset path outside the sandbox's trees: /${p#./}" ;;
    esac
  done < <(cd config/preset && find . -mindepth 1 ! -type d -print0)
  for top in etc/puppetlabs etc/kestova opt/puppetlabs tmp; do
    if [[ -d config/preset/$top ]]; then cp -a "config/preset/$top/." "/$top/"; fi
  done
fi

# 2. The peers, on 127.0.0.1:443.
rm -f out/peers.ready
bin/fenwarde-e2e-peers --cert pki/server.pem --key pki/server.key --agent-ca pki/agent-ca.pem \
  --record out/records.jsonl --ready out/peers.ready "${E2E_PEERS_ARGS[@]}" >out/peers.log 2>&1 &
peers=$!
# A bounded wait for the peers to listen (a readiness wait, not a timing check).
for ((i = 0; i < 400; i++)); do
  [[ ! -f out/peers.ready ]] || break
  kill -0 "$peers" 2>/dev/null || fail "the peers exited: $(cat out/peers.log)"
  sleep 0.05
done
[[ -f out/peers.ready ]] || fail "the peers did not start listening"

# 3. The run.
stdin=/dev/null
if [[ $E2E_HAS_STDIN == 1 ]]; then stdin=config/stdin; fi
set +e
if [[ $E2E_RUN_MODE == installer ]]; then
  timeout -k 5 "$E2E_TIMEOUT" bin/run-installer <"$stdin" >out/stdout 2>out/stderr
else
  timeout -k 5 "$E2E_TIMEOUT" "${E2E_COMMAND[@]}" <"$stdin" >out/stdout 2>out/stderr
fi
echo $? >out/status
set -e

# 4. The sandbox's trees, as the run left them.
# (/var/log, which holds the install log, is copied but not listed.)
roots=(/etc/puppetlabs /etc/kestova /opt/puppetlabs /tmp)
for r in "${roots[@]}" /var/log; do
  mkdir -p "out/tree$r"
  cp -a "$r/." "out/tree$r/"
done
# The fake package database as the run left it.
[[ ! -f /var/lib/fenwarde-e2e-packages ]] || cp /var/lib/fenwarde-e2e-packages out/packages
find "${roots[@]}" -mindepth 1 \( -type d -printf '%p/ %M\n' \) -o \( -type l -printf '%p %M -> %l\n' \) \
  -o -printf '%p %M %s\n' | LC_ALL=C sort >out/tree.txt

# 5. Done: stop the peers (the sandbox's end would too).
kill "$peers" 2>/dev/null || true
wait "$peers" 2>/dev/null || true
