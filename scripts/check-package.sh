#!/usr/bin/env bash
# Checks what a user gets from a build folder: check-package.sh <build folder>
#  - `cmake --install` to a temporary prefix lays out the program, launcher
#    entry, icon, metadata and licences, and both validators accept them;
#  - `cpack -G DEB` makes a package with the same files under /usr (less
#    the licence files, which its copyright file covers), whose Depends
#    names a package for every library the program loads and whose
#    Recommends names the package of the gio tool;
#  - the program was built hardened, and lintian finds no error or warning
#    in the package;
#  - the program from the unpacked package starts and keeps running.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "$1")"
app_id=org.zelk.Zelk
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "error: $*" >&2; exit 1; }

common=(
    bin/zelk
    share/applications/$app_id.desktop
    share/icons/hicolor/scalable/apps/$app_id.svg
    share/metainfo/$app_id.metainfo.xml
    share/man/man1/zelk.1.gz
    share/doc/zelk/changelog.gz
    share/doc/zelk/copyright
)
installed=(
    "${common[@]}"
    share/doc/zelk/LICENSE
    share/doc/zelk/THIRD-PARTY-NOTICES.md
    share/doc/zelk/Apache-2.0.txt
)
# The package's copyright file covers the licence files; lintian's override
# belongs to the package alone.
packaged=(
    "${common[@]}"
    share/lintian/overrides/zelk
)

# Every expected file and nothing else (the test programs, the static
# libraries and the sources stay out): check_tree <root> <what> <files...>
check_tree() {
    local root="$1" what="$2"
    shift 2
    local actual wanted
    actual="$(cd "$root" && find . -type f | sed 's|^\./||' | sort)"
    wanted="$(printf '%s\n' "$@" | sort)"
    if [ "$actual" != "$wanted" ]; then
        diff <(echo "$wanted") <(echo "$actual") >&2 || true
        fail "$what does not hold the expected files (< expected, > found)"
    fi
}

echo "-- cmake --install"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_tree "$work/prefix" "the install prefix" "${installed[@]}"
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
check_tree "$work/root/usr" "the package" "${packaged[@]}"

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
recommends="$(dpkg-deb -f "$deb" Recommends)"
echo "Recommends: $recommends"
if gio="$(command -v gio)"; then
    gio_package="$(owner_of "$gio")"
    [ -n "$gio_package" ] || fail "no package owns $gio"
    tr ',|' '\n\n' <<<"$recommends" | awk '{ print $1 }' | grep -Fxq -- "$gio_package" \
        || fail "Recommends lacks $gio_package, which ships gio"
fi

echo "-- hardening"
# What Debian's own builds get: fortified libc calls and a stack protector
# in every compiled file of the program, full RELRO and immediate binding.
compiled="$(grep -F '"command":' "$build/compile_commands.json" | grep -F " -c $(pwd -P)/src/")" \
    || fail "no compile command for the program's sources in $build/compile_commands.json"
for flag in -D_FORTIFY_SOURCE= -fstack-protector-strong; do
    unflagged="$(grep -cvF -- "$flag" <<<"$compiled" || true)"
    [ "$unflagged" -eq 0 ] || fail "$unflagged of the program's files were compiled without $flag"
done
readelf -lW "$binary" | grep -q GNU_RELRO || fail "the program has no RELRO segment"
readelf -dW "$binary" | grep -Eq 'BIND_NOW|Flags:.* NOW' || fail "the program does not bind its symbols at start"

echo "-- lintian"
command -v lintian >/dev/null || fail "lintian is missing: scripts/setup.sh installs it"
# Information (I:) and pedantic (P:) lines are shown; an error or a warning
# fails the check.
lintian_out="$(lintian -I --pedantic "$deb" 2>&1 | grep -v 'running with root privileges' || true)"
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -Eq '^[EW]: ' <<<"$lintian_out"; then
    fail "lintian found errors or warnings in $(basename "$deb")"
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
