# The end-to-end harness, sourced by scenario scripts (see README.md here).
#
#   source "$(dirname "$0")/../lib.sh"
#   e2e_begin managed_jammy            # skips (exit 77) unless root with unshare
#   e2e_os_release ubuntu-jammy
#   e2e_env TOKEN='s3cr et&x'
#   e2e_stdin $'yes\n'
#   e2e_run --certname node1.example.test
#   e2e_eq "exit status" 0 "$E2E_STATUS"
#   e2e_end                            # "N passed, M failed"; status 1 on a failure
#
# Needs E2E_INSTALLER and E2E_PEERS (paths of the built fenwarde-install and
# fenwarde-e2e-peers), optionally E2E_LOGCLIENT, E2E_WORKDIR_ROOT and E2E_EMULATOR
# (a program that runs the installer, e.g. qemu-aarch64-static).
# shellcheck shell=bash

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=pki.sh
source "$E2E_DIR/pki.sh"

# ------------------------------------------------------------------ set-up

# e2e_skip_unless_sandbox NAME: exits 77 (skipped) unless root may make the
# sandbox's namespaces here.
e2e_skip_unless_sandbox() {
  if [[ $(id -u) != 0 ]]; then
    echo "e2e $1: needs root; skipped"
    exit 77
  fi
  if ! unshare --mount --net --uts --pid --fork --mount-proc true 2>/dev/null; then
    echo "e2e $1: unshare is not permitted here; skipped"
    exit 77
  fi
}

# e2e_begin NAME: a fresh work directory E2E_WORK for the scenario NAME.
e2e_begin() {
  E2E_NAME=$1
  e2e_skip_unless_sandbox "$E2E_NAME"
  : "${E2E_INSTALLER:?set E2E_INSTALLER to the built fenwarde-install}"
  : "${E2E_PEERS:?set E2E_PEERS to the built fenwarde-e2e-peers}"
  local root=${E2E_WORKDIR_ROOT:-$PWD/e2e-work}
  E2E_WORK=$root/$E2E_NAME
  if [[ -e $E2E_WORK && ! -f $E2E_WORK/.e2e-workdir ]]; then
    echo "e2e: $E2E_WORK exists and is not a work directory of this harness" >&2
    exit 2
  fi
  rm -rf "$E2E_WORK"
  mkdir -p "$E2E_WORK"/{bin,config/preset,out,pki,e2e}
  touch "$E2E_WORK/.e2e-workdir"
  E2E_OUT=$E2E_WORK/out
  E2E_TREE=$E2E_OUT/tree

  install -m 0755 "$E2E_INSTALLER" "$E2E_WORK/bin/fenwarde-install"
  install -m 0755 "$E2E_PEERS" "$E2E_WORK/bin/fenwarde-e2e-peers"
  if [[ -n ${E2E_LOGCLIENT:-} ]]; then install -m 0755 "$E2E_LOGCLIENT" "$E2E_WORK/bin/fenwarde-e2e-logclient"; fi
  if [[ -n ${E2E_LOCKHOLDER:-} ]]; then install -m 0755 "$E2E_LOCKHOLDER" "$E2E_WORK/bin/fenwarde-e2e-lockholder"; fi
  cp -r "$E2E_DIR"/{fakes,scenarios,os-release,pki.sh,inner.sh} "$E2E_WORK/e2e/"

  # E2E_API_URL, E2E_API_HOST, E2E_DEFAULT_PUPPET_SERVER, ... of this build.
  eval "$("$E2E_PEERS" --print-settings)"

  E2E_HOSTNAME=node1.e2e.test
  E2E_TIMEOUT=300
  _e2e_os_release=$E2E_DIR/os-release/ubuntu-jammy
  _e2e_peers_args=()
  _e2e_puppet_hosts=()
  declare -gA _e2e_host_addresses=()
  _e2e_share_net=()
  _e2e_host_binds=()
  _e2e_trust=()
  _e2e_env=()
  _e2e_has_stdin=0
  : >"$E2E_WORK/config/fakes.rules"
  : >"$E2E_WORK/config/fakes.env"
  : >"$E2E_WORK/config/fakes.hold"
  _e2e_pass=0
  _e2e_fail=0

  pki_ca "$E2E_WORK/pki" ca "Fenwarde E2E Test CA"
  pki_ca "$E2E_WORK/pki" agent-ca "Fenwarde E2E Agent CA"
}

