#!/usr/bin/env bash
# The Ansible role's processor time on the controller as the fleet grows:
# contrib/ansible's role, with the settings of contrib/ansible/ansible.cfg
# (pipelining on, no fact gathering), against N hosts at once, for each N
# given. The hosts are this machine through Ansible's local connection, each
# with directories of its own (package, result file, install log), and the
# installer is a stand-in that writes an "enrolled" result at once, so that
# what is measured is Ansible's and the role's work: the controller's
# processes, and the module runs (Python on "the host"), told apart by the
# hosts' Python, which records the processor time of each module run.
#
#   bench/fleet_role.sh [N...]        (default: 1 10 50; FORKS, default 50)
#
# Prints one line for each N and the cost of one more host (the slope
# between the smallest and the largest N).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
counts=("$@")
((${#counts[@]})) || counts=(1 10 50)
forks=${FORKS:-50}
command -v ansible-playbook >/dev/null || { echo "fleet_role: no ansible-playbook (scripts/install-deps.sh)" >&2; exit 1; }
W=$(mktemp -d "${TMPDIR:-/tmp}/fleet-role-bench.XXXXXX")
trap 'rm -rf "$W"' EXIT

# The release: one package whose installer writes its result, as the real
# one does when it enrols.
pkg=fenwarde-install-0.0.0-linux-$(uname -m)
mkdir -p "$W/release/$pkg/bin"
cat >"$W/release/$pkg/bin/fenwarde-install" <<'EOF'
#!/bin/sh
while [ $# -gt 0 ]; do
  case $1 in --result-file) result=$2; shift ;; --certname) certname=$2; shift ;; esac
  shift
done
printf '{"schema":1,"outcome":"enrolled","exit_status":0,"mode":"managed","certname":"%s","server":"puppet.bench.example","port":443,"environment":{"requested":"production","placed":"production"},"agent":{"package":"openvox-agent.deb","sha256":null,"installed":true},"ca_sha256":null,"certificate_sha256":null,"pending_changes":0,"steps":[],"error":null,"install_log":null}\n' \
  "$certname" >"$result"
EOF
chmod 0755 "$W/release/$pkg/bin/fenwarde-install"
(cd "$W/release" && tar -czf "$pkg.tar.gz" "$pkg" && rm -r "$pkg" && sha256sum "$pkg.tar.gz" >SHA256SUMS)

# The hosts' Python: each module run's processor time (and what it started)
# in a file of its own.
mkdir -p "$W/module-times"
cat >"$W/python3-timed" <<EOF
#!/bin/bash
/usr/bin/python3 "\$@"
status=\$?
times >"$W/module-times/\$\$"
exit \$status
EOF
chmod 0755 "$W/python3-timed"
module_cpu() {
  local f
  for f in "$W"/module-times/*; do [[ ! -f $f ]] || sed -n 2p "$f"; done | tr -d s | tr -s ' ' '\n' |
    awk -F'm' 'NF == 2 { t += $1 * 60 + $2 } END { printf "%.2f", t }'
}

cat >"$W/site.yml" <<EOF
- name: Enrol servers with fenwarde-install
  hosts: fenwarde
  gather_facts: false
  roles:
    - role: fenwarde_install
EOF
sed -e "s|^roles_path = .*|roles_path = $repo/contrib/ansible/roles|" -e "s|^inventory = .*|inventory = $W/hosts.ini|" \
  -e "s|^forks = .*|forks = $forks|" "$repo/contrib/ansible/ansible.cfg" >"$W/ansible.cfg"
export ANSIBLE_CONFIG=$W/ansible.cfg ANSIBLE_LOCAL_TEMP=$W/tmp

declare -A cpu=() ctl=()
for n in "${counts[@]}"; do
  rm -rf "$W/hosts" "$W/fetched" "$W/module-times"/* "$W/tmp"
  {
    echo "[fenwarde]"
    for ((i = 1; i <= n; i++)); do printf 'host%04d.bench.example\n' "$i"; done
    echo "[fenwarde:vars]"
    echo "ansible_connection=local"
    echo "ansible_python_interpreter=$W/python3-timed"
    echo "fenwarde_install_release_dir=$W/release"
    echo "fenwarde_install_token=bench-token"
    echo "fenwarde_install_remote_dir=$W/hosts/{{ inventory_hostname }}/opt"
    echo "fenwarde_install_log=$W/hosts/{{ inventory_hostname }}/fenwarde-install.log"
    echo "fenwarde_install_log_fetch_dir=$W/fetched"
  } >"$W/hosts.ini"
  mkdir -p "$W/hosts"
  TIMEFORMAT='%R %U %S'
  t=$( { time (cd "$W" && ansible-playbook site.yml >"$W/play-$n.out" 2>&1); } 2>&1) ||
    { tail -n 30 "$W/play-$n.out" >&2; exit 1; }
  grep -q "fenwarde-install on $n host.*: $n enrolled, 0 awaiting signature, 0 failed" "$W/play-$n.out" ||
    { echo "fleet_role: the play did not enrol the $n hosts" >&2; tail -n 30 "$W/play-$n.out" >&2; exit 1; }
  read -r wall user sys <<<"$t"
  hostside=$(module_cpu)
  cpu[$n]=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  ctl[$n]=$(awk -v c="${cpu[$n]}" -v h="$hostside" 'BEGIN { printf "%.2f", c - h }')
  awk -v n="$n" -v f="$forks" -v w="$wall" -v c="${cpu[$n]}" -v h="$hostside" -v k="${ctl[$n]}" 'BEGIN {
    printf "role: %d hosts, forks %d: %.1f s wall, %.2f s processor, %.2f s of it in module runs on the hosts; controller %.2f s (%.3f s a host)\n",
      n, f, w, c, h, k, k / n }'
done
if ((${#counts[@]} > 1)); then
  lo=${counts[0]} hi=${counts[-1]}
  awk -v a="$lo" -v b="$hi" -v ca="${cpu[$lo]}" -v cb="${cpu[$hi]}" -v ka="${ctl[$lo]}" -v kb="${ctl[$hi]}" 'BEGIN {
    printf "role: one more host costs %.3f s processor, %.3f s of it on the controller (from %d to %d hosts)\n",
      (cb - ca) / (b - a), (kb - ka) / (b - a), a, b }'
fi
