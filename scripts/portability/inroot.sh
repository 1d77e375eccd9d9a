#!/usr/bin/env bash
# Runs inside the end-to-end sandbox (tests/e2e/sandbox.sh, as the
# scenario's command): makes a copy-on-write root of a bare Debian system
# (debootstrap), gives it the sandbox's pieces, and runs COMMAND chrooted
# there. The peers keep running outside the root on the sandbox's loopback,
# which the root shares.
#
#   inroot.sh ROOT [--hostname NAME] [--user UID] [--real-tools] [--state DIR] -- COMMAND [ARG...]
#
# In the root: the sandbox's /etc/hosts and CA bundle (the test CA only), the
# scenario's os-release, the fake package tools in place of the root's own,
# a read-only /sys,
# the sandbox's /etc/puppetlabs, /etc/kestova, /opt/puppetlabs and /tmp (so
# the harness's snapshot sees what the run left), /proc, /dev, and the work
# directory at /run/e2e. The root also gets a user "fenwarde-probe" (uid
# 4242) that exists nowhere else. Nothing reaches the cached root: its copy
# is an overlay over a tmpfs.
#   --hostname NAME   the sandbox's host name for this run
#   --user UID        run COMMAND under that user and group ID
#   --real-tools      keep the root's own package tools (apt, dpkg-query, ...)
#   --state DIR       the overlay's writable layer in DIR (under /run/e2e)
#                     instead of a tmpfs, so that what a run changed in the
#                     root (the package database, say) is there for the next
set -euo pipefail
root=${1:?usage: inroot.sh ROOT [--hostname NAME] [--user UID] -- COMMAND [ARG...]}
shift
host="" user="" real_tools=0 state=""
while (($#)); do
  case $1 in
    --hostname) host=$2; shift 2 ;;
    --user) user=$2; shift 2 ;;
    --real-tools) real_tools=1; shift ;;
    --state) state=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "inroot: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -d $root/usr/bin ]] || { echo "inroot: $root is not a root file system" >&2; exit 2; }

rw=/run/e2e-root-rw
mnt=/run/e2e-root
mkdir -p "$rw" "$mnt"
if [[ -n $state ]]; then
  mkdir -p "$state"
  mount --bind "$state" "$rw"
else
  mount -t tmpfs -o mode=0755 e2e-root-rw "$rw"
fi
mkdir -p "$rw/up" "$rw/work"
mount -t overlay e2e-root -o "lowerdir=$root,upperdir=$rw/up,workdir=$rw/work" "$mnt"

mount --rbind /dev "$mnt/dev"
# A read-only sysfs of the sandbox's own, as a host has (the agent's facts read
# it); where the kernel refuses one, the root goes without.
mount -t sysfs -o ro,nosuid,nodev,noexec e2e-sys "$mnt/sys" 2>/dev/null || true
mkdir -p "$mnt/run/e2e"
mount --bind /run/e2e "$mnt/run/e2e"

# The sandbox's files. The root's /etc/os-release is a symbolic link into
# /usr/lib: replace the link by the scenario's file.
rm -f "$mnt/etc/os-release"
cp /etc/os-release "$mnt/etc/os-release"
cp /etc/hosts "$mnt/etc/hosts"
mkdir -p "$mnt/etc/ssl/certs"
cp /etc/ssl/certs/ca-certificates.crt "$mnt/etc/ssl/certs/ca-certificates.crt"
if ! grep -q '^fenwarde-probe:' "$mnt/etc/passwd"; then
  echo "fenwarde-probe:x:4242:4242:probe user of this root only:/nonexistent:/usr/sbin/nologin" >>"$mnt/etc/passwd"
  echo "fenwarde-probe:x:4242:" >>"$mnt/etc/group"
fi

# The fake package tools replace the root's own (the root has apt and
# dpkg-query) in every directory of the installer's search path.
if ((real_tools == 0)); then
  for t in apt yum zypper rpm opkg gem dpkg-query; do
    for d in usr/local/sbin usr/local/bin usr/sbin usr/bin; do
      rm -f "$mnt/$d/$t"
    done
    install -m 0755 "/run/e2e/e2e/fakes/$t" "$mnt/usr/bin/$t"
  done
fi

for d in /etc/puppetlabs /etc/kestova /opt/puppetlabs /tmp; do
  mkdir -p "$mnt$d"
  mount --bind "$d" "$mnt$d"
done

if [[ -n $host ]]; then hostname "$host"; fi
# A PID namespace of its own whose init is a shell inside the root, so that
# the mount table the installer reads (/proc/1/mountinfo) is the root's.
chroot_args=()
if [[ -n $user ]]; then chroot_args=(--userspec="$user:$user"); fi
exec unshare --pid --fork --mount-proc="$mnt/proc" --kill-child \
  chroot "${chroot_args[@]}" "$mnt" /bin/sh -c '"$@"; exit $?' sh "$@"
