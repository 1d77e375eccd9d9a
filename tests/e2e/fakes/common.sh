# Shared by the fake package tools and the fake agent of the sandbox.
#
# Each call appends one line to $E2E_WORKDIR/out/calls.log: the tool's name
# and its arguments (each quoted by printf %q, so plain words stay as typed).
# Exit codes come from $E2E_WORKDIR/config/fakes.rules, lines of
#   TOOL CODE [GLOB]
# where the first line whose TOOL matches and whose GLOB (bash pattern; none:
# any) matches the arguments joined with single spaces gives the code.
# $E2E_WORKDIR/config/fakes.env (KEY=VALUE lines, sourced) holds other knobs.
# Holds come from $E2E_WORKDIR/config/fakes.hold, lines of
#   TOOL MODE [GLOB]
# (see fake_hold): a matching call stops there until the scenario lets it go.

E2E_WORKDIR=${E2E_WORKDIR:-/run/e2e}
FAKES_DIR=$E2E_WORKDIR/e2e/fakes
FAKE_TOOL=${FAKE_TOOL:-$(basename "$0")}
if [[ -f $E2E_WORKDIR/config/fakes.env ]]; then
  # shellcheck disable=SC1091
  source "$E2E_WORKDIR/config/fakes.env"
fi

fake_record() {
  local line=$FAKE_TOOL a
  for a in "$@"; do line+=" $(printf '%q' "$a")"; done
  mkdir -p "$E2E_WORKDIR/out"
  printf '%s\n' "$line" >>"$E2E_WORKDIR/out/calls.log"
  # What a child of the installer can see of it: its own environment, and
  # every process environment of the sandbox that mentions a TOKEN.
  { printf '== %s\n' "$line"; env; } >>"$E2E_WORKDIR/out/child-env.log"
  grep -las 'TOKEN=' /proc/[0-9]*/environ >>"$E2E_WORKDIR/out/proc-environ-token.log" || true
  # ... and every command line that assigns one (the pattern is bracketed so
  # that grep's own command line does not match it).
  grep -las 'TOKEN[=]' /proc/[0-9]*/cmdline >>"$E2E_WORKDIR/out/proc-cmdline-token.log" || true
  # FAKE_TTY=1: what a maintainer script that talks to the terminal gets.
  # A command that could open the terminal from outside its foreground
  # process group would be stopped here (SIGTTOU with tostop, SIGTTIN).
  if [[ ${FAKE_TTY:-} == 1 ]]; then
    if { exec 3<>/dev/tty; } 2>/dev/null; then
      echo "fake-$FAKE_TOOL on the terminal" >&3
      read -r -t 1 _ <&3 || true
      exec 3>&-
      echo "$line: terminal opened"
    else
      echo "$line: no terminal"
    fi >>"$E2E_WORKDIR/out/tty.log"
  fi
  fake_hold "$@"
}

# fake_hold ARG...: when a line of config/fakes.hold names this tool and its
# GLOB (bash pattern; none: any) matches the arguments joined with spaces,
# writes "TOOL PID" to out/held and waits until out/release exists (at most
# 120 s). MODE "wait": a stop signal ends the call, recorded in
# out/signals.log as "TOOL SIGNAL" (exit 128 + its number); MODE "deaf": it
# is recorded as "TOOL SIGNAL ignored" and the wait goes on (only SIGKILL
# ends it).
fake_hold() {
  local tool mode glob args="$*" f=$E2E_WORKDIR/config/fakes.hold
  [[ -f $f ]] || return 0
  while read -r tool mode glob; do
    [[ -n $tool && $tool == "$FAKE_TOOL" ]] || continue
    # shellcheck disable=SC2053
    [[ -z $glob || $args == $glob ]] || continue
    local sig
    for sig in INT TERM HUP; do
      if [[ $mode == deaf ]]; then
        # shellcheck disable=SC2064
        trap "echo '$FAKE_TOOL $sig ignored' >>'$E2E_WORKDIR/out/signals.log'" "$sig"
      else
        # shellcheck disable=SC2064
        trap "echo '$FAKE_TOOL $sig' >>'$E2E_WORKDIR/out/signals.log'; exit \$((128 + \$(kill -l $sig)))" "$sig"
      fi
    done
    printf '%s %s\n' "$FAKE_TOOL" "$$" >"$E2E_WORKDIR/out/held.tmp"
    mv "$E2E_WORKDIR/out/held.tmp" "$E2E_WORKDIR/out/held"
    local end=$((SECONDS + 120))
    while [[ ! -e $E2E_WORKDIR/out/release ]] && ((SECONDS < end)); do sleep 0.05; done
    trap - INT TERM HUP
    return 0
  done <"$f"
}

