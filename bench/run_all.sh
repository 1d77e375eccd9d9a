#!/usr/bin/env bash
# The benchmark command: builds what it needs, runs every benchmark, and
# prints one table in which each figure stands beside a baseline measured in
# the same run, with the ratio and the peak RSS.
#
#   bench/run_all.sh [--quick]
#
# Rows:
#   start-up      the release binary's --version and --help against /bin/true
#   runner        the command runner and the word splitter (bench/run_runner.sh)
#   remote log    the remote-logged runner against a log server on loopback
#                 (webtee_bench): throughput, one remote-logged `true` against
#                 one local `true` and the phases of its call, memory
#   install       a whole managed install in the end-to-end sandbox with the
#                 (instant) fake tools, against the same fake tool calls run
#                 alone by a shell script in the same sandbox, and against an
#                 opensource install of the same host with the same fakes
#                 (needs root and unshare; otherwise the rows say skipped)
# --quick: fewer repetitions and smaller sizes (a smoke run, not figures).
# Builds: build-release (scripts/release.sh) and build-bench (Release).
# The table is also written to build-bench/bench-table.md, the raw outputs
# beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
quick=0
[[ ${1:-} == --quick ]] && quick=1
bdir=build-bench
out=$repo/$bdir/bench-out
mkdir -p "$out"

if ((quick)); then
  startup_runs=30 runner_mib=64 runner_reps=3 wt_args=(--lines 100000 --runs 10 --gib 0.1) install_reps=1
else
  startup_runs=300 runner_mib=1024 runner_reps=5 wt_args=() install_reps=5
fi

echo "== building (release binary, benchmarks, sandbox peers)" >&2
scripts/release.sh build-release -DFENWARDE_ALLOW_UNPINNED=ON >"$out/release-build.log" 2>&1 || { cat "$out/release-build.log" >&2; exit 1; }
release=$repo/build-release/cmd/fenwarde-install/fenwarde-install
if [[ ! -f $bdir/build.ninja ]]; then
  cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$out/configure.log"
fi
cmake --build "$bdir" -j "${FENWARDE_JOBS:-$(nproc)}" --target procbench webtee_bench runner_bench shellwords_bench \
  fenwarde-e2e-peers >"$out/build.log" 2>&1 || { tail -n 30 "$out/build.log" >&2; exit 1; }
procbench=$repo/$bdir/bench/procbench

