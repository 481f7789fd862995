#!/usr/bin/env bash
# Installs the Debian packages that Zelk needs to build, run and test.
# Packages already installed are skipped, so a second run is quick.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qcoro-qt6-dev
    libgphoto2-dev libudev-dev libxxhash-dev libexif-dev
    fonts-material-design-icons-iconfont fonts-dejavu-core
    gphoto2 dosfstools
    tzdata
    libqt6svg6
    desktop-file-utils appstream dpkg-dev file lintian
    libicu-dev locales
    valgrind
    umockdev libumockdev-dev
)

# Without Debian's package tools nothing is installed: the build goes ahead
# when what it needs is there, and otherwise says what to install.
if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
    needs=()
    for tool in cmake ninja g++ pkg-config; do
        command -v "$tool" >/dev/null || needs+=("$tool")
    done
    for module in Qt6Widgets libgphoto2 libudev libxxhash libexif icu-i18n umockdev-1.0; do
        pkg-config --exists "$module" 2>/dev/null || needs+=("$module (development files)")
    done
    # find stops at the first match, so grep never leaves it writing into a
    # closed pipe (pipefail would count that as "not found").
    if ! find /usr/share/fonts /usr/local/share/fonts -name MaterialIcons-Regular.ttf -print -quit 2>/dev/null | grep -q .; then
        needs+=("the Material Icons font (MaterialIcons-Regular.ttf)")
    fi
    if [ ${#needs[@]} -gt 0 ]; then
        echo "error: no apt-get here, so install these with your system's package manager:" >&2
        printf '  - %s\n' "${needs[@]}" >&2
        echo "Zelk also needs QCoro for Qt 6 and, to run its tests, gphoto2, dosfstools," >&2
        echo "desktop-file-utils, appstream, dpkg-dev, file and lintian; README.md lists them all." >&2
        exit 1
    fi
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then sudo="sudo"; else
        if [ ${#missing[@]} -gt 0 ]; then
            echo "error: these packages are missing and you are not root: ${missing[*]}" >&2
            exit 1
        fi
    fi
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    echo "== apt-get update"
    $sudo apt-get update -q || echo "warning: apt-get update failed; trying the package lists already on this machine" >&2
    echo "== apt-get install"
    if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
        echo "error: could not install one of: ${missing[*]}" >&2
        echo "       check that Debian 12 (bookworm) package sources are configured and reachable." >&2
        exit 1
    fi
fi

# The name-sort benchmark also runs in these locales.
missing_locales=()
for l in en_US de_DE; do
    grep -qx "$l.utf8" <<<"$(locale -a 2>/dev/null)" || missing_locales+=("$l")
done
if [ ${#missing_locales[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ] && [ -z "$sudo" ]; then
        echo "warning: not root, so the locales ${missing_locales[*]} (UTF-8) are not generated" >&2
    else
        for l in "${missing_locales[@]}"; do
            $sudo sed -i "s/^# *\($l.UTF-8 UTF-8\)/\1/" /etc/locale.gen
            grep -qx "$l.UTF-8 UTF-8" /etc/locale.gen || echo "$l.UTF-8 UTF-8" | $sudo tee -a /etc/locale.gen >/dev/null
        done
        $sudo locale-gen >/dev/null || echo "warning: could not generate the locales ${missing_locales[*]}" >&2
    fi
fi

# The tests' USB port driver is built against libgphoto2's port-library
# header, which Debian ships only in libgphoto2's source package. It is taken
# from the source of the installed libgphoto2 into build/deps, through source
# entries derived from this machine's own package sources, kept apart from
# the system's lists. Without it the USB tests are not built (the test run
# says so).
port_header_dir="$(cd "$(dirname "$0")/.." && pwd)/build/deps/include/gphoto2"
if [ ! -f "$port_header_dir/gphoto2-port-library.h" ]; then
    echo "== libgphoto2's port-library header, from its source package"
    if ! "$(dirname "$0")/fetch-port-header.sh" "$port_header_dir"; then
        echo "warning: could not take gphoto2-port-library.h from libgphoto2's source package;" >&2
        echo "         the USB tests will not be built" >&2
    fi
fi
