#!/usr/bin/env bash
# Sets up everything, builds the installer and shows it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh normal fenwarde-install
build/cmd/fenwarde-install/fenwarde-install --help