rows=()
# row FIGURE VALUE BASELINE RATIO RSS
row() { rows+=("| $1 | $2 | $3 | $4 | $5 |"); }
# unread NAME FILE: a row saying that a benchmark's output was not understood.
unread() { row "$1: output not understood (its format changed?), see ${2#"$repo"/}" "-" "-" "-" "-"; }
# ratio A B: A/B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "n/a" }'; }
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# ---- start-up
echo "== start-up ($startup_runs runs each)" >&2
t=$("$procbench" --runs "$startup_runs" --quiet -- /bin/true)
v=$("$procbench" --runs "$startup_runs" --quiet -- "$release" --version)
h=$("$procbench" --runs "$startup_runs" --quiet -- "$release" --help)
tm=$(field median_ms "$t")
for pair in "--version:$v" "--help:$h"; do
  name=${pair%%:*} r=${pair#*:}
  m=$(field median_ms "$r")
  own=$(awk -v a="$m" -v b="$tm" 'BEGIN { printf "%.2f", a - b }')
  row "start-up: \`fenwarde-install $name\` (release binary, median of $startup_runs)" "$m ms ($own ms own)" \
    "/bin/true $tm ms, $(mib "$(field peak_rss_kib "$t")")" "$(ratio "$m" "$tm")" "$(mib "$(field peak_rss_kib "$r")")"
done

# ---- command runner and word splitter (bench/run_runner.sh)
echo "== command runner ($runner_mib MiB, $runner_reps runs) and word splitter" >&2
bench/run_runner.sh "$bdir" "$runner_mib" "$runner_reps" >"$out/run_runner.txt" 2>&1 || { cat "$out/run_runner.txt" >&2; exit 1; }
# The second "child:" block is the big one.
awk -v want="$runner_mib" '
  /^child:/ { inblk = ($0 ~ "\\(" want " MiB\\)") }
  inblk && /baseline \(child/ { base = $(NF-1) }
  inblk && /child \| cat/ { cat = $(NF-3) }
  inblk && /Run +\(/ { run = $(NF-3) }
  inblk && /^ +Quiet/ { quiet = $(NF-3) }
  inblk && /peak RSS of this process/ { rss = $6 }
  END { print base, cat, run, quiet, rss }' "$out/run_runner.txt" >"$out/runner.fields"
read -r r_base r_cat r_run r_quiet r_rss <"$out/runner.fields" || true
if [[ -z ${r_rss:-} ]]; then
  unread "command runner" "$out/run_runner.txt"
else
  names=("\`Run\`, output to /dev/null" "\`Quiet\`, output discarded" "for comparison: the child piped into cat")
  values=("$r_run" "$r_quiet" "$r_cat")
  for i in 0 1 2; do
    rss_cell="$(mib "$r_rss") (whole process)"
    ((i < 2)) || rss_cell="-"
    row "command runner: $runner_mib MiB from dd in 64 KiB pieces, ${names[i]}" "${values[i]} s" \
      "child alone to /dev/null $r_base s" "$(ratio "${values[i]}" "$r_base")" "$rss_cell"
  done
fi
base_ns=$(awk '/^BM_BaselineBlankSplit/ { print $4 }' "$out/run_runner.txt")
if [[ -z $base_ns ]]; then unread "word splitter" "$out/run_runner.txt"; fi
while read -r name ns; do
  row "word splitter: $name (CPU per line)" "$ns ns" "splitting at blanks $base_ns ns" "$(ratio "$ns" "$base_ns")" "-"
done < <(awk '/^BM_Split/ { print $1, $4 }' "$out/run_runner.txt")

# ---- remote-logged runner (webtee_bench)
echo "== remote-logged runner" >&2
"$bdir/bench/webtee_bench" "${wt_args[@]}" >"$out/webtee.txt" 2>&1 || { cat "$out/webtee.txt" >&2; exit 1; }
wt_base=$(sed -n 's/.*baseline (output to \/dev\/null) \([0-9.]*\) s.*/\1/p' "$out/webtee.txt")
wt_lines=$(sed -n 's/^throughput: \([0-9]*\) lines.*/\1/p' "$out/webtee.txt")
while read -r kind rate secs cpu; do
  row "remote log: $wt_lines lines of 80 bytes, $kind ($rate lines/s, ${cpu} us CPU/line)" "$secs s" \
    "same command to /dev/null $wt_base s" "$(ratio "$secs" "$wt_base")" "-"
done < <(sed -n 's/^ *\(plaintext\|TLS\) *\([0-9]*\) lines\/s *(\([0-9.]*\) s, [0-9.]*x the baseline.s wall time; \([0-9.]*\) us CPU.*/\1 \2 \3 \4/p' "$out/webtee.txt")
if [[ -z $wt_base ]] || ! grep -q 'lines/s' "$out/webtee.txt"; then unread "remote log" "$out/webtee.txt"; fi
read -r o_run o_base o_extra o_pairs o_first < <(sed -n 's/^per-command: remote-logged `true` over TLS \([0-9.]*\) ms, local `true` \([0-9.]*\) ms: \([0-9.-]*\) ms extra (medians of \([0-9]*\) pairs.*the first remote run \([0-9.]*\) ms).*/\1 \2 \3 \4 \5/p' "$out/webtee.txt")
if [[ -n ${o_run:-} ]]; then
  row "remote log: one remote-logged \`true\` over TLS, the runs of one install (median of $o_pairs; the first, which connects, $o_first ms)" \
    "$o_run ms ($o_extra ms more)" "local \`true\` (command runner) $o_base ms" "$(ratio "$o_run" "$o_base")" "-"
else
  unread "remote log: per command" "$out/webtee.txt"
fi
# The phase breakdown of one call: a fresh channel per run (as each run made
# it before) against the install's one channel.
fresh=$(sed -n 's/^phases: A: .* total \([0-9.]*\) ms (medians.*/\1/p' "$out/webtee.txt")
fresh_connect=$(sed -n 's/^phases: A: .* connect \([0-9.]*\) call.*/\1/p' "$out/webtee.txt")
shared=$(sed -n 's/^phases: H: .* total \([0-9.]*\) ms (medians.*/\1/p' "$out/webtee.txt")
if [[ -n $fresh && -n $shared ]]; then
  row "remote log: one SendLog call on a fresh channel (trusted roots read and parsed, name resolved, TCP and TLS, call; $fresh_connect ms of it connecting)" \
    "$fresh ms" "the same call on the install's one channel $shared ms" "$(ratio "$fresh" "$shared")" "-"
fi
read -r m_rss m_gib m_small < <(sed -n 's/^memory: peak RSS \([0-9.]*\) MiB streaming \([0-9.]*\) GiB.*; \([0-9.]*\) MiB for `true`.*/\1 \2 \3/p' "$out/webtee.txt")
if [[ -n ${m_rss:-} ]]; then
  row "remote log: memory streaming $m_gib GiB" "$m_rss MiB" "same process running \`true\` $m_small MiB" \
    "$(ratio "$m_rss" "$m_small")" "$m_rss MiB"
fi

# ---- a whole managed install in the sandbox
echo "== managed install in the sandbox ($install_reps runs each)" >&2
install_row=$(
  export E2E_INSTALLER=$release E2E_PEERS=$repo/$bdir/tests/e2e/fenwarde-e2e-peers E2E_WORKDIR_ROOT=$repo/$bdir/bench-work
  bench/install_bench.sh "$procbench" "$install_reps" 2>"$out/install.log"
) || { cat "$out/install.log" >&2; exit 1; }
rows+=("$install_row")

# ---- the table
machine="$(nproc) CPU $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg)"
{
  echo "Machine: $machine"
  echo "Command: bench/run_all.sh$( ((quick)) && echo ' --quick')"
  echo
  echo "| figure | this program | baseline (same run) | ratio | peak RSS |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$repo/$bdir/bench-table.md"
