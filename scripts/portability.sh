#!/usr/bin/env bash
# Proves that the release binaries are fully static and run where nothing of
# this project, nor any C library, is installed:
#   1. each target (x86_64, aarch64, armv7): readelf shows no program
#      interpreter and no needed library; stripped;
#   2. the ARM binaries under qemu-user print for --version and --help what
#      the x86_64 binary prints;
#   3. x86_64 in a bare root holding only the binary, /etc/os-release,
#      /etc/hosts, /etc/passwd, /proc and an installed agent (its command and
#      /etc/puppetlabs/puppet): a masterless
#      install whose certname comes from the host name and that /etc/hosts
#      (c-ares, no name-service module), and the user from that /etc/passwd;
#   4. x86_64 in minimal Debian roots made by debootstrap (bookworm, and
#      bullseye when the archive offers it), inside the end-to-end sandbox:
#      --version, --help, a masterless install that downloads the agent
#      package over HTTPS, the user database of the root, and a managed
#      install (token, gRPC log stream, report);
#   5. the ARM binaries under qemu-user in the end-to-end sandbox: aarch64 makes
#      a managed Ubuntu install with the arm64 package and an opensource Rocky
#      install with the aarch64 RPM; armv7 a managed Turris install (gem).
#
#   scripts/portability.sh [targets, default "x86_64 aarch64 armv7"]
#
# Each target is built by scripts/release.sh --arch in its default build dir
# (build-release, build-release-aarch64, build-release-armv7), where the
# cross sysroots, libcurl and the Debian roots are kept for the next run.
# Needs root, unshare, debootstrap, qemu-user-static and Debian's archive.
# FENWARDE_DEBIAN_MIRROR overrides http://deb.debian.org/debian.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
targets=("$@")
((${#targets[@]})) || targets=(x86_64 aarch64 armv7)
mirror=${FENWARDE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

if [[ $(id -u) != 0 ]]; then
  echo "portability: needs root (debootstrap, chroot and the sandbox)" >&2
  exit 1
fi

dir_of() { case $1 in x86_64) echo build-release ;; *) echo "build-release-$1" ;; esac; }
bin_of() { echo "$repo/$(dir_of "$1")/cmd/fenwarde-install/fenwarde-install"; }
emulator_of() { case $1 in aarch64) echo /usr/bin/qemu-aarch64-static ;; armv7) echo /usr/bin/qemu-arm-static ;; *) echo "" ;; esac; }

# ---- 1. the binaries: fully static and stripped
for t in x86_64 "${targets[@]}"; do
  [[ -f $(bin_of "$t").checked ]] && continue
  # The sandbox's repository serves test packages: an unpinned release.
  scripts/release.sh --arch "$t" -DFENWARDE_ALLOW_UNPINNED=ON
  bin=$(bin_of "$t")
  echo "== $t: $(readelf -hW "$bin" | sed -n "s/^ *Machine: *//p"), $(stat -c %s "$bin") bytes"
  if readelf -lW "$bin" | grep -q 'Requesting program interpreter\|INTERP'; then
    fail "$t: the binary names a program interpreter"
  else
    pass "$t: no program interpreter"
  fi
  needed=$(readelf -dW "$bin" | grep '(NEEDED)' || true)
  if [[ -n $needed ]]; then fail "$t: needed libraries: $needed"; else pass "$t: no needed library"; fi
  if readelf -S "$bin" | grep -q '\.symtab'; then fail "$t: not stripped"; else pass "$t: stripped"; fi
  touch "$bin.checked"
done
trap 'rm -f "$repo"/build-release*/cmd/fenwarde-install/fenwarde-install.checked' EXIT

native=$(bin_of x86_64)
version=$("$native" --version)
help=$("$native" --help)

