#!/usr/bin/env bash
# `make install` in place (no DESTDIR), after `cmake --install`: fits the installed desktop
# entry to the session it was installed from, brings the desktop's databases under the
# prefix up to date, as Debian's triggers do for the package, and says what the user has
# to know.
#
#   tools/finish-install.sh PREFIX
#
# - The entry starts the program by its full path unless `Tunvane` on PATH is this very
#   program: a desktop hides an entry whose command it cannot find, and a user's
#   ~/.local/bin is often on PATH only from the next login on.
# - A user install (a prefix under $HOME) offers Tunvane for UMX and for the module types
#   (MOD, S3M, XM, IT) that no other application handles yet. The user's data folder
#   outranks the system's, so offering a module type from there would make Tunvane its
#   default over the player the user has for it. A system install and the package offer
#   all five, as they always did: there the order of the folders decides, as for any
#   package.
set -euo pipefail

prefix=$(realpath -m "${1:?usage: finish-install.sh PREFIX}")
id=io.github.tunvane.Tunvane
exe=$prefix/bin/Tunvane
entry=$prefix/share/applications/$id.desktop
if [ ! -x "$exe" ] || [ ! -f "$entry" ]; then
    echo "finish-install.sh: no installed Tunvane under $prefix" >&2
    exit 1
fi

# $1 as the desktop entry's Exec wants a program: quoted where it holds a reserved
# character, and then escaped as every string value of the file is.
exec_word() {
    local word=$1
    if [[ $word =~ [^A-Za-z0-9/._+,:=@-] ]]; then
        word=${word//\\/\\\\}
        word=${word//\"/\\\"}
        word=${word//\`/\\\`}
        word=${word//\$/\\\$}
        word="\"$word\""
    fi
    word=${word//\\/\\\\}
    printf '%s' "${word//%/%%}"
}

on_path=no
found=$(command -v Tunvane 2>/dev/null || true)
[ -n "$found" ] && [ "$(realpath -m "$found")" = "$(realpath -m "$exe")" ] && on_path=yes
program=Tunvane
if [ "$on_path" = no ]; then
    if [[ $exe == *[[:cntrl:]]* ]]; then
        echo "warning: $exe holds a control character: the desktop entry runs Tunvane from PATH" >&2
    else
        program=$(exec_word "$exe")
    fi
fi

# The module types another application's entry offers, in the folders the desktop reads.
claimed_elsewhere() {
    local type=$1 dir list
    IFS=: read -r -a list <<<"${XDG_DATA_HOME:-$HOME/.local/share}:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
    for dir in "${list[@]}"; do
        [ -d "$dir/applications" ] || continue
        while IFS= read -r -d '' file; do
            [ "$(basename "$file")" = "$id.desktop" ] && continue
            grep -q '^Hidden=true' "$file" && continue
            grep -Eq "^MimeType=(.*;)?${type//./\\.}(;|$)" "$file" && return 0
        done < <(find "$dir/applications" -name '*.desktop' -print0 2>/dev/null)
    done
    return 1
}

home=$(realpath -m "$HOME")
user_install=no
case $prefix/ in "$home"/*) user_install=yes ;; esac
types=$(sed -n 's/^MimeType=//p' "$entry")
left=()
if [ "$user_install" = yes ]; then
    kept=""
    IFS=';' read -r -a all <<<"$types"
    for type in "${all[@]}"; do
        [ -n "$type" ] || continue
        if [ "$type" != audio/x-umx ] && claimed_elsewhere "$type"; then
            left+=("$type")
        else
            kept+="$type;"
        fi
    done
    types=$kept
fi

# Rewritten whole, with the permissions cmake gave it.
tmp=$(mktemp "$entry.XXXXXX")
trap 'rm -f "$tmp"' EXIT
while IFS= read -r line; do
    case $line in
    Exec=*) line="Exec=$program %f" ;;
    MimeType=*) line="MimeType=$types" ;;
    esac
    printf '%s\n' "$line"
done <"$entry" >"$tmp"
chmod --reference="$entry" "$tmp"
mv "$tmp" "$entry"
trap - EXIT

! command -v update-mime-database >/dev/null || update-mime-database "$prefix/share/mime"
! command -v update-desktop-database >/dev/null ||
    update-desktop-database -q "$prefix/share/applications"

echo "Installed Tunvane under $prefix."
if [ "$on_path" = no ]; then
    echo "$prefix/bin is not on PATH: the desktop entry starts $exe by its full path;"
    echo "  add $prefix/bin to PATH to type tunvane."
fi
page=$prefix/share/man/man1/tunvane.1.gz
case $(man -w tunvane 2>/dev/null || true) in
"$prefix"/share/man/*) ;;
*)
    echo "The manual page: man -l $page"
    echo "  (or add $prefix/share/man to MANPATH, then man tunvane)."
    ;;
esac
if [ ${#left[@]} -gt 0 ]; then
    names=$(printf '%s\n' "${left[@]#audio/x-}" | tr '[:lower:]' '[:upper:]' | paste -sd, - | sed 's/,/, /g')
    echo "Tunvane opens UMX files by default; $names files stay with the application you have"
    echo "  for them (Tunvane still plays them: its Open button, or tunvane FILE)."
fi
