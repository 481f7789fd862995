#!/usr/bin/env bash
# Checks what a user gets from a build folder: check-package.sh <build folder>
#  - `cmake --install` to a temporary prefix lays out the program, launcher
#    entry, icon, metadata and licences, and both validators accept them;
#  - `cpack -G DEB` makes a package with the same files under /usr, whose
#    Depends names a package for every library the program loads;
#  - the program from the unpacked package starts and keeps running.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "$1")"
app_id=org.zelk.Zelk
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "error: $*" >&2; exit 1; }

expected=(
    bin/zelk
    share/applications/$app_id.desktop
    share/icons/hicolor/scalable/apps/$app_id.svg
    share/metainfo/$app_id.metainfo.xml
    share/doc/zelk/LICENSE
    share/doc/zelk/THIRD-PARTY-NOTICES.md
    share/doc/zelk/Apache-2.0.txt
)

# Every expected file and nothing else (the test programs, the static
# libraries and the sources stay out).
check_tree() {
    local root="$1" what="$2"
    local actual wanted
    actual="$(cd "$root" && find . -type f | sed 's|^\./||' | sort)"
    wanted="$(printf '%s\n' "${expected[@]}" | sort)"
    if [ "$actual" != "$wanted" ]; then
        diff <(echo "$wanted") <(echo "$actual") >&2 || true
        fail "$what does not hold the expected files (< expected, > found)"
    fi
}

echo "-- cmake --install"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_tree "$work/prefix" "the install prefix"
desktop-file-validate "$work/prefix/share/applications/$app_id.desktop"
appstreamcli validate --no-net --pedantic "$work/prefix/share/metainfo/$app_id.metainfo.xml" >/dev/null \
    || appstreamcli validate --no-net "$work/prefix/share/metainfo/$app_id.metainfo.xml"

echo "-- cpack -G DEB"
rm -f "$build"/zelk_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/zelk_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single zelk_*.deb"
deb="${debs[0]}"
dpkg-deb -x "$deb" "$work/root"
check_tree "$work/root/usr" "the package"

depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
# The package names of Depends, one a line (versions and alternatives dropped).
depends_names="$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')"
depends_on() { grep -Fxq -- "$1" <<<"$depends_names"; }
# The package that ships each library the program is linked against must be
# a dependency, and a development package must not.
binary="$work/root/usr/bin/zelk"
owner_of() {
    local candidate
    for candidate in "$1" "$(realpath "$1")" "/usr${1#/usr}" "${1#/usr}"; do
        if dpkg -S "$candidate" >/dev/null 2>&1; then
            # awk reads to the end: a reader that quits early would kill the
            # writer with SIGPIPE, which pipefail turns into a failed check.
            dpkg -S "$candidate" | awk -F: 'NR == 1 { print $1 }'
            return
        fi
    done
}
for soname in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
    path="$(ldconfig -p | awk -v so="$soname" '!found && $1 == so && /x86-64/ { print $NF; found = 1 }')"
    [ -n "$path" ] || fail "$soname is not found on this machine"
    owner="$(owner_of "$path")"
    [ -n "$owner" ] || fail "no package owns $path"
    depends_on "$owner" || fail "Depends lacks $owner, which ships $soname"
done
depends_on libqt6svg6 || fail "Depends lacks libqt6svg6, which draws the icon"
if grep -Eq -- '-dev$|^fonts-material' <<<"$depends_names"; then
    fail "Depends names a build-time package"
fi

echo "-- the packaged program starts"
# Offscreen, over the real device service; it must still be running when the
# time is up (exit status 124), not stop on a missing library or plugin.
status=0
QT_QPA_PLATFORM=offscreen timeout 5 "$binary" >"$work/out" 2>&1 || status=$?
if [ "$status" -ne 124 ]; then
    cat "$work/out" >&2
    fail "the packaged program stopped with status $status"
fi
if grep -q "zelk\.ui\|Cannot load\|could not be loaded\|Could not find the Qt platform plugin" "$work/out"; then
    cat "$work/out" >&2
    fail "the packaged program warned at start"
fi
echo "package ok: $(basename "$deb")"
