#!/usr/bin/env bash
# Configures and builds one build folder: build.sh <folder> [extra cmake args...]
# Extra arguments are applied to an existing folder too, so that a folder
# configured by hand with other options cannot stand in for the one asked for.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
elif [ $# -gt 0 ]; then
    cmake -S . -B "$dir" "$@" >/dev/null
fi
cmake --build "$dir" --parallel "$(nproc)"
