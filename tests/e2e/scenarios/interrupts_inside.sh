#!/usr/bin/env bash
# interrupts.sh's commands inside the sandbox. Each drives one or more
# installer runs, stops them the way a person or a service manager would,
# and leaves what happened in out/:
#
#   ctrl-c ARG...     the installer in a tmux pane (a real terminal, with
#                     tostop set); "yes" typed at the question; Ctrl-C once
#                     a fake call holds; out/screen.txt, out/tty-status
#   ctrl-c-at-question ARG...  the same, Ctrl-C at the question
#   signal SIG ARG... the installer alone (--yes) gets SIG once a fake call
#                     holds; out/installer-status, out/ps-after.txt (the
#                     processes left when it had ended), out/stop-seconds
#                     (from the signal to its end), out/daemons-after
#   daemon ARG...     the installer alone (--yes) to its end, while the
#                     package's daemon (FAKE_DAEMON) holds the output;
#                     out/installer-status, out/install-seconds,
#                     out/daemons-after
#   kill9-rerun ARG...  the installer killed with SIGKILL while the package
#                     download trickles, run again and killed while a fake
#                     call holds, then run a third time to its end with the
#                     same arguments; out/statuses ("137 137 0")
#   two ARG...        a second installer started while the first holds;
#                     out/second-{stdout,stderr,status}, out/first-pid,
#                     out/installer-status (the first's)
#   hangup ARG...     the installer typed into an interactive bash in tmux;
#                     the terminal goes away (tmux killed) while a fake call
#                     holds, the call is let go once the installer has
#                     logged the hangup; waits for the install log's end
#
# Every wait is bounded (a readiness wait, not a timing check).
set -euo pipefail
cd /run/e2e
export TMUX_TMPDIR=/run/e2e LANG=C.UTF-8
unset TMUX
readonly install_log=/var/log/fenwarde-install.log
t() { tmux -u -L e2e "$@"; }

