#!/usr/bin/env bash
# `cmake --install` into a scratch prefix puts the program, its desktop entry, its icons and
# its metainfo where desktops look for them, and the installed files validate.
#
#   install.sh BUILD_DIR
set -euo pipefail

build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

id=io.github.tunvane.Tunvane
missing=0
for file in bin/Tunvane \
    "share/applications/$id.desktop" \
    "share/metainfo/$id.metainfo.xml" \
    "share/icons/hicolor/scalable/apps/$id.svg" \
    "share/icons/hicolor/16x16/apps/$id.png" \
    "share/icons/hicolor/32x32/apps/$id.png" \
    "share/icons/hicolor/48x48/apps/$id.png" \
    "share/icons/hicolor/256x256/apps/$id.png"; do
    if [ ! -e "$prefix/$file" ]; then
        echo "not installed: $file" >&2
        missing=1
    fi
done
[ "$missing" -eq 0 ]
[ -x "$prefix/bin/Tunvane" ]

desktop="$prefix/share/applications/$id.desktop"
desktop-file-validate "$desktop"
grep -qx 'Name=Tunvane' "$desktop"
grep -qx 'Exec=Tunvane' "$desktop"
grep -qx 'Categories=AudioVideo;Audio;Player;' "$desktop"
# The one version: the project's.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
grep -qx "X-Tunvane-Version=$version" "$desktop"
grep -qx 'StartupWMClass=Tunvane' "$desktop"
grep -q "<release version=\"$version\"" "$prefix/share/metainfo/$id.metainfo.xml"
appstreamcli validate --no-net "$prefix/share/metainfo/$id.metainfo.xml" >/dev/null
echo "installed and valid"
