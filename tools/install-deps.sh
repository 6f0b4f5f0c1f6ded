#!/usr/bin/env bash
# Installs the Debian packages of the sets named on the command line, when some are missing:
#
#   run      building and running Tunvane
#   demo     the demonstration on a machine without a display (`make run` there)
#   package  the Debian package (`make deb`)
#   test     what the tests and the benchmarks add
#
#   tools/install-deps.sh SET...
#   tools/install-deps.sh --list SET...   the sets' packages, one a line, and nothing else
#
# Quiet and unprivileged when nothing is missing. Otherwise installs as root, or through
# sudo for a member of the sudo group, with apt's progress shown; anyone else is told the
# one command to run, and the script fails so that nothing after it runs.
set -eu

declare -A sets=(
    [run]="cmake g++ make pkg-config qt6-base-dev libopenmpt-dev libpulse-dev libsdl2-dev
          libsndfile1-dev libsamplerate0-dev libtag1-dev libxcb1-dev fonts-dejavu-core
          qt6-translations-l10n"
    [demo]="xvfb xauth xdotool x11-utils imagemagick pulseaudio pulseaudio-utils"
    [package]="dpkg-dev file"
    [test]="libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev openmpt123
            desktop-file-utils appstream python3-pyatspi at-spi2-core dbus weston qt6-wayland
            lintian xdg-utils libglib2.0-bin shared-mime-info libfile-mimeinfo-perl man-db hicolor-icon-theme
            pipewire pipewire-pulse wireplumber playerctl sox libsox-fmt-all flac audacious
            audacious-plugins libtwolame-dev vorbis-tools"
)

list_only=no
if [ "${1:-}" = --list ]; then
    list_only=yes
    shift
fi
[ $# -gt 0 ] || set -- run demo package test
packages=()
for set in "$@"; do
    [ -n "${sets[$set]+x}" ] || {
        echo "install-deps.sh: unknown set '$set' (run, demo, package, test)" >&2
        exit 2
    }
    read -r -d '' -a list <<<"${sets[$set]}" || true
    packages+=("${list[@]}")
done

if [ "$list_only" = yes ]; then
    printf '%s\n' "${packages[@]}"
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null 2>&1 && { id -nG | grep -qw sudo || sudo -n true 2>/dev/null; }; then
    sudo=(sudo)
else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root with:" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
fi
# apt's own account, as it goes: the lists it fetches, then how much it will download and
# unpack before it starts, then each package as it comes and as it is set up.
echo "Installing ${#missing[@]} packages and what they need: ${missing[*]}"
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
"${apt[@]}" update
"${apt[@]}" install -y --no-install-recommends "${missing[@]}"
