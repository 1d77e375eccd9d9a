#!/usr/bin/env bash
# Makes the sysroot of a cross release build: the Debian packages of the
# libraries the installer links (headers, static archives, CMake and
# pkg-config files) for a foreign architecture, unpacked with dpkg-deb
# into DIR/root. The host's apt configuration and installed packages are
# not touched: apt's lists and cache for that architecture live in DIR/apt.
#
#   scripts/cross-sysroot.sh DEBIAN-ARCH DIR     (arm64, armhf)
#
# Kept: a second run with the same package versions does nothing.
set -euo pipefail
arch=${1:?usage: cross-sysroot.sh DEBIAN-ARCH DIR}
dir=${2:?usage: cross-sysroot.sh DEBIAN-ARCH DIR}
mkdir -p "$dir"
dir=$(realpath "$dir")
root=$dir/root
apt_dir=$dir/apt

# The libraries and their runtime packages (CMake's config files check that
# the shared objects they name exist, though the build links the archives).
packages=(
  libgrpc++-dev libgrpc-dev libgrpc29 libgrpc++1.51 libprotobuf-dev libprotobuf32 libprotobuf-lite32
  libabsl-dev libabsl20220623 libre2-dev libre2-9 libc-ares-dev libc-ares2 libssl-dev libssl3
  libnghttp2-dev libnghttp2-14 zlib1g-dev zlib1g libyaml-cpp-dev libyaml-cpp0.7
  libfmt-dev libfmt9 libcli11-dev nlohmann-json3-dev
)

mkdir -p "$apt_dir"/{state/lists/partial,cache/archives/partial,debs}
: >"$apt_dir/status"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mirror=${FENWARDE_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cat >"$apt_dir/sources.list" <<LIST
deb [arch=$arch signed-by=$keyring] $mirror $codename main
deb [arch=$arch signed-by=$keyring] $mirror $codename-updates main
deb [arch=$arch signed-by=$keyring] http://deb.debian.org/debian-security $codename-security main
LIST
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State=$apt_dir/state" -o "Dir::State::status=$apt_dir/status" -o "Dir::Cache=$apt_dir/cache"
  -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null
  -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch" -o Debug::NoLocking=1 -o APT::Sandbox::User=root)

# The host's versions when the archive still has them, so that the target's
# headers match the host's protoc and grpc_cpp_plugin.
stamp=$root/.fenwarde-sysroot
want=$(for p in "${packages[@]}"; do echo "$p=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || echo any)"; done)
if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
  exit 0
fi

echo "cross sysroot: Debian $codename packages for $arch (kept in $dir)"
if ! apt-get "${apt_opts[@]}" -q update >"$apt_dir/update.log" 2>&1; then
  cat "$apt_dir/update.log" >&2
  echo "cross sysroot: cannot reach Debian's archive" >&2
  exit 1
fi
rm -f "$apt_dir"/debs/*.deb
specs=()
while IFS== read -r p v; do
  if [[ $v != any ]] && apt-cache "${apt_opts[@]}" show "$p=$v" 2>/dev/null | grep -q "^Package:"; then specs+=("$p=$v"); else specs+=("$p"); fi
done <<<"$want"
if ! (cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" -q download "${specs[@]}" >"$apt_dir/download.log" 2>&1); then
  cat "$apt_dir/download.log" >&2
  echo "cross sysroot: could not download the $arch packages" >&2
  exit 1
fi
rm -rf "$root.tmp"
mkdir -p "$root.tmp"
for deb in "$apt_dir"/debs/*.deb; do
  dpkg-deb -x "$deb" "$root.tmp"
done
# gRPC's CMake files name the code generators of the target's architecture
# (and check that they exist); the host's run in their place.
mkdir -p "$root.tmp/usr/bin"
for plugin in /usr/bin/grpc_*_plugin; do
  ln -sf "$plugin" "$root.tmp/usr/bin/$(basename "$plugin")"
done
rm -rf "$root"
mv "$root.tmp" "$root"
echo "$want" >"$stamp"
echo "cross sysroot: $(find "$root" -name '*.a' | wc -l) archives in $root"
