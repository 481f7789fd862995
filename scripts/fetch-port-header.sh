#!/usr/bin/env bash
# Takes gphoto2-port-library.h from Debian's source package of the installed
# libgphoto2 and puts it into the folder given: fetch-port-header.sh <folder>.
#
# The source entries are this machine's own binary entries ("Types: deb" in
# /etc/apt/sources.list.d/*.sources, "deb" lines in *.list files) turned into
# source entries. They live in a private apt state under the folder's
# parent's "apt-source" folder, so the system's package lists stay as they are.
set -euo pipefail
dest="$1"
cache="$(dirname "$dest")/../apt-source"
mkdir -p "$dest" "$cache"
cache="$(cd "$cache" && pwd)"

version=$(dpkg-query -W -f='${source:Version}' libgphoto2-dev 2>/dev/null || true)
source_package=$(dpkg-query -W -f='${source:Package}' libgphoto2-dev 2>/dev/null || true)
source_package=${source_package:-libgphoto2}

rm -rf "$cache/etc" "$cache/lists"
mkdir -p "$cache/etc/sources.list.d" "$cache/lists/partial" "$cache/cache/archives/partial" "$cache/src"
: > "$cache/etc/sources.list"
shopt -s nullglob
for file in /etc/apt/sources.list.d/*.sources; do
    # deb822: every stanza that names "deb" among its types becomes a source
    # stanza; the rest of the stanza (URIs, suites, keys, Enabled) stays.
    awk '
        BEGIN { RS = ""; ORS = "\n\n" }
        {
            n = split($0, lines, "\n"); out = ""; keep = 0
            for (i = 1; i <= n; i++) {
                line = lines[i]
                if (line ~ /^[Tt]ypes:/) {
                    if (line ~ /(^|[ \t:])deb([ \t]|$)/) keep = 1
                    line = "Types: deb-src"
                }
                out = out line "\n"
            }
            if (keep) print out
        }' "$file" > "$cache/etc/sources.list.d/$(basename "$file")"
done
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -n 's/^[[:space:]]*deb\([[:space:]]\)/deb-src\1/p' "$file" >> "$cache/etc/sources.list"
done

apt_options=(
    -o "Dir::Etc::SourceList=$cache/etc/sources.list"
    -o "Dir::Etc::SourceParts=$cache/etc/sources.list.d"
    -o "Dir::State::Lists=$cache/lists"
    -o "Dir::Cache=$cache/cache"
    -o "APT::Get::List-Cleanup=false"
    -q
)
# Downloads run as apt's own user where apt can switch to it; that user may
# not reach this folder.
if [ "$(id -u)" -eq 0 ]; then
    apt_options+=(-o "APT::Sandbox::User=root")
fi
apt-get "${apt_options[@]}" update >/dev/null

cd "$cache/src"
rm -rf -- */
if [ -z "$version" ] || ! apt-get "${apt_options[@]}" source --download-only "$source_package=$version" >/dev/null; then
    apt-get "${apt_options[@]}" source --download-only "$source_package" >/dev/null
fi
dsc=$(ls -t ./*.dsc | head -n 1)
dpkg-source --no-check -x "$dsc" unpacked >/dev/null
cp unpacked/libgphoto2_port/gphoto2/gphoto2-port-library.h "$dest/"
rm -rf unpacked
echo "took gphoto2-port-library.h from $(basename "$dsc" .dsc)"
