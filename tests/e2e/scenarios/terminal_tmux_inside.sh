#!/usr/bin/env bash
# terminal_tmux.sh's command inside the sandbox: runs the installer in a tmux
# pane (a real terminal), waits for the question, types "yes" and Enter, waits
# for the installer to end, and leaves the screen in out/: screen.txt (text),
# screen-ansi.txt (with attributes) and tty-status (the exit status).
set -euo pipefail
cd /run/e2e
export TMUX_TMPDIR=/run/e2e LANG=C.UTF-8
unset TMUX
t() { tmux -u -L e2e "$@"; }

# bounded_wait WHAT CMD...: polls CMD every 50 ms for at most 30 s (a
# readiness wait, not a timing check).
bounded_wait() {
  local what=$1 i
  shift
  for ((i = 0; i < 600; i++)); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  echo "terminal: gave up waiting for $what" >&2
  t capture-pane -p -t e2e >&2 || true
  return 1
}
screen_has() { t capture-pane -p -t e2e | grep -qF -- "$1"; }

t new-session -d -s e2e -x 160 -y 100 \
  "/run/e2e/bin/run-installer $*; echo \$? >/run/e2e/out/tty-status.tmp; mv /run/e2e/out/tty-status.tmp /run/e2e/out/tty-status; exec sleep 600"
bounded_wait "the question" screen_has "Please confirm to continue (Yes/No)?"
t send-keys -t e2e yes Enter
bounded_wait "the installer's end" test -f out/tty-status
t capture-pane -p -t e2e >out/screen.txt
t capture-pane -p -e -t e2e >out/screen-ansi.txt
t kill-server
