#!/usr/bin/env bash
# The Debian package: built by CPack from the build tree with dependencies from
# dpkg-shlibdeps, it holds exactly the program and its lowercase link, its desktop entry,
# MIME type, icons, metainfo and Debian's manual pages, copyright and changelog; lintian
# finds no error in it; unpacked into an empty root, it gives the desktop its MIME type and
# default (installed.sh), and its program comes up on a virtual screen and Escape ends it
# with 0; installed into an empty root with dpkg and purged again, it leaves nothing behind.
#
#   package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=${1:?build dir}
src=${2:?source dir}

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"

vd_init
trap vd_on_exit EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$VD_DIR/out" >"$VD_DIR/cpack.log" 2>&1 ||
    vd_die "cpack failed"
debs=("$VD_DIR"/out/tunvane_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    vd_die "no single package in $VD_DIR/out"
fi
deb=${debs[0]}
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"

# The dependencies are the runtime libraries the program links, found by dpkg-shlibdeps.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libopenmpt0 libsdl2-2.0-0; do
    grep -Fqx "$lib" <<<"$names" || vd_die "Depends lacks $lib"
done
! grep -q -- '-dev$' <<<"$names" || vd_die "Depends names a development package"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || vd_die "package version is not $version"

id=io.github.tunvane.Tunvane
expected=(
    ./usr/bin/Tunvane
    ./usr/bin/tunvane
    "./usr/share/mime/packages/$id.xml"
    "./usr/share/applications/$id.desktop"
    "./usr/share/metainfo/$id.metainfo.xml"
    "./usr/share/icons/hicolor/scalable/apps/$id.svg"
    ./usr/share/man/man1/Tunvane.1.gz
    ./usr/share/man/man1/tunvane.1.gz
    ./usr/share/doc/tunvane/copyright
    ./usr/share/doc/tunvane/changelog.gz
)
for size in 16 32 48 64 128 256; do
    expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$VD_DIR/files"
diff -u <(printf '%s\n' "${expected[@]}" | sort) "$VD_DIR/files" >&2 ||
    vd_die "the package's files are not the expected ones"
dpkg-deb -c "$deb" | awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' >&2 ||
    vd_die "files not owned by root"
# The package needs no scripts of its own: the MIME, desktop, icon and manual databases are
# updated by their owners' triggers, which fire on files in the folders they watch.
for owner in shared-mime-info desktop-file-utils hicolor-icon-theme man-db; do
    triggers=/var/lib/dpkg/info/$owner.triggers
    [ -f "$triggers" ] || vd_die "$owner is not installed: no triggers to check against"
    fired=0
    while read -r kind path; do
        case $kind in interest | interest-noawait) ;; *) continue ;; esac
        grep -q "^\.$path/" "$VD_DIR/files" && fired=1
    done <"$triggers"
    [ "$fired" -eq 1 ] || vd_die "no file of the package wakes $owner's trigger"
done
! dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -Eq 'postinst|postrm|triggers' ||
    vd_die "the package brings maintainer scripts or triggers of its own"

lintian --fail-on error --tag-display-limit 0 "$deb" >"$VD_DIR/lintian.log" 2>&1 || {
    cat "$VD_DIR/lintian.log" >&2
    vd_die "lintian reports errors"
}
echo "lintian: no error; $(grep -c '^[A-Z]: ' "$VD_DIR/lintian.log" || true) other tags"
grep '^[A-Z]: ' "$VD_DIR/lintian.log" | sed 's/^/  /' || true

root="$VD_DIR/root"
mkdir "$root"
dpkg -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/$id.desktop" || vd_die "the entry is invalid"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/$id.metainfo.xml" \
    >"$VD_DIR/appstream.log" 2>&1 || vd_die "the metainfo is invalid"
[ "$(file -b "$root/usr/bin/Tunvane" | grep -c 'not stripped')" -eq 0 ] ||
    vd_die "the program is not stripped"
! readelf -d "$root/usr/bin/Tunvane" | grep -q 'R.*PATH' || vd_die "the program has a library search path"
[ "$(readlink "$root/usr/bin/tunvane")" = Tunvane ] || vd_die "usr/bin/tunvane is no link to Tunvane"
# The MIME type, the desktop's default, the lowercase page and the hardening, as installed.
(cd "$VD_DIR" && bash "$src/tests/e2e/installed.sh" "$root/usr" "$src" "$build") ||
    vd_die "the unpacked package does not give the desktop what it should"

vd_start_x
vd_start_pulse
# The installed tree has no rectangles tool: the build's one reads the same template.
VD_RECTS_TOOL="$build/tunvane_dialog_rects" vd_start_tunvane "$root/usr/bin/Tunvane"
wid=$(vd_wait_window Tunvane 30) || vd_die "the installed program's window did not come up"
vd_focus "$wid"
vd_key Escape
rc=$(vd_wait_exit 15) || vd_die "the installed program did not end after Escape"
[ "$rc" -eq 0 ] || vd_die "exit code $rc after Escape"
echo "the installed program came up and ended with 0 after Escape"

# dpkg's own bookkeeping needs root; an unprivileged run stops here.
if [ "$(id -u)" -ne 0 ]; then
    echo "not root: install and purge with dpkg --root left out"
    exit 0
fi
target="$VD_DIR/target"
mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates"
: >"$target/var/lib/dpkg/status"
: >"$target/var/lib/dpkg/available"
# The empty root has none of the libraries the package depends on.
dpkg --root="$target" --log=/dev/null --force-depends -i "$deb" >"$VD_DIR/dpkg.log" 2>&1 ||
    vd_die "dpkg could not install the package"
[ -x "$target/usr/bin/Tunvane" ] || vd_die "dpkg installed no program"
dpkg --root="$target" --log=/dev/null --purge tunvane >>"$VD_DIR/dpkg.log" 2>&1 ||
    vd_die "dpkg could not purge the package"
left=$(cd "$target" && find . -mindepth 1 -not -path './var' -not -path './var/*')
[ -z "$left" ] || vd_die "purging left: $left"
echo "installed with dpkg into an empty root and purged without a trace"