# ---- 2. the ARM binaries under qemu-user: the same texts
for t in "${targets[@]}"; do
  emu=$(emulator_of "$t")
  [[ -n $emu ]] || continue
  if [[ ! -x $emu ]]; then fail "$t: no $emu (scripts/install-deps.sh installs qemu-user-static)"; continue; fi
  got=$("$emu" "$(bin_of "$t")" --version 2>&1) || true
  if [[ $got == "$version" ]]; then pass "$t: --version under qemu-user: $got"; else fail "$t: --version: $got"; fi
  got=$("$emu" "$(bin_of "$t")" --help 2>&1) || true
  if [[ $got == "$help" ]]; then pass "$t: --help under qemu-user as natively"; else fail "$t: --help differs: $(diff <(echo "$help") <(echo "$got") | head -5)"; fi
done

peers_dir=${FENWARDE_PEERS_BUILD:-build}
scripts/build.sh normal fenwarde-e2e-peers >/dev/null
export E2E_PEERS=$repo/$peers_dir/tests/e2e/fenwarde-e2e-peers
export E2E_WORKDIR_ROOT=$repo/build-release/portability-work
mkdir -p "$E2E_WORKDIR_ROOT"

# ---- 3. a bare root: no C library, no shell, nothing but what the install needs
bare_root() {
  local root=$E2E_WORKDIR_ROOT/bare-root
  rm -rf "$root"
  mkdir -p "$root"/{etc,proc,opt/puppetlabs/bin}
  cp "$native" "$root/fenwarde-install"
  cp tests/e2e/os-release/ubuntu-jammy "$root/etc/os-release"
  printf '127.0.0.1 localhost\n127.0.1.1 node1.e2e.test node1\n' >"$root/etc/hosts"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
  # The agent is there already (its command and its configuration directory),
  # so nothing is installed or run.
  mkdir -p "$root/etc/puppetlabs/puppet"
  printf '' >"$root/opt/puppetlabs/bin/puppet"
  chmod 0755 "$root/opt/puppetlabs/bin/puppet"
  echo "== bare root: $(cd "$root" && find . -mindepth 1 -not -type d | sort | paste -sd' ')"
  local out rc=0
  out=$(unshare --mount --uts --net --pid --fork --mount-proc="$root/proc" \
    sh -c 'hostname node1 && exec chroot "$1" /fenwarde-install --masterless' sh "$root" 2>&1) || rc=$?
  local conf=$root/etc/puppetlabs/puppet/puppet.conf
  if ((rc == 0)) && grep -qxF "certname = node1.e2e.test" "$conf" 2>/dev/null; then
    pass "bare root: masterless install, certname node1.e2e.test from the host name and /etc/hosts"
  else
    fail "bare root: status $rc, puppet.conf: $(cat "$conf" 2>/dev/null || echo none); output: $out"
  fi
  # The user from the root's /etc/passwd.
  printf 'root:x:0:0:root:/root:/bin/sh\nprobe:x:4242:4242::/:/bin/false\n' >"$root/etc/passwd"
  rc=0
  out=$(unshare --mount --uts --net --pid --fork --mount-proc="$root/proc" \
    chroot --userspec=4242:4242 "$root" /fenwarde-install --masterless --certname node1.e2e.test 2>&1) || rc=$?
  if ((rc == 1)) && [[ $out == *'this command needs to be run as the root user, current user is \"probe\"'* ]]; then
    pass "bare root: the user name from /etc/passwd"
  else
    fail "bare root: user check: status $rc, $out"
  fi
}
bare_root

