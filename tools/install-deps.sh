#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Tunvane need, when some
# are missing. Quiet when nothing is missing.
set -eu
packages=(
    cmake g++ make pkg-config
    qt6-base-dev libopenmpt-dev libsdl2-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    fonts-dejavu-core
    xvfb xauth xdotool x11-utils imagemagick
    pulseaudio pulseaudio-utils
    clang libclang-rt-14-dev
    openmpt123
    desktop-file-utils appstream python3-pyatspi at-spi2-core dbus weston qt6-wayland
)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
else
    echo "Missing packages; run as root: apt-get install -y ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
