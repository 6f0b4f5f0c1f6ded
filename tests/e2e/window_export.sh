#!/usr/bin/env bash
# The window's export, end to end: the built Tunvane on Xvfb with a real sound server, the
# example playing, driven by real input (a right click, the menu's keys, the file dialog's
# typing); the files it writes read back by sox; the music at the sink's monitor compared
# with libopenmpt's rendering while the export runs, so that a gap or a step shows.
#
# `loaded`: every core of the machine kept busy by a CPU-bound process started here, from
# before the export on, so that the export's thread and the mix compete for the processor.
#
#   [VD_SOUND=pulse|pipewire] window_export.sh CASE TUNVANE AUDIO_PROBE SOURCE_DIR [loaded]
set -euo pipefail

case_name=${1:?case}
exe=${2:?Tunvane executable}
probe=${3:?audio_probe}
src=${4:?source dir}
loaded=${5:-}
example="$src/examples/tunvane-example.umx"
# The Debian Python, which python3-pyatspi belongs to.
python=${TUNVANE_PYTHON:-/usr/bin/python3}

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"
# shellcheck source=tests/support/load.sh
source "$src/tests/support/load.sh"

vd_init
trap vd_on_exit EXIT
# The music is judged sample for sample at the sink. On PipeWire a recorder at 10 ms makes
# the whole graph run 256-frame cycles, and a machine that cannot start every one of those
# in time (a slow or busy one) plays a late cycle as 5.8 ms of silence, the player's data held
# back whole: the server's dropout, not the player's. At 50 ms the graph runs at the player's
# own cycle, as on a desktop where nothing asks for less.
if [ "${VD_SOUND:-pulse}" = pipewire ]; then
    VD_RECORD_LATENCY_MS=50
fi

ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
field() {
    awk -v key="$2" '{ for (i = 1; i < NF; ++i) if ($i == key) print $(i + 1) }' <<<"$1"
}

# The example playing in Tunvane, recorded from the sink from its first sample on. The
# graph runs at the music's rate, so that the recording is the stream sample for sample.
# shellcheck disable=SC2034 # read by vd_start_sound
VD_PIPEWIRE_RATE=$VD_RATE
OUT="$VD_DIR/out"
mkdir -p "$OUT"
play_example() {
    vd_start_x
    vd_start_sound
    vd_start_recording "$VD_DIR/recording.raw"
    vd_start_tunvane "$exe"
    VD_MAIN=$(vd_wait_window Tunvane 30) || vd_die "no window named Tunvane came up"
    vd_measure "$VD_MAIN"
    vd_focus "$VD_MAIN"
    OPENED=$(vd_mark)
    vd_open_file "$example"
    vd_focus "$VD_MAIN"
    sleep 1
    [ "$loaded" != loaded ] || load_start "$(nproc)"
}

visible_windows() {
    xdotool search --onlyvisible --classname '.' 2>/dev/null | LC_ALL=C sort | tr '\n' ' '
}

windows_changed() { [ "$(visible_windows)" != "$1" ]; }

# A right click in the window's empty middle, then the menu's item $1 (1 or 2) by the keys.
menu_item() {
    local x=$((VD_WIN_X + VD_WIN_W / 2)) y=$((VD_WIN_Y + VD_WIN_H * 3 / 4))
    local before
    before=$(visible_windows)
    xdotool mousemove --sync "$x" "$y" click 3
    # A popup menu takes the keyboard by a grab, not the focus: it is the new window.
    vd_wait_for 10 windows_changed "$before" || vd_die "no menu came up on the right click"
    sleep 0.2
    local _
    for _ in $(seq 1 "$1"); do
        vd_key Down
    done
    vd_key Return
}

# Waits for a dialog window other than the main one to take the focus; prints its id.
wait_dialog() {
    vd_wait_other_focus 15 "$VD_MAIN" || vd_die "$1 did not come up"
}

# The music at the sink went on as libopenmpt renders section $1 from where it began after
# mark $2 (the click that started it), from mark $3 to mark $4: no gap, no step, nothing else
# mixed in.
expect_steady() {
    local reply
    reply=$("$probe" steady "$example" "$VD_RECORDING" "$1" "$2" "$3" "$4")
    echo "$reply"
    ge "$(field "$reply" corr)" 0.9 || vd_die "section $1 was not found at the sink"
    [ "$(field "$reply" first_off)" = none ] ||
        vd_die "the music at the sink left its course while the export ran: $reply"
}

# A file that sox reads and decodes, longer than the fade alone; prints its length.
expect_audio() {
    local file=$1 length
    [ -s "$file" ] || vd_die "$file was not written"
    length=$(soxi -D "$file") || vd_die "sox cannot read $file"
    ge "$length" 10 || vd_die "$file lasts ${length}s, less than its fade"
    sox "$file" -n stat 2>"$VD_DIR/stat.txt" || vd_die "sox cannot decode $file"
    echo "$file: ${length}s, $(grep 'RMS     amplitude' "$VD_DIR/stat.txt")"
}

