#!/usr/bin/env bash
# Runs a command as root in a throw-away sandbox: its own mount, network, UTS
# and PID namespaces (unshare), so that nothing of the host changes and every
# process of the sandbox ends with the command.
#
#   sandbox.sh WORKDIR [options] -- COMMAND [ARG...]
#
# Options (files are read before anything is masked):
#   --os-release FILE   put in place as /etc/os-release (required)
#   --hosts FILE        put in place as /etc/hosts (required)
#   --ca FILE           the only CA bundle: /etc/ssl/certs/ca-certificates.crt
#   --fakes DIR         directory holding the fake package tools
#   --hostname NAME     the sandbox's host name (default node1.e2e.test)
#   --share-net         stay in the caller's network namespace (which must not
#                       be the host's: a scenario's own, holding a server of
#                       its own) instead of a new one
#
# Inside the sandbox:
#   - loopback is up and is the only network;
#   - /etc, /opt and /var/lib are copy-on-write overlays over tmpfs (writes
#     never reach the host); /etc/os-release and /etc/hosts are bind mounts of the given
#     files; /etc/ssl/certs is a tmpfs holding only ca-certificates.crt;
#   - /etc/puppetlabs, /etc/kestova, /opt/puppetlabs and /tmp are empty tmpfs,
#     and so are /var/log, /var/lib/dpkg, /var/lib/apt/lists,
#     /var/cache/apt/archives and /var/lib/rpm;
#   - the fake tools (apt apt-get yum zypper rpm opkg gem dpkg-query) come first in
#     /usr/bin, /usr/sbin, /bin and /sbin: each of those directories is a
#     read-only overlay whose top layer holds the fakes, so they are found by
#     any PATH, the installer's fixed one included, and no placeholder file is
#     needed where the host has no such tool;
#   - /run is a tmpfs and WORKDIR is bind-mounted at /run/e2e, which is also
#     the working directory and $E2E_WORKDIR (WORKDIR may lie under /tmp on
#     the host: it stays reachable there);
#   - the machine's mounts below each directory the sandbox covers are
#     detached first, so that the mount table lists only what is visible.
# Exit status: the command's; 77 when not root or when unshare is refused.
set -euo pipefail

readonly fake_tools=(apt apt-get yum zypper rpm opkg gem dpkg-query)
readonly inside=/run/e2e

die() { echo "sandbox: $*" >&2; exit 2; }

if [[ ${1:-} == --inner ]]; then
  inner=1
  shift
else
  inner=0
fi

workdir=${1:?usage: sandbox.sh WORKDIR [options] -- COMMAND [ARG...]}
shift
os_release="" hosts="" ca="" fakes="" hostname_=node1.e2e.test share_net=0
while (($#)); do
  case $1 in
    --os-release) os_release=$2; shift 2 ;;
    --hosts) hosts=$2; shift 2 ;;
    --ca) ca=$2; shift 2 ;;
    --fakes) fakes=$2; shift 2 ;;
    --hostname) hostname_=$2; shift 2 ;;
    --share-net) share_net=1; shift ;;
    --) shift; break ;;
    *) die "unknown option $1" ;;
  esac
