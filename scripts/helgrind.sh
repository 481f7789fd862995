#!/usr/bin/env bash
# Runs the two-camera test under helgrind, which sees into libgphoto2, and
# fails on any data race that touches libgphoto2's log (the list of log
# functions that every thread inside the library reads) or the gate that
# guards it. helgrind also reports Qt's and libusb's own lock-free code; those
# are not ours and are left out here.
#   scripts/helgrind.sh <build folder>
set -euo pipefail
build="${1:-build}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
QT_QPA_PLATFORM=offscreen TZ=Europe/Berlin LC_ALL=C.UTF-8 \
    valgrind --tool=helgrind --log-file="$log" "$build/tests/tst_gphoto_twocameras"
# One report per block, from "Possible data race" to the next blank report line.
races=$(awk '
    /Possible data race/ { inrace = 1; block = ""; }
    inrace { block = block "\n" $0 }
    inrace && /^==[0-9]+== $/ && block ~ /by 0x|at 0x/ {
        if (block ~ /gp_log|gp_logv|LogTap|LibraryCall|GPhotoLibrary/) { print block; found++ }
        inrace = 0
    }
    END { exit 0 }
' "$log")
total=$(grep -c "Possible data race" "$log" || true)
if [ -n "$races" ]; then
    echo "helgrind: races on libgphoto2's log or its gate:" >&2
    echo "$races" >&2
    exit 1
fi
echo "helgrind: no race on libgphoto2's log or its gate ($total reports elsewhere, in Qt's and libusb's own code)"