# e2e_os_release NAME|FILE: the sandbox's /etc/os-release (a name of
# tests/e2e/os-release: ubuntu-jammy rocky-9 sles-15 turris debian-12).
e2e_os_release() {
  if [[ -f $1 ]]; then _e2e_os_release=$1; else _e2e_os_release=$E2E_DIR/os-release/$1; fi
  [[ -f $_e2e_os_release ]] || { echo "e2e: no os-release $1" >&2; exit 2; }
}

# e2e_puppet_host NAME: another Puppet server host (in /etc/hosts, the server
# certificate and the peers' status endpoint).
e2e_puppet_host() { _e2e_puppet_hosts+=("$1"); }

# e2e_host_address ADDRESS NAME...: the sandbox's /etc/hosts maps NAME to
# ADDRESS instead of the peers' 127.0.0.1 (a server of the scenario's own
# listening there, say); names the peers do not know are added.
e2e_host_address() {
  local a=$1 n
  shift
  for n in "$@"; do _e2e_host_addresses[$n]=$a; done
}

# e2e_trust FILE...: more CA certificates (PEM) in the sandbox's CA bundle,
# after the test CA (say, a real host's bundle, for its size).
e2e_trust() { _e2e_trust+=("$@"); }

# e2e_share_network: the sandbox stays in the scenario's network namespace
# (one the scenario made, holding a server of its own) instead of a new one.
e2e_share_network() { _e2e_share_net=(--share-net); }

# e2e_host_bind SOURCE TARGET: the sandbox starts from a machine that has
# SOURCE bind-mounted on TARGET (an existing directory), as a machine's own
# mounts are: the bind is made in a mount namespace of the scenario's own
# around the sandbox, so the host is not changed.
e2e_host_bind() { _e2e_host_binds+=("$1" "$2"); }

# e2e_peers ARG...: scenario knobs of the peers, for example
#   --status verify=401 --body verify='{"error_text":"bad token"}'
#   --status repository=404   --status status=503   --status report=500
#   --log-server down|refuse  --content-type KIND=TYPE  --body-file KIND=PATH
e2e_peers() { _e2e_peers_args+=("$@"); }

# e2e_fake_exit TOOL CODE [GLOB...]: TOOL exits with CODE when its arguments
# (joined with spaces) match GLOB (a bash pattern; none: every call). The
# first matching rule wins.  e2e_fake_exit puppet 1 'agent *'
e2e_fake_exit() {
  local tool=$1 code=$2
  shift 2
  printf '%s %s %s\n' "$tool" "$code" "$*" >>"$E2E_WORK/config/fakes.rules"
}

# e2e_fake_hold TOOL MODE [GLOB...]: a call of TOOL whose arguments match
# GLOB stops and waits: it writes "TOOL PID" to out/held, goes on once
# out/release exists; MODE wait (a stop signal ends it, recorded in
# out/signals.log) or deaf (signals recorded and ignored).
e2e_fake_hold() {
  local tool=$1 mode=$2
  shift 2
  printf '%s %s %s\n' "$tool" "$mode" "$*" >>"$E2E_WORK/config/fakes.hold"
}

# e2e_fake_env KEY VALUE: a knob of the fakes (PUPPET_REPORT=no,
# PUPPET_REPORT_STATUS, PUPPET_REPORT_TIME, PUPPET_REPORT_COMPLETED,
# PUPPET_AGENT_CERT=no).
e2e_fake_env() { printf '%s=%q\n' "$1" "$2" >>"$E2E_WORK/config/fakes.env"; }

# e2e_env KEY=VALUE...: the installer's environment, on top of PATH, HOME,
# LANG and TERM (nothing else is inherited).
e2e_env() { _e2e_env+=("$@"); }

