#!/usr/bin/env bash
# A whole managed install (token, Ubuntu jammy, the answer "yes") in the
# end-to-end sandbox, against two baselines measured in the same run:
#   - the fake tool calls that the install made, run alone by a shell script
#     in the same kind of sandbox. The fake tools are instant (small bash
#     scripts), so the difference is the installer's own cost: its start-up,
#     the token check, the HTTPS download, the log stream of every command,
#     the files, the report;
#   - an opensource install of the same host with the same fakes (no token,
#     the user's own Puppet server, every command run locally), so the
#     difference is what the managed road adds: the token check, the log
#     stream of every command, the report.
#
#   bench/install_bench.sh PROCBENCH REPETITIONS
#
# Needs E2E_INSTALLER and E2E_PEERS (see tests/e2e/README.md). Prints two
# markdown table rows (figure | this program | baseline | ratio | peak RSS);
# without root or unshare, a row saying so. Progress goes to stderr.
set -euo pipefail
procbench=${1:?usage: install_bench.sh PROCBENCH REPETITIONS}
reps=${2:-5}
dir=$(cd "$(dirname "$0")/.." && pwd)
# The sandbox trusts as many CAs as a real host: this host's system bundle
# (when it has one) after the test CA. Every TLS client reads and parses the
# trusted roots, and what that costs grows with their number.
# INSTALL_BENCH_TEST_CA_ONLY=1: the test CA alone, as in the end-to-end tests.
system_bundle=
for f in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt /etc/ssl/ca-bundle.pem; do
  if [[ ${INSTALL_BENCH_TEST_CA_ONLY:-0} != 1 && -f $f ]]; then system_bundle=$f; break; fi
done
cas=1
[[ -z $system_bundle ]] || cas=$(($(grep -c -- '-----BEGIN CERTIFICATE-----' "$system_bundle") + 1))
figure="managed install in the e2e sandbox, instant fake tools, $cas trusted CAs (median of $reps)"
figure_os="managed install over an opensource install of the same host, same fakes, $cas trusted CAs (median of $reps)"

if [[ $(id -u) != 0 ]] || ! unshare --mount --net --uts --pid --fork --mount-proc true 2>/dev/null; then
  echo "| $figure | skipped: needs root and unshare | | | |"
  echo "| $figure_os | skipped: needs root and unshare | | | |"
  exit 0
fi

source "$dir/tests/e2e/lib.sh"
node=node1.example.test

own_server=puppet.e2e.test

# setup NAME [opensource]
setup() {
  e2e_begin "$1" >/dev/null
  e2e_os_release ubuntu-jammy
  [[ -z $system_bundle ]] || e2e_trust "$system_bundle"
  if [[ ${2:-} == opensource ]]; then
    e2e_puppet_host "$own_server"
  else
    e2e_env 'TOKEN=bench-token'
  fi
  e2e_stdin $'yes\n'
  install -m 0755 "$procbench" "$E2E_WORK/bin/procbench"
}

