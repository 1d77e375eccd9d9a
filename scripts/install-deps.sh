#!/usr/bin/env bash
# Installs every Debian package this project needs, and only what is missing.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ccache
  # libraries
  libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev libabsl-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libcli11-dev libc-ares-dev
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev clang libclang-rt-14-dev
  bash coreutils util-linux iproute2 tmux tinyproxy hyperfine openssl ca-certificates curl jq
  # the result file's schema check (e2e) and the dry run's diffs checked against diff and patch
  python3-jsonschema diffutils patch
  # the release builds (static libcurl from Debian's source; aarch64 and armv7 cross
  # compilers) and their portability check (debootstrap roots, qemu-user)
  make dpkg-dev libnghttp2-dev debootstrap debian-archive-keyring
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user-static
  # the real-agent end-to-end scenarios: Debian's Puppet server and its Java
  # runtime (it pulls in Debian's agent too, but the scenarios run the agent
  # of their own debootstrap root)
  puppetserver default-jre-headless
  # the fleet test: Debian's Ansible (ansible-core, and ansible for the
  # community.docker collection's nsenter connection), its lint rules for
  # the role, and cloud-init's schema check of the user data
  ansible-core ansible ansible-lint cloud-init
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
