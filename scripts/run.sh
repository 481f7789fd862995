#!/usr/bin/env bash
# Installs what is missing, builds Zelk and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "== build (in build/; the first build takes a few minutes)"
scripts/build.sh build
exec build/src/zelk