# timed RESULT_VAR ARG...: the installer once, timed inside the sandbox (the
# peers already listen); fails the benchmark when the install fails.
timed() {
  local -n _ms=$1
  shift
  e2e_run_command /run/e2e/bin/procbench --out /run/e2e/out/procbench.txt -- /run/e2e/bin/run-installer "$@"
  r=$(cat "$E2E_OUT/procbench.txt")
  if [[ $E2E_STATUS != 0 || $r != *" status=0"* ]]; then
    echo "install_bench: the install failed ($r)" >&2
    cat "$E2E_OUT/stdout" "$E2E_OUT/stderr" >&2
    exit 1
  fi
  _ms=$(sed -n 's/.*median_ms=\([^ ]*\).*/\1/p' <<<"$r")
  last_cpu=$(sed -n 's/.*cpu_ms=\([^ ]*\).*/\1/p' <<<"$r")
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

inst_ms=() base_ms=() os_ms=() inst_cpu=() os_cpu=() rss=0
for ((i = 0; i < reps; i++)); do
  # The managed installer.
  setup bench-install
  timed ms --certname "$node" -E production
  inst_ms+=("$ms")
  inst_cpu+=("$last_cpu")
  k=$(sed -n 's/.*peak_rss_kib=\([^ ]*\).*/\1/p' <<<"$r")
  ((k > rss)) && rss=$k
  echo "install run $((i + 1)): ${inst_ms[-1]} ms" >&2
  managed_calls=$(cat "$E2E_OUT/calls.log")

  # The baseline: the same calls of the fake tools, in order, from one bash
  # script; the package file that the install downloaded is put in place
  # first, since the fake apt installs the fake agent from it.
  calls=$E2E_OUT/calls.log
  pkg=$(grep -o '/tmp/openvox-agent[^ ]*' "$calls" | head -n 1)
  {
    echo '#!/bin/bash'
    echo 'PATH=/opt/puppetlabs/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
    [[ -z $pkg ]] || echo "printf 'package' >$pkg"
    cat "$calls"
  } >"$E2E_WORK/../bench-baseline.sh.tmp"
  setup bench-baseline
  mv "$E2E_WORK/../bench-baseline.sh.tmp" "$E2E_WORK/bin/baseline.sh"
  e2e_run_command /run/e2e/bin/procbench --out /run/e2e/out/procbench.txt -- bash /run/e2e/bin/baseline.sh
  r=$(cat "$E2E_OUT/procbench.txt")
  base_ms+=("$(sed -n 's/.*median_ms=\([^ ]*\).*/\1/p' <<<"$r")")
  echo "baseline run $((i + 1)): ${base_ms[-1]} ms ($(wc -l <"$calls") tool calls)" >&2

  # The opensource installer of the same host: the same tool calls (the
  # agent run names the same environment), every command run locally.
  setup bench-opensource opensource
  timed ms --certname "$node" -E production --puppet-server "$own_server"
  os_ms+=("$ms")
  os_cpu+=("$last_cpu")
  if [[ $(cat "$E2E_OUT/calls.log") != "$managed_calls" ]]; then
    echo "install_bench: the opensource install made other tool calls than the managed one" >&2
    diff <(echo "$managed_calls") "$E2E_OUT/calls.log" >&2 || true
    exit 1
  fi
  echo "opensource run $((i + 1)): ${os_ms[-1]} ms" >&2
done

im=$(printf '%s\n' "${inst_ms[@]}" | median)
bm=$(printf '%s\n' "${base_ms[@]}" | median)
own=$(awk -v a="$im" -v b="$bm" 'BEGIN { printf "%.0f", a - b }')
ratio=$(awk -v a="$im" -v b="$bm" 'BEGIN { printf "%.2fx", a / b }')
printf '| %s | %.0f ms (%s ms own) | the same %d fake tool calls from a shell script %.0f ms | %s | %.1f MiB |\n' \
  "$figure" "$im" "$own" "$(wc -l <"$calls")" "$bm" "$ratio" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')"
om=$(printf '%s\n' "${os_ms[@]}" | median)
ic=$(printf '%s\n' "${inst_cpu[@]}" | median)
oc=$(printf '%s\n' "${os_cpu[@]}" | median)
# The wall-time difference, and the processor time (user and system, the
# tools included), which other work on the machine disturbs less.
printf '| %s | %.0f ms (%.0f ms more; processor time %.0f ms, %.0f ms more) | opensource install %.0f ms (processor time %.0f ms) | %s | - |\n' \
  "$figure_os" "$im" "$(awk -v a="$im" -v b="$om" 'BEGIN { print a - b }')" "$ic" \
  "$(awk -v a="$ic" -v b="$oc" 'BEGIN { print a - b }')" "$om" "$oc" \
  "$(awk -v a="$im" -v b="$om" 'BEGIN { printf "%.2fx", a / b }')"
echo "install_bench: managed ${inst_ms[*]} ms; opensource ${os_ms[*]} ms; script ${base_ms[*]} ms" >&2
echo "install_bench: processor time: managed ${inst_cpu[*]} ms; opensource ${os_cpu[*]} ms" >&2
