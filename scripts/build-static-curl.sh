#!/usr/bin/env bash
# Builds a static libcurl for the release binary, from Debian's own source
# package (with Debian's patches), with only what the installer uses: HTTPS
# over OpenSSL, HTTP/1.1 and HTTP/2 (nghttp2), zlib, and c-ares for host
# names (/etc/hosts, then DNS from /etc/resolv.conf), so that the fully
# static binary needs none of the C library's name-service modules. Debian's
# libcurl.a cannot be linked statically as it is: it needs GSSAPI (krb5) and
# LDAP (sasl2), which Debian ships as shared libraries only.
#
#   scripts/build-static-curl.sh PREFIX [TRIPLET SYSROOT]
#
# With TRIPLET (aarch64-linux-gnu, arm-linux-gnueabihf) the library is
# cross-compiled with TRIPLET-gcc against the libraries of SYSROOT (Debian
# packages of that architecture unpacked there, scripts/cross-sysroot.sh).
#
# The result (PREFIX/lib/libcurl.a, PREFIX/include/curl) is kept: a second
# run with the same source version does nothing. The host's apt configuration
# is not touched: the source list and apt's state live under PREFIX/../apt.
# FENWARDE_CURL_SOURCE names a directory that holds the source package
# already (its .dsc and the files it lists, as PREFIX/../src of an earlier
# build has them): it is used instead of Debian's archive. No directory of
# the build machine ends up in the library (-ffile-prefix-map), so that
# builds in two directories give the same release binary.
set -euo pipefail
prefix=${1:?usage: build-static-curl.sh PREFIX [TRIPLET SYSROOT]}
triplet=${2:-}
sysroot=${3:-}
mkdir -p "$prefix"
prefix=$(realpath "$prefix")
top=$(dirname "$prefix")
apt_dir=$top/apt
src_dir=$top/src

# The version of Debian's curl package that the host's archive offers.
version=$(dpkg-query -W -f='${source:Version}' libcurl4-openssl-dev 2>/dev/null || true)
stamp=$prefix/.built-from
want_stamp="curl $version c-ares ${triplet:-native} prefix-map"
if [[ -f $prefix/lib/libcurl.a && -f $stamp && $(cat "$stamp") == "$want_stamp" ]]; then
  exit 0
fi

# Downloads Debian's curl source package into $src_dir.
fetch_source() {
  echo "static libcurl: fetching Debian's curl source ${version:-(latest)}"
  mkdir -p "$apt_dir"/{state/lists/partial,cache/archives/partial} "$src_dir"
  local codename keyring
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian $codename main
deb-src [signed-by=$keyring] http://deb.debian.org/debian $codename-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $codename-security main
EOF
  local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State=$apt_dir/state" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
    -o APT::Sandbox::User=root)
  if ! apt-get "${apt_opts[@]}" -q update >"$apt_dir/update.log" 2>&1; then
    cat "$apt_dir/update.log" >&2
    echo "static libcurl: cannot reach Debian's archive for the curl source" >&2
    exit 1
  fi
  rm -rf "$src_dir" && mkdir -p "$src_dir"
  local want=curl
  [[ -z $version ]] || want="curl=$version"
  if ! (cd "$src_dir" && apt-get "${apt_opts[@]}" -q source --download-only "$want" >"$apt_dir/source.log" 2>&1); then
    # A point release may have replaced the host's version; take the current one.
    (cd "$src_dir" && apt-get "${apt_opts[@]}" -q source --download-only curl >"$apt_dir/source.log" 2>&1) || {
      cat "$apt_dir/source.log" >&2
      echo "static libcurl: could not download the curl source package" >&2
      exit 1
    }
  fi
}

if [[ -n ${FENWARDE_CURL_SOURCE:-} ]] && compgen -G "$FENWARDE_CURL_SOURCE/*.dsc" >/dev/null; then
  echo "static libcurl: the curl source from $FENWARDE_CURL_SOURCE"
  from=$(realpath "$FENWARDE_CURL_SOURCE")
  rm -rf "$src_dir" && mkdir -p "$src_dir"
  find "$from" -maxdepth 1 -type f -exec cp {} "$src_dir/" \;
else
  fetch_source
fi
(cd "$src_dir" && dpkg-source -q -x ./*.dsc curl >/dev/null)

cd "$src_dir/curl"
cross=()
if [[ -n $triplet ]]; then
  sysroot=$(realpath "$sysroot")
  export CC=$triplet-gcc AR=$triplet-ar RANLIB=$triplet-ranlib
  export CPPFLAGS="-I$sysroot/usr/include/$triplet -I$sysroot/usr/include"
  export LDFLAGS="-L$sysroot/usr/lib/$triplet"
  export PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig"
  export PKG_CONFIG_SYSROOT_DIR=$sysroot
  cross=(--host="$triplet")
fi
echo "static libcurl: configuring${triplet:+ for $triplet}"
export CFLAGS="-O2 -g -ffile-prefix-map=$PWD=curl"
./configure -q "${cross[@]}" --prefix="$prefix" --disable-shared --enable-static --with-pic \
  --with-openssl --with-nghttp2 --with-zlib \
  --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-librtmp \
  --without-libssh2 --without-libssh --without-gssapi --without-hyper --without-ngtcp2 --without-nghttp3 \
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
  --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb \
  --disable-ntlm --disable-manual --disable-docs --disable-libcurl-option \
  --without-ca-bundle --without-ca-path --with-ca-fallback \
  --enable-ares --disable-threaded-resolver --enable-ipv6 --enable-symbol-hiding \
  >"$top/configure.log" 2>&1 || { tail -n 40 "$top/configure.log" >&2; exit 1; }
echo "static libcurl: building"
make -s -j "${FENWARDE_JOBS:-$(nproc)}" -C lib >"$top/make.log" 2>&1 || { tail -n 40 "$top/make.log" >&2; exit 1; }
make -s -C lib install >>"$top/make.log" 2>&1
make -s -C include install >>"$top/make.log" 2>&1
install -D -m 0644 COPYING "$prefix/share/licenses/curl/COPYING"
echo "$want_stamp" >"$stamp"
echo "static libcurl: $(ls -l "$prefix/lib/libcurl.a" | awk '{print $5}') bytes in $prefix/lib"