# fake_code DEFAULT ARG...: the exit code the scenario chose for this call.
fake_code() {
  local default=$1 tool code glob
  shift
  local args="$*"
  if [[ -f $E2E_WORKDIR/config/fakes.rules ]]; then
    while read -r tool code glob; do
      [[ -n $tool && $tool != \#* && $tool == "$FAKE_TOOL" ]] || continue
      # shellcheck disable=SC2053
      if [[ -z $glob || $args == $glob ]]; then
        echo "$code"
        return
      fi
    done <"$E2E_WORKDIR/config/fakes.rules"
  fi
  echo "$default"
}

# The two lines every fake prints, one on each stream.
fake_say() {
  echo "fake-$FAKE_TOOL out: $*"
  echo "fake-$FAKE_TOOL err: $*" >&2
}

# The fake package database: lines "NAME VERSION [STATUS]" in
# $FAKE_PACKAGE_DB, made at the first use from the knob FAKE_PACKAGES
# ("NAME=VERSION[=STATUS] ..."): the packages the host has before the run.
# STATUS is dpkg's status, its words joined by "_" (default
# install_ok_installed: "deinstall_reinstreq_half-installed" is a removal
# cut short). A gem may be there in several versions, a line each. The
# package tools change it. The knob FAKE_DEPENDS ("PACKAGE:NEEDS ...") says
# which packages need which.
FAKE_PACKAGE_DB=${FAKE_PACKAGE_DB:-/var/lib/fenwarde-e2e-packages}
# A query reads it without writing anything.
fake_db() {
  if [[ -f $FAKE_PACKAGE_DB ]]; then
    cat "$FAKE_PACKAGE_DB"
  else
    local p rest
    for p in ${FAKE_PACKAGES:-}; do
      rest=${p#*=}
      if [[ $rest == *=* ]]; then
        printf '%s %s %s\n' "${p%%=*}" "${rest%%=*}" "${rest#*=}"
      else
        printf '%s %s\n' "${p%%=*}" "$rest"
      fi
    done
  fi
}
# fake_db_version NAME: the installed version (the first line's), or
# nothing.
fake_db_version() { fake_db | awk -v n="$1" '$1 == n {print $2; exit}'; }
# fake_db_versions NAME: every version of NAME, a line each.
fake_db_versions() { fake_db | awk -v n="$1" '$1 == n {print $2}'; }
# fake_db_status NAME: its dpkg status, words joined by "_".
fake_db_status() { fake_db | awk -v n="$1" '$1 == n {print ($3 == "" ? "install_ok_installed" : $3); exit}'; }
fake_db_write() {
  if [[ -n $1 ]]; then printf '%s\n' "$1" >"$FAKE_PACKAGE_DB"; else : >"$FAKE_PACKAGE_DB"; fi
}
fake_db_add() {
  fake_db_remove "$1"
  printf '%s %s\n' "$1" "$2" >>"$FAKE_PACKAGE_DB"
}
# fake_db_add_version NAME VERSION: another version beside the others (gem).
fake_db_add_version() {
  fake_db_write "$(fake_db | awk -v n="$1" -v v="$2" '!($1 == n && $2 == v)')"
  printf '%s %s\n' "$1" "$2" >>"$FAKE_PACKAGE_DB"
}
fake_db_remove() {
  local rest
  rest=$(fake_db | awk -v n="$1" '$1 != n')
  [[ -f $FAKE_PACKAGE_DB || -n $(fake_db) ]] || return 0
  fake_db_write "$rest"
}
fake_db_remove_version() { fake_db_write "$(fake_db | awk -v n="$1" -v v="$2" '!($1 == n && $2 == v)')"; }
# fake_db_set_status NAME STATUS
fake_db_set_status() {
  fake_db_write "$(fake_db | awk -v n="$1" -v s="$2" '$1 == n {print $1, $2, s; next} {print}')"
}
# fake_needers NAME...: the installed packages that need one of NAME (and
# are not among them), a line each.
fake_needers() {
  local d want=" $* "
  for d in ${FAKE_DEPENDS:-}; do
    [[ $want == *" ${d#*:} "* && $want != *" ${d%%:*} "* && -n $(fake_db_version "${d%%:*}") ]] || continue
    echo "${d%%:*}"
  done | awk '!seen[$0]++'
}
# fake_needers_all NAME...: those, and what needs them, and so on.
fake_needers_all() {
  local all=("$@") more
  while :; do
    mapfile -t more < <(fake_needers "${all[@]}")
    ((${#more[@]})) || break
    all+=("${more[@]}")
  done
  printf '%s\n' "${all[@]:$#}"
}
# fake_args ARG...: the arguments that are not options and not the words
# of the command itself (remove, install, -e, ...).
fake_args() {
  local a
  for a in "$@"; do
    case $a in
      -* | remove | purge | erase | install | swap | uninstall | dependency | whatdepends) ;;
      *) printf '%s\n' "$a" ;;
    esac
  done
}
# fake_remove_args ARG...: the packages a command removes in its
# transaction: apt's "NAME-", zypper's "!NAME".
fake_remove_args() {
  local a
  for a in "$@"; do
    case $a in
      -*) ;;
      *[a-z0-9]-) fake_db_remove "${a%-}"; echo "Removing ${a%-}" ;;
      '!'*) fake_db_remove "${a#!}"; echo "Removing ${a#!}" ;;
    esac
  done
}
# fake_query ARG...: a query of the package database is recorded in
# out/queries.log, not among the calls (it changes nothing).
fake_query() {
  local line=$FAKE_TOOL a
  for a in "$@"; do line+=" $(printf '%q' "$a")"; done
  mkdir -p "$E2E_WORKDIR/out"
  printf '%s\n' "$line" >>"$E2E_WORKDIR/out/queries.log"
}

# Lays the fake agent out as the openvox-agent package does (the gem, as
# the real gem does, makes nothing under /etc/puppetlabs).
fake_install_agent() {
  local from=$1
  mkdir -p /opt/puppetlabs/bin /opt/puppetlabs/puppet/bin /opt/puppetlabs/puppet/cache/state
  if [[ $from != "gem openvox" ]]; then
    mkdir -p /etc/puppetlabs/puppet/ssl/certs /etc/puppetlabs/puppet/ssl/private_keys /etc/puppetlabs/code
  fi
  install -m 0755 "$FAKES_DIR/puppet" /opt/puppetlabs/puppet/bin/puppet
  ln -sfn ../puppet/bin/puppet /opt/puppetlabs/bin/puppet
  printf '%s %s\n' "$FAKE_TOOL" "$from" >>"$E2E_WORKDIR/out/agent-installed"
  if [[ $from == "gem openvox" ]]; then fake_db_add_version openvox 8.28.1; else fake_db_add openvox-agent 8.28.1-1; fi
  echo "Setting up openvox-agent (8.28.1-fake) from $from"
  # FAKE_DAEMON=1: the package's script starts the agent's daemon as an init
  # script does on a host without systemd: in a session of its own, keeping
  # the script's output open. Its pid goes to out/daemon.pids. Then the
  # script may hold like a call ("postinst" in config/fakes.hold).
  if [[ ${FAKE_DAEMON:-} == 1 ]]; then
    setsid sleep 300 &
    echo "$!" >>"$E2E_WORKDIR/out/daemon.pids"
    echo "Starting the agent's daemon (pid $!)"
    FAKE_TOOL=postinst fake_hold "$from"
  fi
}

# fake_uninstall NAME...: the packages (or gems) leave the fake package
# database; the agent's package takes its programs with it, as the real one
# does (its configuration, SSL directory and state stay; rpm keeps a
# puppet.conf changed on the host as puppet.conf.rpmsave: FAKE_RPM_CONFIG=1).
fake_uninstall() {
  local a
  for a in "$@"; do
    [[ -n $(fake_db_version "$a") ]] || continue
    fake_db_remove "$a"
    case $a in
      openvox-agent | openvox)
        rm -f /opt/puppetlabs/bin/puppet /opt/puppetlabs/puppet/bin/puppet
        if [[ ${FAKE_RPM_CONFIG:-} == 1 && -f /etc/puppetlabs/puppet/puppet.conf ]]; then
          mv /etc/puppetlabs/puppet/puppet.conf /etc/puppetlabs/puppet/puppet.conf.rpmsave
          echo "warning: /etc/puppetlabs/puppet/puppet.conf saved as /etc/puppetlabs/puppet/puppet.conf.rpmsave"
        fi
        ;;
    esac
    echo "Removing $a"
  done
}

