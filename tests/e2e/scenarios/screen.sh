# Helpers shared by the installer scenarios (sourced after lib.sh).
# shellcheck shell=bash

# e2e_screen [FILE]: the installer's standard output (or FILE) as a terminal
# leaves it: colour removed, and of each line only what follows its last
# carriage return (the spinner blanks its line with CR, spaces, CR), with the
# time of key=value log records replaced by "T".
e2e_screen() {
  e2e_strip_ansi <"${1:-$E2E_OUT/stdout}" | sed -E $'s/.*\r//; s/time=[0-9T:.+Z-]+ /time=T /'
}

# e2e_call_lines: one line per call the log server received, its lines as
# "PIPE:LINE" sorted and joined by " | " (the two streams of one command
# interleave in no fixed order).
e2e_call_lines() {
  e2e_records grpc | jq -r '[.lines[] | "\(.pipe):\(.line)"] | sort | join(" | ")'
}

# e2e_install_date_ok YYYYMMDD: today's date, or E2E_DAY_BEFORE (the date
# taken before the run, in case midnight passed during it).
e2e_install_date_ok() {
  local got=$1
  [[ $got == "$(date +%Y%m%d)" || $got == "${E2E_DAY_BEFORE:-}" ]]
}

# e2e_managed_conf SERVER CERTNAME: the managed puppet.conf (a command
# substitution drops its final line feed: add it back).
e2e_managed_conf() {
  printf '[main]\nserver = %s\ncertname = %s\nstringify_facts = false\nmasterport = 443\n\n[agent]\nreport = true\npluginsync = true\nnoop = true\n' "$1" "$2"
}

# e2e_fact_ok NAME: the install-date fact exists, holds today's date, 0644.
e2e_fact_ok() {
  local f=$E2E_TREE/etc/puppetlabs/facter/facts.d/new_installation.yaml content day
  if [[ ! -f $f ]]; then _e2e_not_ok "$1" "no install-date fact"; return; fi
  content=$(cat "$f"; printf x)
  day=$(sed -n 's/^install_date: //p' "$f")
  if [[ ${content%x} == $'---\ninstall_date: '"$day"$'\n' ]] && e2e_install_date_ok "$day"; then
    e2e_eq "$1 (mode)" "-rw-r--r--" "$(e2e_mode /etc/puppetlabs/facter/facts.d/new_installation.yaml)"
  else
    _e2e_not_ok "$1" "content: $(printf '%q' "${content%x}")"
  fi
}

# e2e_mode PATH: the permission string of PATH in the sandbox after the run.
e2e_mode() { awk -v p="$1" '$1 == p { print $2 }' "$E2E_OUT/tree.txt"; }

# e2e_run_piped [ARG...]: e2e_run, but the installer's standard output is a
# pipe (as under `| tee`) instead of a file. When commands run locally their
# output is moved to standard output with splice(2) while the spinner thread
# redraws with write(2); on a regular file the two do not share the file
# position safely and a redraw (with the log records it carries) can be
# overwritten. A pipe or a terminal keeps every byte.
e2e_run_piped() {
  e2e_run_command bash -c 'set -o pipefail; /run/e2e/bin/run-installer "$@" | cat' run-installer "$@"
}

# e2e_file_output [FILE]: the installer's standard output written to a file
# (default $E2E_OUT/stdout) with what depends on timing taken out: the
# spinner's own drawing, whose number of redraws follows the clock (each
# draw "CR, two spaces, frame, space, caption, two spaces" of a step's
# caption, and each blanking "CR, spaces, CR, two spaces"), and the times of
# key=value log records ("time=T"). The build's operator hosts read
# @DEFAULT_PUPPET_SERVER@ and @PORTAL_HOST@. Every other byte is kept, so a
# carriage return that is not the spinner's stays visible.
e2e_file_output() {
  SERVER=$E2E_DEFAULT_PUPPET_SERVER PORTAL=$E2E_PORTAL_HOST perl -Mutf8 -CSD -0777 -pe '
    s/\r  [⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏] (?:Verifying Token|Checking Compatibility|Installing Openvox|Configuring Openvox|Running Openvox)  //g;
    s/\r +\r  //g;
    s/time=[0-9T:.+Z-]+ /time=T /g;
    s/\Q$ENV{SERVER}\E/\@DEFAULT_PUPPET_SERVER\@/g;
    s/\Q$ENV{PORTAL}\E/\@PORTAL_HOST\@/g;
  ' "${1:-$E2E_OUT/stdout}"
}

# e2e_schema_valid NAME SCHEMA FILE: FILE passes SCHEMA (a file of
# tests/e2e), checked by python3-jsonschema; each violation is named with
# its path.
e2e_schema_valid() {
  local file=$3 why
  if [[ ! -f $file ]]; then _e2e_not_ok "$1" "no file $file"; return; fi
  if why=$(python3 - "$E2E_DIR/$2" "$file" 2>&1 <<'PY'
import json, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
doc = json.load(open(sys.argv[2]))
errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(doc), key=lambda e: list(map(str, e.path)))
for e in errors:
    print("/".join(map(str, e.path)) or "(top)", ":", e.message)
sys.exit(1 if errors else 0)
PY
  ); then
    _e2e_ok "$1"
  else
    _e2e_not_ok "$1" "$why"
  fi
}

# e2e_result_valid NAME [FILE]: the result file (default $E2E_OUT/result.json)
# passes tests/e2e/result.schema.json.
e2e_result_valid() { e2e_schema_valid "$1" result.schema.json "${2:-$E2E_OUT/result.json}"; }

# e2e_status_valid NAME [FILE]: the output of status --json (default
# $E2E_OUT/stdout) passes tests/e2e/status.schema.json.
e2e_status_valid() { e2e_schema_valid "$1" status.schema.json "${2:-$E2E_OUT/stdout}"; }

# e2e_result JQ [FILE]: a value of the result file, through jq -c.
e2e_result() { jq -c "$1" "${2:-$E2E_OUT/result.json}"; }

# e2e_fingerprint FILE: the SHA-256 of a PEM certificate as the agent
# prints it (upper-case hex pairs joined by colons).
e2e_fingerprint() { openssl x509 -in "$1" -outform DER | openssl dgst -sha256 -c | sed 's/.*= //' | tr a-f A-F; }