# e2e_stdin TEXT: the installer's standard input, byte for byte (default:
# none, the end of input at once).
e2e_stdin() {
  printf '%s' "$1" >"$E2E_WORK/config/stdin"
  _e2e_has_stdin=1
}

_e2e_preset_path() {
  case $1 in
    /etc/puppetlabs/* | /etc/kestova/* | /opt/puppetlabs/* | /tmp/*) ;;
    *) echo "e2e: preset $1 is outside /etc/puppetlabs, /etc/kestova, /opt/puppetlabs and /tmp" >&2; exit 2 ;;
  esac
  mkdir -p "$E2E_WORK/config/preset$(dirname "$1")"
  echo "$E2E_WORK/config/preset$1"
}

# e2e_preset PATH CONTENT [MODE]: a file in the sandbox before the run.
e2e_preset() {
  local f
  f=$(_e2e_preset_path "$1")
  printf '%s' "$2" >"$f"
  chmod "${3:-0644}" "$f"
}

# e2e_preset_file PATH SOURCE [MODE]
e2e_preset_file() {
  local f
  f=$(_e2e_preset_path "$1")
  cp "$2" "$f"
  chmod "${3:-0644}" "$f"
}

# e2e_agent_cert CERTNAME: the agent's certificate and key (issued by the
# agent CA) and the CA, where the agent keeps them.
e2e_agent_cert() {
  local c=$1 tmp
  tmp=$(mktemp -d)
  pki_cert "$tmp" agent "$c" "$E2E_WORK/pki" agent-ca clientAuth "$c"
  e2e_preset_file "/etc/puppetlabs/puppet/ssl/certs/$c.pem" "$tmp/agent.pem"
  e2e_preset_file "/etc/puppetlabs/puppet/ssl/private_keys/$c.pem" "$tmp/agent.key" 0640
  e2e_preset_file /etc/puppetlabs/puppet/ssl/certs/ca.pem "$E2E_WORK/pki/agent-ca.pem"
  rm -rf "$tmp"
}

# e2e_agent_installed: the fake agent is already installed.
e2e_agent_installed() {
  e2e_preset_file /opt/puppetlabs/puppet/bin/puppet "$E2E_DIR/fakes/puppet" 0755
  mkdir -p "$E2E_WORK/config/preset/opt/puppetlabs/bin" "$E2E_WORK/config/preset/opt/puppetlabs/puppet/cache/state" \
    "$E2E_WORK/config/preset/etc/puppetlabs/puppet/ssl/certs" "$E2E_WORK/config/preset/etc/puppetlabs/puppet/ssl/private_keys"
  ln -sfn ../puppet/bin/puppet "$E2E_WORK/config/preset/opt/puppetlabs/bin/puppet"
}

# ------------------------------------------------------------------ running

_e2e_prepare() {
  local w=$E2E_WORK h
  rm -rf "${w:?}/out" && mkdir -p "$w/out"

  local hosts=()
  mapfile -t hosts < <("$E2E_PEERS" --print-hosts "${_e2e_puppet_hosts[@]/#/--puppet-host=}")
  pki_cert "$w/pki" server "$E2E_API_HOST" "$w/pki" ca serverAuth "${hosts[@]}"
  {
    echo "127.0.0.1 localhost"
    echo "::1 localhost ip6-localhost ip6-loopback"
    echo "127.0.1.1 $E2E_HOSTNAME ${E2E_HOSTNAME%%.*}"
    for h in "${hosts[@]}"; do [[ -n ${_e2e_host_addresses[$h]:-} ]] || echo "127.0.0.1 $h"; done
    for h in "${!_e2e_host_addresses[@]}"; do echo "${_e2e_host_addresses[$h]} $h"; done
  } >"$w/config/hosts"
  cp "$_e2e_os_release" "$w/config/os-release"

  local peers_args=("${_e2e_peers_args[@]}")
  for h in "${_e2e_puppet_hosts[@]}"; do peers_args+=(--puppet-host "$h"); done
  {
    E2E_PEERS_ARGS=("${peers_args[@]}")
    E2E_HAS_STDIN=$_e2e_has_stdin
    declare -p E2E_RUN_MODE E2E_COMMAND E2E_PEERS_ARGS E2E_HAS_STDIN E2E_TIMEOUT
  } >"$w/config/scenario.sh"

  # bin/run-installer: the installer with the scenario's environment and
  # arguments (usable from a scenario's own command, e.g. inside tmux).
  {
    echo '#!/usr/bin/env bash'
    printf 'exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}"'
    for h in "${_e2e_env[@]}"; do printf ' %q' "$h"; done
    # E2E_EMULATOR: a program that runs the installer (qemu-user for a
    # binary of another architecture).
    if [[ -n ${E2E_EMULATOR:-} ]]; then printf ' %q' "$E2E_EMULATOR"; fi
    printf ' /run/e2e/bin/fenwarde-install'
    for h in "${E2E_INSTALLER_ARGS[@]}"; do printf ' %q' "$h"; done
    echo ' "$@"'
  } >"$w/bin/run-installer"
  chmod 0755 "$w/bin/run-installer"
}

_e2e_sandbox() {
  local rc=0 ca=$E2E_WORK/pki/ca.pem
  if ((${#_e2e_trust[@]})); then
    ca=$E2E_WORK/config/ca-bundle.pem
    cat "$E2E_WORK/pki/ca.pem" "${_e2e_trust[@]}" >"$ca"
  fi
  local outer=()
  if ((${#_e2e_host_binds[@]})); then
    # shellcheck disable=SC2016
    outer=(unshare --mount --propagation private bash -c '
      while [[ $1 != -- ]]; do mount --bind "$1" "$2" || exit 2; shift 2; done
      shift; exec "$@"' e2e-host-binds "${_e2e_host_binds[@]}" --)
  fi
  "${outer[@]}" bash "$E2E_DIR/sandbox.sh" "$E2E_WORK" --os-release "$E2E_WORK/config/os-release" --hosts "$E2E_WORK/config/hosts" \
    --ca "$ca" --fakes "$E2E_DIR/fakes" --hostname "$E2E_HOSTNAME" "${_e2e_share_net[@]}" \
    -- bash /run/e2e/e2e/inner.sh || rc=$?
  rmdir "$E2E_WORK/.stage" 2>/dev/null || true
  if ((rc == 77)); then exit 77; fi
  if ((rc != 0)) || [[ ! -f $E2E_OUT/status ]]; then
    echo "e2e $E2E_NAME: the sandbox failed (status $rc)" >&2
    cat "$E2E_OUT/harness.log" "$E2E_OUT/peers.log" >&2 2>/dev/null || true
    exit 1
  fi
  E2E_STATUS=$(cat "$E2E_OUT/status")
}

# e2e_run [ARG...]: runs the installer with ARG in the sandbox. Afterwards:
#   E2E_STATUS       its exit status (124: killed after E2E_TIMEOUT seconds)
#   $E2E_OUT/stdout, $E2E_OUT/stderr   what it wrote
#   $E2E_OUT/records.jsonl             what the peers received
#   $E2E_OUT/calls.log                 the fake tools' calls
#   $E2E_TREE/etc/puppetlabs ...       the sandbox's trees after the run
#   $E2E_OUT/tree.txt                  their listing: path, mode, size or link
e2e_run() {
  E2E_RUN_MODE=installer
  E2E_COMMAND=()
  E2E_INSTALLER_ARGS=("$@")
  _e2e_prepare
  _e2e_sandbox
}

# e2e_run_command CMD [ARG...]: runs CMD in the sandbox instead (working
# directory /run/e2e; bin/run-installer runs the installer as e2e_run would).
# Its status, stdout and stderr land where the installer's would.
e2e_run_command() {
  E2E_RUN_MODE=command
  E2E_COMMAND=("$@")
  E2E_INSTALLER_ARGS=()
  _e2e_prepare
  _e2e_sandbox
}

# ------------------------------------------------------------------ queries

# e2e_records [KIND]: the peers' records (JSON lines), all or of one kind:
# verify failure report repository status api-unknown unknown grpc
# grpc-closed tls-error.
e2e_records() {
  [[ -f $E2E_OUT/records.jsonl ]] || return 0
  if (($#)); then
    jq -c --arg k "$1" 'select(.kind == $k)' "$E2E_OUT/records.jsonl"
  else
    cat "$E2E_OUT/records.jsonl"
  fi
}

# e2e_count KIND: how many records of that kind.
e2e_count() { e2e_records "$1" | wc -l | tr -d ' '; }

# e2e_log_lines: every line the log server received, "PIPE<TAB>LINE", in
# the order of the calls.
e2e_log_lines() { e2e_records grpc | jq -r '.lines[] | "\(.pipe)\t\(.line)"'; }

# e2e_calls [TOOL]: the fake tools' calls ("tool arg..."), all or of one tool.
e2e_calls() {
  [[ -f $E2E_OUT/calls.log ]] || return 0
  if (($#)); then grep -E "^$1( |$)" "$E2E_OUT/calls.log" || true; else cat "$E2E_OUT/calls.log"; fi
}

# e2e_strip_ansi < TEXT: without colour escapes.
e2e_strip_ansi() { sed -E $'s/\x1b\\[[0-9;]*[A-Za-z]//g'; }

# ------------------------------------------------------------------ assertions

_e2e_ok() {
  _e2e_pass=$((_e2e_pass + 1))
  echo "ok - $1"
}
_e2e_not_ok() {
  _e2e_fail=$((_e2e_fail + 1))
  echo "not ok - $1"
  shift
  local l
  for l in "$@"; do printf '    %s\n' "$l"; done
}

# e2e_check NAME CMD...: passes when CMD succeeds.
e2e_check() {
  local name=$1
  shift
  if "$@"; then _e2e_ok "$name"; else _e2e_not_ok "$name" "command failed: $*"; fi
}

# e2e_eq NAME EXPECTED ACTUAL
e2e_eq() {
  if [[ $2 == "$3" ]]; then _e2e_ok "$1"; else _e2e_not_ok "$1" "expected: $(printf '%q' "$2")" "actual:   $(printf '%q' "$3")"; fi
}

# e2e_contains NAME HAYSTACK NEEDLE (a fixed text)
e2e_contains() {
  if [[ $2 == *"$3"* ]]; then _e2e_ok "$1"; else _e2e_not_ok "$1" "missing: $(printf '%q' "$3")" "in:      $(printf '%q' "$2")"; fi
}

# e2e_not_contains NAME HAYSTACK NEEDLE
e2e_not_contains() {
  if [[ $2 != *"$3"* ]]; then _e2e_ok "$1"; else _e2e_not_ok "$1" "unexpected: $(printf '%q' "$3")"; fi
}

# e2e_file_eq NAME PATH EXPECTED: a file of the sandbox after the run
# (PATH as seen inside, e.g. /etc/puppetlabs/puppet/puppet.conf).
e2e_file_eq() {
  if [[ ! -f $E2E_TREE$2 ]]; then _e2e_not_ok "$1" "no file $2"; return; fi
  local actual
  actual=$(cat "$E2E_TREE$2"; printf x)
  e2e_eq "$1" "$3" "${actual%x}"
}

# e2e_exists NAME PATH / e2e_missing NAME PATH: in the sandbox after the run.
e2e_exists() { if [[ -e $E2E_TREE$2 || -L $E2E_TREE$2 ]]; then _e2e_ok "$1"; else _e2e_not_ok "$1" "no $2"; fi; }
e2e_missing() { if [[ ! -e $E2E_TREE$2 && ! -L $E2E_TREE$2 ]]; then _e2e_ok "$1"; else _e2e_not_ok "$1" "unexpected $2"; fi; }

# e2e_end: the summary line; status 1 when any check failed.
e2e_end() {
  echo "e2e $E2E_NAME: work directory $E2E_WORK"
  echo "$_e2e_pass passed, $_e2e_fail failed"
  ((_e2e_fail == 0))
}
