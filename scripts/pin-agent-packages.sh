#!/usr/bin/env bash
# Writes the SHA-256 table of the agent packages for a release build:
#   scripts/pin-agent-packages.sh REPOSITORY_URL [OUTPUT]   (default OUTPUT: agent-sha256sums.txt)
# Downloads every package the provisioning table can ask for (every family,
# release and architecture) from REPOSITORY_URL over https, and writes their
# digests in sha256sum's format. A package the repository does not have (404)
# is left out and named; any other failure stops the script and writes
# nothing. Then build with:
#   scripts/release.sh build-release -DFENWARDE_AGENT_SHA256SUMS="$PWD/agent-sha256sums.txt"
set -euo pipefail
cd "$(dirname "$0")/.."
repo=${1:?usage: scripts/pin-agent-packages.sh REPOSITORY_URL [OUTPUT]}
out=${2:-agent-sha256sums.txt}
repo=${repo%/}
case $repo in
  https://*) ;;
  *) echo "the repository URL must be https://" >&2; exit 2 ;;
esac

# FENWARDE_AGENT_PACKAGES: an already built lister (tests); else build it.
lister=${FENWARDE_AGENT_PACKAGES:-}
if [[ -z $lister ]]; then
  scripts/build.sh normal fenwarde-agent-packages >/dev/null
  lister=build/internal/provisioner/fenwarde-agent-packages
fi
mapfile -t paths < <("$lister")
((${#paths[@]} > 0)) || { echo "no package paths from $lister" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/sums"
missing=0
for path in "${paths[@]}"; do
  name=${path##*/}
  code=$(curl --proto '=https' --proto-redir '=https' --tlsv1.2 -sS -L --max-redirs 10 \
    --speed-limit 1024 --speed-time 30 -o "$work/pkg" -w '%{http_code}' "$repo$path")
  case $code in
    200) (cd "$work" && sha256sum pkg) | sed "s|  pkg\$|  $name|" >>"$work/sums" ;;
    404) echo "not in the repository (left out): $path" >&2; missing=$((missing + 1)) ;;
    *) echo "download of $repo$path failed with status $code" >&2; exit 1 ;;
  esac
done
mv "$work/sums" "$out"
echo "wrote $out: $(wc -l <"$out") packages pinned, $missing not in the repository"