# fake_rpm_config_new: installing the agent's package over a puppet.conf
# the host changed leaves the package's own as puppet.conf.rpmnew, as rpm
# does with a %config(noreplace) file.
fake_rpm_config_new() {
  local conf=/etc/puppetlabs/puppet/puppet.conf
  [[ -f $conf.fake-was-there ]] || return 0
  rm -f "$conf.fake-was-there"
  printf '# the package'"'"'s puppet.conf\n[main]\n' >"$conf.rpmnew"
  echo "warning: $conf created as $conf.rpmnew"
}

# fake_install_files ARG...: installs the agent when an argument names an
# existing openvox-agent package file (apt and yum do nothing when that
# version is installed whole); fails like a package tool when the named file
# is missing. Other arguments are ordinary package names.
FAKE_INSTALLED=0
fake_install_files() {
  local a
  for a in "$@"; do
    case $a in
      */*openvox-agent*)
        # apt and yum leave the same version, installed whole, as it is.
        if [[ ($FAKE_TOOL == apt || $FAKE_TOOL == yum) && $(fake_db_version openvox-agent) == 8.28.1-* &&
          $(fake_db_status openvox-agent) == install_ok_installed ]]; then
          echo "openvox-agent is already the newest version (8.28.1-1). Nothing to do."
          continue
        fi
        if [[ -f $a ]]; then
          if [[ -f /etc/puppetlabs/puppet/puppet.conf ]]; then : >/etc/puppetlabs/puppet/puppet.conf.fake-was-there; fi
          fake_install_agent "$a"
          FAKE_INSTALLED=1
          if [[ ${FAKE_RPM_CONFIG:-} == 1 ]]; then fake_rpm_config_new; fi
          rm -f /etc/puppetlabs/puppet/puppet.conf.fake-was-there
        else
          echo "fake-$FAKE_TOOL: no such package file: $a" >&2
          return 100
        fi
        ;;
    esac
  done
}