# Nothing but the files named after it is in folder $1: no temporary, no partial file.
expect_only() {
    local folder=$1
    shift
    local listed expected
    listed=$(cd "$folder" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort)
    expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
    [ "$listed" = "$expected" ] || vd_die "in $folder:
$listed
expected:
$expected"
}

# The progress dialog: waits for it to come up (or the export to have ended first).
PROGRESS=""
wait_progress() {
    local deadline=$((SECONDS + 15))
    while [ "$SECONDS" -lt "$deadline" ]; do
        PROGRESS=$(vd_windows_named Exporting | head -n1)
        [ -n "$PROGRESS" ] && return 0
        if [ -n "${1:-}" ] && [ -e "$1" ]; then
            return 0
        fi
        sleep 0.05
    done
    vd_die "no progress dialog came up"
}

no_progress() { [ -z "$(vd_windows_named Exporting)" ]; }

wait_progress_gone() {
    vd_wait_for "$1" no_progress || {
        vd_screenshot "$VD_DIR/still-exporting.png" || true
        vd_die "the export did not end (a picture of the screen: still-exporting.png)"
    }
}

# --- Cases ---------------------------------------------------------------------------------

# "Export Section..." writes the checked section to the file typed into the save dialog,
# through the progress dialog, while the music plays on at the sink undisturbed.
case_section() {
    play_example
    local clicked
    clicked=$(vd_mark)
    vd_click "Death"
    sleep 1
    local began
    began=$(vd_mark)
    menu_item 1
    wait_dialog "the save dialog" >/dev/null
    local target="$OUT/death.flac"
    vd_type_path "$target"
    wait_progress "$target"
    wait_progress_gone 60
    local ended
    ended=$(vd_mark)
    dismiss_report "the export"
    expect_audio "$target"
    expect_only "$OUT" death.flac
    soxi -a "$target" | grep -qix 'title=Death' ||
        vd_die "the title tag is not the section's name: $(soxi -a "$target")"
    sleep 0.5
    echo "the menu at ${began}s, the export ended at ${ended}s"
    expect_steady 1 "$clicked" "$began" "$(vd_mark)"
    vd_focus "$VD_MAIN"
    vd_key Escape
    local rc
    rc=$(vd_wait_exit 15) || vd_die "Tunvane did not end after Escape"
    [ "$rc" -eq 0 ] || vd_die "exit code $rc"
}

