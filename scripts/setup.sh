#!/usr/bin/env bash
# Installs the Debian packages that Zelk needs to build, run and test.
# Packages already installed are skipped, so a second run is quick.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qcoro-qt6-dev
    libgphoto2-dev libudev-dev libxxhash-dev libexif-dev
    fonts-material-design-icons-iconfont fonts-dejavu-core
    gphoto2
    tzdata
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null; then sudo="sudo"; else
        echo "error: these packages are missing and you are not root: ${missing[*]}" >&2
        exit 1
    fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq || echo "warning: apt-get update failed; trying the package lists already on this machine" >&2
if ! $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    echo "error: could not install one of: ${missing[*]}" >&2
    echo "       check that Debian 12 (bookworm) package sources are configured and reachable." >&2
    exit 1
fi