# ---- 4. bare Debian roots (x86_64)
make_root() {
  local suite=$1 root=$repo/build-release/roots/$1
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

in_root() {
  local suite=$1 root=$repo/build-release/roots/$1
  (
    set -euo pipefail
    export E2E_INSTALLER=$native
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
    e2e_contains "$suite: certname from the host name and /etc/hosts" \
      "$(cat "$E2E_TREE/etc/puppetlabs/puppet/puppet.conf" 2>/dev/null)" "certname = node1.e2e.test"
    e2e_eq "$suite: agent package downloaded over HTTPS" 1 "$(e2e_count repository)"
    e2e_contains "$suite: package installed by the (fake) apt" "$(e2e_calls apt)" "/tmp/openvox-agent"
    e2e_exists "$suite: opensource marker" /etc/kestova/opensource-mode

    # The user database: a user that only the root's /etc/passwd holds.
    e2e_run_command "${ir[@]}" --user 4242 -- /run/e2e/bin/run-installer --masterless --certname node1.e2e.test
    e2e_eq "$suite: not root: status" 1 "$E2E_STATUS"
    e2e_contains "$suite: user name from the root's /etc/passwd" \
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
  if in_root "$suite"; then pass "$suite"; else fail "$suite (work directory $E2E_WORKDIR_ROOT/portability-$suite)"; fi
done

# ---- 5. the ARM binaries under qemu-user in the end-to-end sandbox
foreign() {
  local t=$1
  (
    set -euo pipefail
    export E2E_INSTALLER
    E2E_INSTALLER=$(bin_of "$t")
    export E2E_EMULATOR
    E2E_EMULATOR=$(emulator_of "$t")
    source tests/e2e/lib.sh
    e2e_begin "portability-$t"
    e2e_stdin $'yes\n'
    if [[ $t == aarch64 ]]; then
      pkg=openvox-agent_8.28.1-1+ubuntu22.04_arm64.deb
      e2e_os_release ubuntu-jammy
      e2e_env TOKEN=portability-token
      e2e_run --certname node1.example.test
      e2e_eq "$t: managed Ubuntu install status" 0 "$E2E_STATUS"
      e2e_eq "$t: the arm64 package downloaded" "/openvox/apt/pool/openvox8/o/openvox-agent/$pkg" "$(e2e_records repository | jq -r .path)"
      e2e_contains "$t: the arm64 package installed" "$(e2e_calls apt)" "apt install -y /tmp/$pkg"
      e2e_eq "$t: token verified" 1 "$(e2e_count verify)"
      e2e_check "$t: command output streamed over gRPC" test "$(e2e_count grpc)" -ge 5
      e2e_eq "$t: last-run report sent" 204 "$(e2e_records report | jq -r .status)"

      rpm=openvox-agent-8.28.1-1.el9.aarch64.rpm
      _e2e_env=()
      e2e_os_release rocky-9
      e2e_puppet_host puppet.e2e.test
      e2e_run --certname node2.example.test --puppet-server puppet.e2e.test
      e2e_eq "$t: opensource Rocky install status" 0 "$E2E_STATUS"
      e2e_eq "$t: the aarch64 RPM downloaded" "/openvox/yum/openvox8/el/9/aarch64/$rpm" "$(e2e_records repository | jq -r .path)"
      e2e_contains "$t: the aarch64 RPM installed" "$(e2e_calls yum)" "yum install /tmp/$rpm -y"
      e2e_eq "$t: nothing sent to the operator" "0 0" "$(e2e_count verify) $(e2e_count grpc)"
    else
      e2e_os_release turris
      e2e_env TOKEN=portability-token
      e2e_fake_exit puppet 4 'agent *'
      e2e_run --certname node4.example.test
      e2e_eq "$t: managed Turris install status (agent exit code 4 accepted)" 0 "$E2E_STATUS"
      e2e_eq "$t: the gem installed, nothing downloaded" "gem install -v 8.28.1 --no-document openvox 0" \
        "$(e2e_calls gem) $(e2e_count repository)"
      e2e_check "$t: command output streamed over gRPC" test "$(e2e_count grpc)" -ge 3
      e2e_eq "$t: last-run report sent" 204 "$(e2e_records report | jq -r .status)"
    fi
    e2e_end
  )
}

for t in "${targets[@]}"; do
  [[ $t == x86_64 ]] && continue
  echo "== $t under qemu-user in the sandbox"
  if foreign "$t"; then pass "$t in the sandbox"; else fail "$t in the sandbox (work directory $E2E_WORKDIR_ROOT/portability-$t)"; fi
done

if ((failures > 0)); then
  echo "portability: $failures failure(s)"
  exit 1
fi
echo "portability: the release binaries (${targets[*]}, ${version%%$'\n'*}) are fully static and run without a C library of the host"