# "Export All Sections..." into a folder chosen in the folder dialog, cancelled half-way:
# the sections written before stay whole, the one being written leaves nothing, no later one
# is begun; the music plays on at the sink throughout.
case_cancel() {
    play_example
    local began
    began=$(vd_mark)
    menu_item 2
    local folder_dialog
    folder_dialog=$(wait_dialog "the folder dialog")
    # It says what it is for, over the window it belongs to.
    local title
    title=$(xdotool getwindowname "$folder_dialog")
    [ "$title" = "Export All Sections to a Folder" ] || vd_die "the folder dialog is titled '$title'"
    vd_geometry "$folder_dialog" || vd_die "no geometry for the folder dialog"
    local cx=$((VD_GX + VD_GW / 2)) cy=$((VD_GY + VD_GH / 2))
    if [ "$cx" -lt "$VD_WIN_X" ] || [ "$cx" -gt $((VD_WIN_X + VD_WIN_W)) ] ||
        [ "$cy" -lt "$VD_WIN_Y" ] || [ "$cy" -gt $((VD_WIN_Y + VD_WIN_H)) ]; then
        vd_screenshot "$VD_DIR/folder-dialog.png" || true
        vd_die "the folder dialog (centre $cx,$cy) is not over the window (a picture: folder-dialog.png)"
    fi
    [ -z "${VD_SHOT_FOLDER:-}" ] || vd_screenshot "$VD_SHOT_FOLDER"
    vd_type_path "$OUT"
    wait_progress
    # Half-way: once the first section is complete, the next one is being written.
    vd_wait_for 60 compgen -G "$OUT/* - 1 Ambient.flac" >/dev/null ||
        vd_die "the first section was never written"
    local x y
    read -r x y < <(vd_geometry "$PROGRESS" && echo "$VD_GX $VD_GY")
    # Cancel, at its place in the progress dialog's template (163, 46, 50 x 14).
    xdotool mousemove --sync "$((x + $(vd_muldiv 188 "$VD_BX" 4)))" \
        "$((y + $(vd_muldiv 53 "$VD_BY" 8)))" click 1
    wait_progress_gone 15
    local ended
    ended=$(vd_mark)
    # A cancel is no failure: the report of what was kept, then only the main window.
    dismiss_report "Cancel"
    local written=() file
    for file in "$OUT"/*; do
        written+=("$(basename "$file")")
    done
    echo "written before Cancel: ${written[*]}"
    if [ "${#written[@]}" -lt 1 ] || [ "${#written[@]}" -ge 6 ]; then
        vd_die "Cancel came too late to be half-way: ${written[*]}"
    fi
    local n
    for n in $(seq 1 "${#written[@]}"); do
        compgen -G "$OUT/* - $n *.flac" >/dev/null || vd_die "section $n is missing: ${written[*]}"
    done
    for file in "$OUT"/*; do
        expect_audio "$file"
    done
    expect_only "$OUT" "${written[@]}"
    # Nothing more comes later either.
    sleep 1
    expect_only "$OUT" "${written[@]}"
    echo "the menu at ${began}s, Cancel done at ${ended}s"
    expect_steady 0 "$OPENED" "$began" "$(vd_mark)"
    vd_focus "$VD_MAIN"
    vd_key Escape
    local rc
    rc=$(vd_wait_exit 15) || vd_die "Tunvane did not end after Escape"
    [ "$rc" -eq 0 ] || vd_die "exit code $rc"
}

# After an export the program says what it wrote (a message box of its own, titled as the
# window): it is up, it takes Enter, and only the main window is left.
two_windows() { [ "$(vd_windows_named Tunvane | wc -l)" -eq 2 ]; }
dismiss_report() {
    vd_wait_for 10 two_windows || vd_die "no report came after $1"
    vd_wait_other_focus 10 "$VD_MAIN" >/dev/null || vd_die "the report after $1 has no focus"
    vd_key Return
    sleep 0.5
    [ "$(vd_windows_named Tunvane | wc -l)" -eq 1 ] || vd_die "more than the report came after $1"
}

heard_twice() { [ "$(grep -cF "$2" "$1")" -ge 2 ]; }

# The context menu as a screen reader follows it, from outside the process: the keyboard
# goes into a popup menu and from item to item, each read with its name and whether it is
# on: off before a music is open, on once one plays. The mouse brings it the first time, the
# keyboard's menu key the second.
case_menu_accessible() {
    vd_start_x
    vd_start_dbus
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
    vd_start_sound
    vd_start_tunvane "$exe"
    VD_MAIN=$(vd_wait_window Tunvane 30) || vd_die "no window named Tunvane came up"
    vd_measure "$VD_MAIN"
    vd_focus "$VD_MAIN"
    # Qt's bridge is on the bus once the tree can be read.
    timeout 60 "$python" "$src/tests/e2e/atspi_dump.py" --wait-for "Reset Notes" --timeout 30 \
        >/dev/null || vd_die "Tunvane is not on the accessibility bus"
    local state heard
    for state in disabled enabled; do
        if [ "$state" = enabled ]; then
            vd_open_file "$example"
            vd_focus "$VD_MAIN"
            sleep 0.5
        fi
        heard="$VD_DIR/focus-$state.txt"
        vd_spawn "$python" "$src/tests/e2e/atspi_dump.py" --focus 20 >"$heard"
        vd_wait_for 15 grep -q ready "$heard" || vd_die "the focus listener did not start"
        local before
        before=$(visible_windows)
        if [ "$state" = enabled ]; then
            vd_key Menu
        else
            xdotool mousemove --sync $((VD_WIN_X + VD_WIN_W / 2)) \
                $((VD_WIN_Y + VD_WIN_H * 3 / 4)) click 3
        fi
        vd_wait_for 10 windows_changed "$before" || vd_die "no menu came up"
        vd_wait_for 15 grep -qF "popup menu		enabled	in application" "$heard" ||
            vd_die "a screen reader heard no menu; it heard:
$(cat "$heard")"
        local item
        for item in "Export Section..." "Export All Sections..."; do
            vd_wait_for 5 grep -qF "menu item	$item	$state	in popup menu" "$heard" ||
                vd_die "a screen reader did not hear \"$item\" ($state) in the menu; it heard:
$(cat "$heard")"
        done
        # The keyboard moves through the items that are on: the first is heard again, focused.
        if [ "$state" = enabled ]; then
            vd_key Down
            vd_wait_for 5 heard_twice "$heard" "menu item	Export Section...	enabled	in popup menu" ||
                vd_die "the keyboard's Down did not reach \"Export Section...\"; heard:
$(cat "$heard")"
        fi
        vd_key Escape
        sleep 0.5
    done
    echo "the menu's items as a screen reader hears them, off and on"
    vd_focus "$VD_MAIN"
    vd_key Escape
    local rc
    rc=$(vd_wait_exit 15) || vd_die "Tunvane did not end after Escape"
    [ "$rc" -eq 0 ] || vd_die "exit code $rc"
}

case_"$case_name"
