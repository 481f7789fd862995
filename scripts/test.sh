#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in the
# normal build and under AddressSanitizer (with its leak detector) +
# UndefinedBehaviorSanitizer. Between the two it checks the install layout
# and the Debian package made from the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
echo "== normal build"
scripts/build.sh build -DZELK_SANITIZE=OFF
(cd build && ctest --output-on-failure --no-tests=error --parallel "$jobs")

echo "== two cameras under helgrind"
scripts/helgrind.sh build

echo "== install and package"
scripts/check-package.sh build

echo "== sanitizer build (ASan + LSan + UBSan)"
scripts/build.sh build-asan -DZELK_SANITIZE=ON
# Full unwinding on malloc lets the suppressions see through libraries built
# without frame pointers.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure --no-tests=error --parallel "$jobs")
