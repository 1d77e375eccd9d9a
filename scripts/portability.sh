#!/usr/bin/env bash
# Proves that the release binary runs on a bare system that has none of this
# project's libraries:
#   1. ldd lists only the C library's own objects;
#   2. the highest GLIBC_ symbol version it references (the oldest C library
#      it runs on), and the symbols that need it;
#   3. in a minimal Debian root made by debootstrap (bookworm, and bullseye
#      when the archive offers it), inside the end-to-end sandbox: --version,
#      --help, and a masterless install that downloads the agent package over
#      HTTPS from the sandbox's repository, with the certname found by the
#      resolver (getaddrinfo, AI_CANONNAME) from the root's /etc/hosts; the
#      user database (getpwuid_r) read from the root's /etc/passwd; and a
#      managed install (token, gRPC log stream, report).
#
#   scripts/portability.sh [release build dir, default build-release]
#
# Needs root, unshare and debootstrap, and Debian's archive (the roots are
# kept under the build dir: a second run does not download them again).
# FENWARDE_DEBIAN_MIRROR overrides http://deb.debian.org/debian;
# FENWARDE_MAX_GLIBC (default 2.28, RHEL 8) is the highest symbol version allowed.
# A root whose C library is older than the binary needs is reported, not run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
dir=${1:-build-release}
mirror=${FENWARDE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

if [[ $(id -u) != 0 ]]; then
  echo "portability: needs root (debootstrap, chroot and the sandbox)" >&2
  exit 1
fi

# ---- the binary
scripts/release.sh "$dir"
bin=$repo/$dir/cmd/fenwarde-install/fenwarde-install
version=$("$bin" --version)
stripped=yes
if readelf -S "$bin" | grep -q '\.symtab'; then stripped=no; fi
echo "== $version, $(stat -c %s "$bin") bytes, stripped: $stripped"
[[ $stripped == yes ]] || fail "the release binary is not stripped"

# ---- 1. ldd: linux-vdso, the dynamic loader, libc and glibc's own libraries.
echo "== ldd"
ldd "$bin" | sed 's/^/   /'
others=$(ldd "$bin" | awk '{print $1}' | grep -v -E '^(linux-vdso\.so\.1|/lib64/ld-linux-x86-64\.so\.2|lib(c|m|pthread|dl|rt|resolv)\.so\.[0-9]+)$' || true)
if [[ -n $others ]]; then fail "libraries other than the C library's: $others"; else pass "only the C library's own objects"; fi

# ---- 2. the C library version the binary needs
needed=$(objdump -T "$bin" | grep -o 'GLIBC_[0-9.]*' | sort -Vu | tail -n 1)
needed=${needed#GLIBC_}
echo "== highest GLIBC_ symbol version: $needed; the symbols that need it:"
objdump -T "$bin" | awk -v v="(GLIBC_$needed)" '$0 ~ v {print $NF}' | sort | paste -sd' ' | fold -s -w 100 | sed 's/^/   /'
# The oldest C library of the supported hosts: RHEL 8's 2.28.
max=${FENWARDE_MAX_GLIBC:-2.28}
if [[ $(printf '%s\n%s\n' "$needed" "$max" | sort -V | tail -n 1) != "$max" ]]; then
  fail "the binary needs GLIBC_$needed, more than $max (add the new symbols to cmake/release/glibc_compat.c)"
else
  pass "GLIBC_$needed is not above $max"
fi

# ---- 3. bare Debian roots
peers_dir=${FENWARDE_PEERS_BUILD:-build}
scripts/build.sh normal fenwarde-e2e-peers >/dev/null
export E2E_INSTALLER=$bin
export E2E_PEERS=$repo/$peers_dir/tests/e2e/fenwarde-e2e-peers
export E2E_WORKDIR_ROOT=$repo/$dir/portability-work

# make_root SUITE: the cached root, made by debootstrap when missing.
make_root() {
  local suite=$1 root=$repo/$dir/roots/$1
  if [[ -f $root/.fenwarde-root ]]; then return 0; fi
  if ! command -v debootstrap >/dev/null; then
    echo "portability: debootstrap is not installed (scripts/install-deps.sh installs it)" >&2
    return 1
  fi
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 "$mirror/dists/$suite/Release" || true)
  if [[ $code == 404 ]]; then
    echo "portability: the archive $mirror does not offer $suite" >&2
    return 2
  fi
  if [[ $code != 200 ]]; then
    echo "portability: cannot reach Debian's archive $mirror (HTTP status '${code:-none}' for dists/$suite/Release); debootstrap needs it" >&2
    return 1
  fi
  rm -rf "$root.tmp"
  mkdir -p "$(dirname "$root")"
  echo "== debootstrap --variant=minbase $suite (kept in $root)"
  if ! debootstrap --variant=minbase "$suite" "$root.tmp" "$mirror" >"$root.log" 2>&1; then
    tail -n 20 "$root.log" >&2
    echo "portability: debootstrap of $suite from $mirror failed" >&2
    return 1
  fi
  rm -rf "$root"
  mv "$root.tmp" "$root"
  touch "$root/.fenwarde-root"
}

# in_root SUITE: the checks inside that root; a scenario of the e2e harness.
in_root() {
  local suite=$1 root=$repo/$dir/roots/$1
  (
    set -euo pipefail
    source tests/e2e/lib.sh
    e2e_begin "portability-$suite"
    e2e_os_release ubuntu-jammy
    install -m 0755 scripts/portability/inroot.sh "$E2E_WORK/bin/inroot.sh"
    # The root inside the work directory (hard links, so no copy), because
    # the sandbox shows only that directory of the host's /tmp.
    cp -al "$root" "$E2E_WORK/root"
    local ir=(bash /run/e2e/bin/inroot.sh /run/e2e/root)

    e2e_run_command "${ir[@]}" -- /run/e2e/bin/fenwarde-install --version
    e2e_eq "$suite: --version" "0 $version" "$E2E_STATUS $(cat "$E2E_OUT/stdout")"
    e2e_run_command "${ir[@]}" -- /run/e2e/bin/fenwarde-install --help
    e2e_eq "$suite: --help status" 0 "$E2E_STATUS"
    e2e_contains "$suite: --help text" "$(cat "$E2E_OUT/stdout")" "--masterless"

    # Masterless, without --certname: the certname is the canonical name of
    # the short host name "node1", which only the root's /etc/hosts knows.
    e2e_run_command "${ir[@]}" --hostname node1 -- /run/e2e/bin/run-installer --masterless
    e2e_eq "$suite: masterless install status" 0 "$E2E_STATUS"
    e2e_contains "$suite: certname from the resolver (getaddrinfo, AI_CANONNAME)" \
      "$(cat "$E2E_TREE/etc/puppetlabs/puppet/puppet.conf" 2>/dev/null)" "certname = node1.e2e.test"
    e2e_eq "$suite: agent package downloaded over HTTPS" 1 "$(e2e_count repository)"
    e2e_contains "$suite: package installed by the (fake) apt" "$(e2e_calls apt)" "/tmp/openvox-agent"
    e2e_exists "$suite: opensource marker" /etc/kestova/opensource-mode

    # The user database: a user that only the root's /etc/passwd holds.
    e2e_run_command "${ir[@]}" --user 4242 -- /run/e2e/bin/run-installer --masterless --certname node1.e2e.test
    e2e_eq "$suite: not root: status" 1 "$E2E_STATUS"
    e2e_contains "$suite: user name from the root's user database (getpwuid_r)" \
      "$(cat "$E2E_OUT/stderr")" 'this command needs to be run as the root user, current user is \"fenwarde-probe\"'

    # A managed install: threads, the gRPC log stream over TLS, the API.
    e2e_env 'TOKEN=portability-token'
    # The bare root has no openssl command for the fake agent to make its
    # certificate with: it is there before the run.
    e2e_agent_cert node1.example.test
    e2e_stdin $'yes\n'
    e2e_run_command "${ir[@]}" -- /run/e2e/bin/run-installer --certname node1.example.test
    e2e_eq "$suite: managed install status" 0 "$E2E_STATUS"
    e2e_eq "$suite: token verified" 1 "$(e2e_count verify)"
    e2e_check "$suite: command output streamed over gRPC" test "$(e2e_count grpc)" -ge 5
    e2e_eq "$suite: last-run report sent with the agent's certificate" 204 "$(e2e_records report | jq -r .status)"
    e2e_end
  )
}

glibc_of() { dpkg-query --admindir="$repo/$dir/roots/$1/var/lib/dpkg" -W -f='${Version}' libc6 | sed 's/-.*//'; }

for suite in bookworm bullseye; do
  echo "== Debian $suite"
  rc=0
  make_root "$suite" || rc=$?
  if ((rc == 2)) && [[ $suite != bookworm ]]; then
    echo "skipped: the archive does not offer $suite"
    continue
  fi
  if ((rc != 0)); then
    fail "no $suite root"
    continue
  fi
  have=$(glibc_of "$suite")
  echo "   its C library: glibc $have"
  if [[ $(printf '%s\n%s\n' "$have" "$needed" | sort -V | head -n 1) != "$needed" ]]; then
    # Proof that the loader refuses exactly for that reason.
    cp "$bin" "$repo/$dir/roots/$suite/tmp/fenwarde-install-probe"
    out=$(chroot "$repo/$dir/roots/$suite" /tmp/fenwarde-install-probe --version 2>&1 || true)
    rm -f "$repo/$dir/roots/$suite/tmp/fenwarde-install-probe"
    if [[ $out == *"version \`GLIBC_"*"not found"* ]]; then
      echo "NOT RUN: the binary needs GLIBC_$needed, $suite has glibc $have (the loader says: $(grep -m1 -o "version \`GLIBC_[0-9.]*' not found" <<<"$out"))"
    else
      fail "$suite: expected the loader to refuse the binary, got: $out"
    fi
    continue
  fi
  if in_root "$suite"; then pass "$suite"; else fail "$suite (work directory $E2E_WORKDIR_ROOT/portability-$suite)"; fi
done

if ((failures > 0)); then
  echo "portability: $failures failure(s)"
  exit 1
fi
echo "portability: the release binary ($version) needs glibc >= $needed and nothing else"
