#!/usr/bin/env bash
# Installed, the program, its lowercase command, its desktop entry, MIME type, icons,
# metainfo and manual page are where desktops look for them and validate, in two ways:
#
#   staged  as `make install DESTDIR=...` installs it, for a packager: the desktop makes use
#           of the tree as it does of a package's (installed.sh)
#   user    `make install PREFIX=$HOME/.local` in the test's home, with a PATH that lacks its
#           bin and a player of the user's that has some module types: the entry starts the
#           program by its full path, the install says where the manual page is, GIO offers
#           Tunvane for UMX, xdg-open on a .umx starts it playing on a virtual desktop, and the
#           types the user's player has stay its own
#
#   install.sh BUILD_DIR SOURCE_DIR [staged|user AUDIO_PROBE]
set -euo pipefail

build=${1:?build dir}
src=${2:?source dir}
mode=${3:-staged}
id=io.github.tunvane.Tunvane

fail() {
    echo "$*" >&2
    exit 1
}

case $mode in
staged)
    destdir=$(mktemp -d)
    trap 'rm -rf "$destdir"' EXIT
    prefix=$destdir/usr/local
    DESTDIR=$destdir cmake --install "$build" --prefix /usr/local >/dev/null
    ;;
user)
    probe=${4:?audio_probe}
    prefix=$HOME/.local
    # The desktop as a fresh account sees it, apart from the machine's: the system's MIME
    # database, and one player of the user's that has IT and MOD files, the default for them
    # before the install.
    system=$HOME/system
    mkdir -p "$system/share/applications" "$system/etc"
    ln -s /usr/share/mime "$system/share/mime"
    cat >"$system/share/applications/player.desktop" <<'END'
[Desktop Entry]
Type=Application
Name=The user's player
Exec=true %f
MimeType=audio/x-it;audio/x-mod;
END
    update-desktop-database "$system/share/applications"
    export XDG_DATA_DIRS=$system/share XDG_CONFIG_DIRS=$system/etc
    unset XDG_DATA_HOME XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION
    it_before=$(xdg-mime query default audio/x-it)
    [ "$it_before" = player.desktop ] || fail "the stand-in player is not the default for IT: '$it_before'"
    case :$PATH: in *:"$prefix/bin":*) fail "PATH holds $prefix/bin already" ;; esac
    # The tree is this test's own build, configured already: make's configure step would set
    # its build type. No make of the caller's either (ctest may run under one).
    unset MAKEFLAGS MAKELEVEL MFLAGS
    make -C "$src" install BUILD="$build" PREFIX="$prefix" CONFIGURE=true >"$HOME/install.log" 2>&1 ||
        fail "make install failed: $(tail -n 20 "$HOME/install.log")"
    ;;
*) fail "install.sh: mode '$mode' is neither staged nor user" ;;
esac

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
if [ "$mode" = staged ]; then
    grep -qx 'Exec=Tunvane %f' "$desktop"
else
    exec_line=$(grep '^Exec=' "$desktop")
    # As written, unquoted: the test's home has no character the entry would quote.
    [ "$exec_line" = "Exec=$prefix/bin/Tunvane %f" ] || fail "the entry's $exec_line is not the full path"
fi
grep -qx 'Categories=AudioVideo;Audio;Player;' "$desktop"
# The one version: the project's.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
grep -qx "X-Tunvane-Version=$version" "$desktop"
grep -qx 'StartupWMClass=Tunvane' "$desktop"
grep -q "<release version=\"$version\"" "$prefix/share/metainfo/$id.metainfo.xml"
appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/$id.metainfo.xml" >/dev/null
echo "installed and valid"

if [ "$mode" = staged ]; then
    bash "$src/tests/e2e/installed.sh" "$prefix" "$src" "$build"
    exit 0
fi

# The install told where the page is, as man finds nothing under a prefix off PATH.
page=$prefix/share/man/man1/tunvane.1.gz
grep -qF "man -l $page" "$HOME/install.log" || fail "the install does not say where the manual page is:
$(cat "$HOME/install.log")"
grep -qF "$prefix/bin is not on PATH" "$HOME/install.log" || fail "the install does not say that its bin is off PATH"
man -l -w "$page" >/dev/null || fail "man -l does not read $page"

# UMX and the module types nobody had are Tunvane's; the player keeps its own.
gio_umx=$(gio mime audio/x-umx)
grep -q "^Default application for .*audio/x-umx.*: $id.desktop\$" <<<"$gio_umx" ||
    fail "gio mime audio/x-umx does not name Tunvane: $gio_umx"
while read -r type expected; do
    default=$(xdg-mime query default "$type")
    [ "$default" = "$expected" ] || fail "the default for $type is '$default', not $expected"
done <<END
audio/x-umx $id.desktop
audio/x-it $it_before
audio/x-mod player.desktop
audio/x-s3m $id.desktop
audio/x-xm $id.desktop
END
echo "defaults: UMX, S3M, XM Tunvane's; IT and MOD still the player's"

# xdg-open on a .umx, on a virtual desktop with sound, as a file manager's double click.
# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"
vd_init
trap vd_on_exit EXIT
vd_start_x
vd_start_sound
vd_start_recording "$VD_DIR/recording.raw"
cp "$src/examples/tunvane-example.umx" "$VD_DIR/song.umx"
# shellcheck disable=SC2016 # expanded by the inner shell
vd_spawn bash -c 'xdg-open "$1"; echo $? >"$2"' open "$VD_DIR/song.umx" "$VD_DIR/open.rc" \
    >"$VD_DIR/xdg-open.log" 2>&1
wid=$(vd_wait_window Tunvane 30) || vd_die "xdg-open started no window named Tunvane"
mapped=$(vd_mark)
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
ge_mark() { ge "$(vd_mark)" "$1"; }
until=$(awk -v m="$mapped" 'BEGIN { print m + 2 }')
vd_wait_for 15 ge_mark "$until" || vd_die "the recording stopped growing"
level=$("$probe" level "$VD_RECORDING" "$(awk -v m="$mapped" 'BEGIN { print m + 1 }')" 1.0 |
    awk '{ print $2 }')
ge "$level" -45 || vd_die "xdg-open started Tunvane, but the second after its first is $level dB"
vd_focus "$wid"
vd_key Escape
vd_wait_for 15 test -s "$VD_DIR/open.rc" || vd_die "xdg-open did not end after Escape in Tunvane"
[ "$(cat "$VD_DIR/open.rc")" -eq 0 ] || vd_die "xdg-open ended with $(cat "$VD_DIR/open.rc")"
echo "xdg-open song.umx: Tunvane played it ($level dB) and ended with 0"

# Installed again with the bin on PATH: the entry names the command, as the package's does,
# and the install has nothing to say about PATH.
PATH=$prefix/bin:$PATH make -C "$src" install BUILD="$build" PREFIX="$prefix" CONFIGURE=true \
    >"$HOME/again.log" 2>&1 || fail "make install with its bin on PATH failed: $(tail -n 20 "$HOME/again.log")"
grep -qx 'Exec=Tunvane %f' "$desktop" || fail "with its bin on PATH the entry says $(grep '^Exec=' "$desktop")"
! grep -q 'not on PATH' "$HOME/again.log" || fail "with its bin on PATH the install says it is not"
desktop-file-validate "$desktop"
[ "$(xdg-mime query default audio/x-it)" = "$it_before" ] || fail "installed again, IT is not the player's"
echo "installed again with its bin on PATH: Exec=Tunvane"
