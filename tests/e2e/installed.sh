#!/usr/bin/env bash
# What an installed tree gives the desktop, shared by the install and the package tests: after
# the databases that packages' triggers update, a .umx file, also one without its extension,
# is Tunvane's type and Tunvane opens it; `man tunvane` finds the page; the program is
# hardened as Debian hardens its packages. Runs under the test's own home.
#
#   installed.sh PREFIX SOURCE_DIR BUILD_DIR
set -euo pipefail

prefix=${1:?installed prefix, e.g. ROOT/usr}
src=${2:?source dir}
build=${3:?the build dir it was installed from}
id=io.github.tunvane.Tunvane

fail() {
    echo "$*" >&2
    exit 1
}

# The desktop as it sees the installed tree alone, the xdg-utils' generic way (no desktop
# named), which asks File::MimeInfo.
export XDG_DATA_DIRS="$prefix/share" XDG_DATA_HOME="$HOME/.local/share"
unset DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION
update-mime-database "$prefix/share/mime"
update-desktop-database "$prefix/share/applications"
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
cp "$src/examples/tunvane-example.umx" "$files/song.umx"
cp "$src/examples/tunvane-example.umx" "$files/song"
printf 'not music' >"$files/other"
for file in song.umx song; do
    type=$(xdg-mime query filetype "$files/$file")
    [ "$type" = audio/x-umx ] || fail "xdg-mime calls $file '$type', not audio/x-umx"
done
type=$(xdg-mime query filetype "$files/other")
[ "$type" != audio/x-umx ] || fail "a file without the signature is called audio/x-umx"
default=$(xdg-mime query default audio/x-umx)
[ "$default" = "$id.desktop" ] || fail "the default for audio/x-umx is '$default'"
for type in audio/x-umx audio/x-mod audio/x-s3m audio/x-xm audio/x-it; do
    grep -qx "$type=$id.desktop;" "$prefix/share/applications/mimeinfo.cache" ||
        fail "the desktop database does not offer Tunvane for $type"
done
echo "MIME: a .umx, also renamed, is audio/x-umx, which $default opens"

# The page by its lowercase name, matched as typed (man-db resolves the link).
page=$(MANPATH="$prefix/share/man" man -I -w tunvane) || fail "man tunvane finds nothing"
MANPATH="$prefix/share/man" man -I -w Tunvane >/dev/null || fail "man Tunvane finds nothing"
echo "man tunvane: ${page#"$prefix"/}"

# Stack protector, full RELRO and a position-independent program in every build; FORTIFY
# where the build optimises and runs without a sanitizer.
exe=$prefix/bin/Tunvane
symbols=$(readelf --dyn-syms -W "$exe")
grep -qw __stack_chk_fail <<<"$symbols" || fail "no stack protector (__stack_chk_fail)"
readelf -lW "$exe" | grep -qw GNU_RELRO || fail "no RELRO segment"
readelf -dW "$exe" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "RELRO is not full (no BIND_NOW)"
readelf -hW "$exe" | grep -q 'Type:.*DYN' || fail "the program is not position-independent"
# FORTIFY comes with optimised builds without a sanitizer.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
sanitize=$(sed -n 's/^TUNVANE_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")
fortify=no
case $build_type in
Release | RelWithDebInfo | MinSizeRel) [ -n "$sanitize" ] || fortify=yes ;;
esac
checked=$(grep -Eo '__[a-z0-9_]+_chk\b' <<<"$symbols" | sort -u | tr '\n' ' ')
if [ "$fortify" = yes ]; then
    [ -n "$checked" ] || fail "no FORTIFY (*_chk) symbols"
fi
echo "hardened: stack protector, full RELRO, PIE; FORTIFY: ${checked:-none}"