# bounded_wait WHAT CMD...: polls CMD every 50 ms for at most 60 s.
bounded_wait() {
  local what=$1 i
  shift
  for ((i = 0; i < 1200; i++)); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  echo "interrupts: gave up waiting for $what" >&2
  return 1
}
screen_has() { t capture-pane -p -t e2e | grep -qF -- "$1"; }
alive() { [[ -e /proc/$1 ]] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
not_alive() { ! alive "$1"; }
logged() { grep -qF -- "$1" "$install_log" 2>/dev/null; }
held_pid() { cut -d' ' -f2 out/held; }
# daemons_after: each daemon a package's script started, "PID running" or
# "PID gone", into out/daemons-after.
daemons_after() {
  local p
  : >out/daemons-after
  [[ -f out/daemon.pids ]] || return 0
  while read -r p; do
    if alive "$p"; then echo "$p running"; else echo "$p gone"; fi >>out/daemons-after
  done <out/daemon.pids
}

# let_go: lets a held fake call go on, waits until it has ended, and makes
# ready for the next hold.
let_go() {
  local pid
  pid=$(held_pid)
  touch out/release
  bounded_wait "the held call's end" not_alive "$pid"
  rm -f out/release out/held
}

mode=$1
shift
case $mode in
  tty-run)
    # In the tmux pane. A handler (not an ignore, which the installer would
    # inherit) keeps this shell alive for the status line.
    trap : INT
    stty tostop
    /run/e2e/bin/run-installer "$@" && rc=0 || rc=$?
    echo "$rc" >out/tty-status.tmp && mv out/tty-status.tmp out/tty-status
    exec sleep 600
    ;;
  ctrl-c)
    t new-session -d -s e2e -x 160 -y 100 "bash /run/e2e/e2e/scenarios/interrupts_inside.sh tty-run $*"
    bounded_wait "the question" screen_has "Please confirm to continue (Yes/No)?"
    t send-keys -t e2e yes Enter
    bounded_wait "the held call" test -f out/held
    t send-keys -t e2e C-c
    bounded_wait "the installer's end" test -f out/tty-status
    t capture-pane -p -t e2e >out/screen.txt
    t kill-server
    ;;
  ctrl-c-at-question)
    t new-session -d -s e2e -x 160 -y 100 "bash /run/e2e/e2e/scenarios/interrupts_inside.sh tty-run $*"
    bounded_wait "the question" screen_has "Please confirm to continue (Yes/No)?"
    t send-keys -t e2e C-c
    bounded_wait "the installer's end" test -f out/tty-status
    t capture-pane -p -t e2e >out/screen.txt
    t kill-server
    ;;
  signal)
    sig=$1
    shift
    /run/e2e/bin/run-installer --yes "$@" >out/stdout 2>out/stderr &
    pid=$!
    bounded_wait "the held call" test -f out/held
    held=$(held_pid)
    start=$(date +%s%N)
    kill "-$sig" "$pid"
    rc=0
    wait "$pid" || rc=$?
    echo $((($(date +%s%N) - start) / 1000000000)) >out/stop-seconds
    echo "$rc" >out/installer-status
    daemons_after
    # What was still running when the installer had ended.
    if alive "$held"; then echo "held call $held still running" >out/ps-after.txt; else : >out/ps-after.txt; fi
    # The fakes run as "bash /usr/bin/apt ...", their waits as "sleep 0.05".
    ps -eo pid=,stat=,args= | awk '$2 !~ /^Z/' |
      grep -E ' (/usr/bin/(apt|yum|zypper|rpm)|/opt/puppetlabs/[^ ]*puppet)( |$)| sleep 0\.05$' >>out/ps-after.txt || true
    ;;
  daemon)
    start=$(date +%s%N)
    rc=0
    /run/e2e/bin/run-installer --yes "$@" >out/stdout 2>out/stderr || rc=$?
    echo $((($(date +%s%N) - start) / 1000000000)) >out/install-seconds
    echo "$rc" >out/installer-status
    daemons_after
    ;;
  kill9-rerun)
    statuses=()
    # 1. During the download (the repository trickles its first answer).
    /run/e2e/bin/run-installer --yes "$@" >out/stdout-1 2>&1 &
    pid=$!
    tmp_download() { compgen -G '/tmp/.openvox-agent*.tmp-*' >/dev/null; }
    bounded_wait "the download" tmp_download
    kill -KILL "$pid"
    rc=0
    wait "$pid" || rc=$?
    statuses+=("$rc")
    ls -A /tmp >out/tmp-after-kill-1.txt
    # 2. While a service is being stopped.
    /run/e2e/bin/run-installer --yes "$@" >out/stdout-2 2>&1 &
    pid=$!
    bounded_wait "the held call" test -f out/held
    kill -KILL "$pid"
    rc=0
    wait "$pid" || rc=$?
    statuses+=("$rc")
    : >config/fakes.hold
    let_go
    # 3. The same arguments again, to the end.
    rc=0
    /run/e2e/bin/run-installer --yes "$@" >out/stdout 2>out/stderr || rc=$?
    statuses+=("$rc")
    echo "${statuses[*]}" >out/statuses
    ;;
  two)
    /run/e2e/bin/run-installer --yes "$@" >out/stdout 2>out/stderr &
    pid=$!
    echo "$pid" >out/first-pid
    bounded_wait "the held call" test -f out/held
    rc=0
    /run/e2e/bin/run-installer --yes "$@" >out/second-stdout 2>out/second-stderr || rc=$?
    echo "$rc" >out/second-status
    let_go
    rc=0
    wait "$pid" || rc=$?
    echo "$rc" >out/installer-status
    ;;
  hangup)
    t new-session -d -s e2e -x 160 -y 100 "bash --norc --noprofile -i"
    bounded_wait "the shell's prompt" screen_has "bash-"
    t send-keys -t e2e "/run/e2e/bin/run-installer --yes $*" Enter
    bounded_wait "the held call" test -f out/held
    t kill-server
    bounded_wait "the installer's hangup record" logged "the terminal hung up"
    let_go
    bounded_wait "the install's end" logged '"msg":"install ended"'
    ;;
  *)
    echo "interrupts: unknown mode $mode" >&2
    exit 2
    ;;
esac
