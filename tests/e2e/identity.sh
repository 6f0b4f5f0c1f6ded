#!/usr/bin/env bash
# The window belongs to its desktop entry: under Wayland (headless weston) its app id is the
# entry's name, and under X11 (Xvfb) its class is the entry's StartupWMClass, so that docks
# and task bars find the entry's icon and name.
#
#   identity.sh TUNVANE DESKTOP_ENTRY SOURCE_DIR
set -euo pipefail

exe=${1:?Tunvane executable}
entry=${2:?desktop entry}
src=${3:?source dir}

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"

vd_init
trap vd_on_exit EXIT

id=$(basename "$entry" .desktop)
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ -n "$wm_class" ] || vd_die "$entry names no StartupWMClass"

vd_start_pulse

# Wayland: the app id the client sends, from its own protocol log.
socket="tunvane-$$"
vd_spawn weston --backend=headless-backend.so --socket="$socket" --idle-time=0 --no-config \
    >"$VD_DIR/weston.log" 2>&1
weston_group=$VD_LAST_PID
vd_wait_for 15 test -S "$XDG_RUNTIME_DIR/$socket" || vd_die "weston did not start"
WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=client vd_start_tunvane "$exe"
vd_wait_for 30 grep -q 'xdg_toplevel@[0-9]*\.set_app_id(' "$VD_DIR/tunvane.log" ||
    vd_die "the Wayland window sent no app id"
app_id=$(grep -o 'xdg_toplevel@[0-9]*\.set_app_id("[^"]*")' "$VD_DIR/tunvane.log" |
    tail -n 1 | sed 's/.*set_app_id("\(.*\)")/\1/')
[ "$app_id" = "$id" ] || vd_die "Wayland app id '$app_id', the desktop entry is '$id'"
echo "Wayland app id: $app_id"
kill -TERM -- "-$VD_TUNVANE_PID"
vd_wait_for 10 vd_gone "$VD_TUNVANE_PID" || vd_die "Tunvane did not end on SIGTERM"
kill -TERM -- "-$weston_group"

# X11: the class half of WM_CLASS, as the task bar matches it against StartupWMClass.
vd_start_x
vd_start_tunvane "$exe"
wid=$(vd_wait_window Tunvane 30) || vd_die "no window named Tunvane came up under X11"
wm=$(xprop -id "$wid" WM_CLASS)
class=$(sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p' <<<"$wm")
[ "$class" = "$wm_class" ] || vd_die "X11 class '$class' ($wm), StartupWMClass is '$wm_class'"
echo "X11 class: $class"
vd_focus "$wid"
vd_key Escape
rc=$(vd_wait_exit 15) || vd_die "Tunvane did not end after Escape"
[ "$rc" -eq 0 ] || vd_die "exit code $rc after Escape"