done
(($#)) || die "no command given"

if ((inner == 0)); then
  if [[ $(id -u) != 0 ]]; then
    echo "sandbox: needs root; skipped" >&2
    exit 77
  fi
  if ! unshare --mount --net --uts --pid --fork --mount-proc true 2>/dev/null; then
    echo "sandbox: unshare of mount, net, uts and pid namespaces is not permitted here; skipped" >&2
    exit 77
  fi
  [[ -d $workdir ]] || die "no work directory $workdir"
  workdir=$(realpath "$workdir")
  case $workdir/ in /run/*) die "the work directory must not lie under /run" ;; esac
  for f in "$os_release" "$hosts"; do [[ -f $f ]] || die "missing file '$f' (--os-release and --hosts are required)"; done
  [[ -z $ca || -f $ca ]] || die "missing CA bundle $ca"
  [[ -z $fakes || -d $fakes ]] || die "missing fakes directory $fakes"
  args=(--os-release "$(realpath "$os_release")" --hosts "$(realpath "$hosts")" --hostname "$hostname_")
  [[ -z $ca ]] || args+=(--ca "$(realpath "$ca")")
  [[ -z $fakes ]] || args+=(--fakes "$(realpath "$fakes")")
  net=(--net)
  if ((share_net == 1)); then
    if [[ $(readlink /proc/self/ns/net) == "$(readlink /proc/1/ns/net)" ]]; then
      die "--share-net in the host's network namespace"
    fi
    net=()
    args+=(--share-net)
  fi
  # --kill-child: if unshare itself is killed (a test time-out), the
  # sandbox's init goes too, and with it every process of the sandbox.
  exec unshare --mount "${net[@]}" --uts --pid --fork --mount-proc --kill-child --propagation private \
    bash "$(realpath "$0")" --inner "$workdir" "${args[@]}" -- "$@"
fi

# ---- inside the new namespaces (pid 1 of the sandbox) ----
mount --make-rprivate /

# detach_below DIR: lazily unmounts every mount below DIR, deepest first,
# before the sandbox mounts its own over DIR. The installer's disk check
# reads this process's mount table: a host mount that the sandbox merely
# covered (a bind left under /run by `ip netns add`, say) would still be
# listed there, at a path that no longer exists inside. With this, the
# table lists only what the sandbox can see, whatever the machine mounts.
detach_below() {
  local dir=${1%/} target
  while IFS= read -r target; do
    umount -l "$target" 2>/dev/null || true
  done < <(awk -v d="$dir/" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo |
    while IFS= read -r t; do printf '%b\n' "$t"; done | LC_ALL=C sort -r -u)
}
ip link set lo up
hostname "$hostname_"

# 1. Stage everything the sandbox needs in a tmpfs while the sources are
#    still reachable (they may lie under /tmp, which gets masked).
stage_mnt=$workdir/.stage
mkdir -p "$stage_mnt"
mount -t tmpfs -o mode=0755 e2e-stage "$stage_mnt"
mkdir -p "$stage_mnt"/{bin,files,etc-up,etc-work,opt-up,opt-work,varlib-up,varlib-work}
cp "$os_release" "$stage_mnt/files/os-release"
cp "$hosts" "$stage_mnt/files/hosts"
if [[ -n $ca ]]; then cp "$ca" "$stage_mnt/files/ca-certificates.crt"; fi
if [[ -n $fakes ]]; then
  for t in "${fake_tools[@]}"; do
    if [[ -f $fakes/$t ]]; then install -m 0755 "$fakes/$t" "$stage_mnt/bin/$t"; fi
  done
  # The host's own agent commands (Debian's puppet-agent, which puppetserver
  # brings along) are hidden: the only agent in the sandbox is the one a
  # fake package tool installs under /opt/puppetlabs. A whiteout in the top
  # layer hides the host's file.
  for t in puppet facter hiera; do
    [[ -e $stage_mnt/bin/$t ]] || mknod "$stage_mnt/bin/$t" c 0 0
  done
fi
chmod 0644 "$stage_mnt"/files/*

# 2. A private /run: the work directory at /run/e2e, the stage beside it.
detach_below /run
mount -t tmpfs -o mode=0755 e2e-run /run
mkdir -p "$inside" /run/e2e-stage
mount --bind "$workdir" "$inside"
mount --move "$stage_mnt" /run/e2e-stage
stage=/run/e2e-stage

# 3. The fake tools first in every program directory of the fixed PATH.
declare -A seen=()
for d in /sbin /usr/sbin /bin /usr/bin; do
  real=$(readlink -f "$d")
  [[ -d $real && -z ${seen[$real]:-} ]] || continue
  seen[$real]=1
  detach_below "$real"
  mount -t overlay e2e-tools -o "lowerdir=$stage/bin:$real" "$real"
done

# 4. /etc, /opt and /var/lib copy-on-write, so that mount points can be made
#    there and no write reaches the host.
for d in /etc /opt /var/lib; do detach_below "$d"; done
mount -t overlay e2e-etc -o "lowerdir=/etc,upperdir=$stage/etc-up,workdir=$stage/etc-work" /etc
mount -t overlay e2e-opt -o "lowerdir=/opt,upperdir=$stage/opt-up,workdir=$stage/opt-work" /opt
mount -t overlay e2e-varlib -o "lowerdir=/var/lib,upperdir=$stage/varlib-up,workdir=$stage/varlib-work" /var/lib

# 5. The files of the scenario. A bind mount onto /etc/os-release follows the
#    usual symlink to /usr/lib/os-release and so covers both names.
[[ -e /etc/os-release ]] || : >/etc/os-release
mount --bind "$stage/files/os-release" /etc/os-release
[[ -e /etc/hosts ]] || : >/etc/hosts
mount --bind "$stage/files/hosts" /etc/hosts
if [[ -n $ca ]]; then
  mkdir -p /etc/ssl/certs
  mount -t tmpfs -o mode=0755 e2e-certs /etc/ssl/certs
  cp "$stage/files/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
fi

# 6. Empty directories of the agent and the installer.
for d in /etc/puppetlabs /etc/kestova /opt/puppetlabs; do
  mkdir -p "$d"
  mount -t tmpfs -o mode=0755 e2e-empty "$d"
done
detach_below /tmp
mount -t tmpfs -o mode=1777 e2e-tmp /tmp

# 7. The host's logs and package-manager state stay out of reach: the install
#    log goes to an empty /var/log, and the package locks that the installer
#    waits for are the sandbox's own.
for d in /var/log /var/lib/dpkg /var/lib/apt/lists /var/cache/apt/archives /var/lib/rpm; do
  mkdir -p "$d"
  detach_below "$d"
  mount -t tmpfs -o mode=0755 e2e-var "$d"
done

cd "$inside"
export E2E_WORKDIR=$inside
exec "$@"
