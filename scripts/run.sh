#!/usr/bin/env bash
# Installs what is missing, builds Zelk and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build >/dev/null
exec build/src/zelk
