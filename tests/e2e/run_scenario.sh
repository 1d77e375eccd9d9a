#!/usr/bin/env bash
# Runs the built installer once in the end-to-end sandbox, from the command
# line, and leaves everything in the work directory (see README.md here).
#
#   run_scenario.sh --installer PATH --peers PATH --workdir DIR [options] -- [INSTALLER ARG...]
#
# Options (each may be repeated where it makes sense):
#   --logclient PATH         the built fenwarde-e2e-logclient (copied into the sandbox)
#   --os-release NAME|FILE   ubuntu-jammy (default), rocky-9, sles-15, turris, debian-12, or a file
#   --puppet-host NAME       another Puppet server host name
#   --peers-arg ARG          a knob of the peers (e.g. --peers-arg=--status --peers-arg=verify=401)
#   --fake-exit 'TOOL CODE [GLOB]'   an exit-code rule of the fake tools
#   --fake-env KEY=VALUE     a knob of the fakes
#   --env KEY=VALUE          the installer's environment (TOKEN=..., CERTNAME=...)
#   --stdin TEXT             the installer's standard input (printf %b escapes: 'yes\n')
#   --agent-cert CERTNAME    the agent's certificate and key present before the run
#   --agent-installed        the fake agent present before the run
#   --preset PATH=SOURCE     a file put in the sandbox before the run
#   --command                run the arguments after -- as a command in the sandbox instead
# Exit status: the installer's (or the command's); 77 when the sandbox cannot
# run here (not root, unshare refused); 2 on bad usage.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

usage() { sed -n '2,22p' "$0" >&2; exit 2; }

workdir="" mode=installer
pre=()
while (($#)); do
  case $1 in
    --installer) export E2E_INSTALLER=$2; shift 2 ;;
    --peers) export E2E_PEERS=$2; shift 2 ;;
    --logclient) export E2E_LOGCLIENT=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --os-release | --puppet-host | --fake-exit | --fake-env | --env | --stdin | --agent-cert | --preset)
      pre+=("$1" "$2"); shift 2 ;;
    --peers-arg=*) pre+=(--peers-arg "${1#--peers-arg=}"); shift ;;
    --peers-arg) pre+=("$1" "$2"); shift 2 ;;
    --agent-installed) pre+=("$1" ""); shift ;;
    --command) mode=command; shift ;;
    --) shift; break ;;
    -h | --help) usage ;;
    *) echo "run_scenario: unknown option $1" >&2; usage ;;
  esac
done
[[ -n $workdir ]] || usage

mkdir -p "$(dirname "$workdir")"
E2E_WORKDIR_ROOT=$(cd "$(dirname "$workdir")" && pwd)
export E2E_WORKDIR_ROOT
e2e_begin "$(basename "$workdir")"

for ((i = 0; i < ${#pre[@]}; i += 2)); do
  opt=${pre[i]} val=${pre[i + 1]}
  case $opt in
    --os-release) e2e_os_release "$val" ;;
    --puppet-host) e2e_puppet_host "$val" ;;
    --peers-arg) e2e_peers "$val" ;;
    --fake-exit) read -r tool code glob <<<"$val"; e2e_fake_exit "$tool" "$code" "$glob" ;;
    --fake-env) e2e_fake_env "${val%%=*}" "${val#*=}" ;;
    --env) e2e_env "$val" ;;
    --stdin) text=$(printf '%bx' "$val"); e2e_stdin "${text%x}" ;;
    --agent-cert) e2e_agent_cert "$val" ;;
    --agent-installed) e2e_agent_installed ;;
    --preset) e2e_preset_file "${val%%=*}" "${val#*=}" ;;
  esac
done

if [[ $mode == installer ]]; then e2e_run "$@"; else e2e_run_command "$@"; fi

cat <<EOF
exit status:        $E2E_STATUS
work directory:     $E2E_WORK
installer output:   $E2E_OUT/stdout  $E2E_OUT/stderr
peers' records:     $E2E_OUT/records.jsonl
fake tools' calls:  $E2E_OUT/calls.log
files left:         $E2E_TREE/  (listing: $E2E_OUT/tree.txt)
EOF
exit "$E2E_STATUS"
