#!/usr/bin/env bash
# Installed as `make install DESTDIR=...` installs it, the program, its lowercase command,
# its desktop entry, MIME type, icons, metainfo and manual page are where desktops look for
# them and validate, and the desktop makes use of them (installed.sh).
#
#   install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=${1:?build dir}
src=${2:?source dir}
destdir=$(mktemp -d)
trap 'rm -rf "$destdir"' EXIT
prefix=$destdir/usr/local

DESTDIR=$destdir cmake --install "$build" --prefix /usr/local >/dev/null

id=io.github.tunvane.Tunvane
missing=0
for file in bin/Tunvane bin/tunvane \
    "share/mime/packages/$id.xml" \
    share/man/man1/Tunvane.1.gz share/man/man1/tunvane.1.gz \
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
[ "$(readlink "$prefix/bin/tunvane")" = Tunvane ] || { echo "bin/tunvane is no link to Tunvane" >&2; exit 1; }

desktop="$prefix/share/applications/$id.desktop"
desktop-file-validate "$desktop"
grep -qx 'Name=Tunvane' "$desktop"
grep -qx 'Exec=Tunvane %f' "$desktop"
grep -qx 'Categories=AudioVideo;Audio;Player;' "$desktop"
# The one version: the project's.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
grep -qx "X-Tunvane-Version=$version" "$desktop"
grep -qx 'StartupWMClass=Tunvane' "$desktop"
grep -q "<release version=\"$version\"" "$prefix/share/metainfo/$id.metainfo.xml"
appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/$id.metainfo.xml" >/dev/null
echo "installed and valid"

bash "$src/tests/e2e/installed.sh" "$prefix" "$src" "$build"
