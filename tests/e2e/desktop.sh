#!/usr/bin/env bash
# End-to-end cases of the desktop's side: a file on the command line, another start, a drop
# from another program's window, the desktop's media controls (MPRIS) on a session bus of
# the case's own. The built Tunvane on Xvfb with a PulseAudio server (null sink), heard
# through the sink's monitor, read through the accessibility bus.
#
#   desktop.sh CASE TUNVANE AUDIO_PROBE XDND_SOURCE SOURCE_DIR
set -euo pipefail

case_name=${1:?case}
exe=${2:?Tunvane executable}
probe=${3:?audio_probe}
xdnd_source=${4:?xdnd_source}
src=${5:?source dir}
here="$src/tests/e2e"
example="$src/examples/tunvane-example.umx"
example_name="Tunvane Example"
python=${TUNVANE_PYTHON:-/usr/bin/python3}
service=org.mpris.MediaPlayer2.tunvane
object=/org/mpris/MediaPlayer2
player=org.mpris.MediaPlayer2.Player

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"

vd_init
trap vd_on_exit EXIT

# A display, a session bus of the case's own (also the accessibility bus's way in) and a
# sound server recorded from its sink.
desktop() {
    vd_start_x
    vd_start_dbus
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
    vd_start_pulse
    vd_start_recording "$VD_DIR/recording.raw"
}

# Starts Tunvane with the arguments given and waits for its window; VD_MAPPED is the
# recording's mark when it showed.
start_with() {
    vd_start_tunvane_with "$exe" "$@"
    VD_MAIN=$(vd_wait_window Tunvane 30) || vd_die "no window named Tunvane came up"
    VD_MAPPED=$(vd_mark)
    vd_measure "$VD_MAIN"
}

expect_tree() {
    timeout 60 "$python" "$here/atspi_dump.py" --expect "$1" --timeout 30 >"$VD_DIR/tree.txt" ||
        vd_die "the accessible tree does not hold $(basename "$1"); it has:
$(cat "$VD_DIR/tree.txt")"
}

# The name and path labels show these texts (the path as a screen reader hears it: without
# the mnemonic marks).
expect_labels() {
    local expect="$VD_DIR/labels.tsv"
    printf 'label\t%s\tenabled\nlabel\t%s\tenabled\nradio button\tAmbient\tenabled,checked\n' \
        "$1" "${2//&/}" >"$expect"
    expect_tree "$expect"
}

rms() { "$probe" level "$VD_RECORDING" "$1" "$2" | awk '{ print $2 }'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
plus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a + b }'; }

expect_sound() {
    local level
    level=$(rms "$1" "$2")
    ge "$level" -45 || vd_die "$3: expected sound, heard $level dB"
}

expect_silence() {
    local level
    level=$(rms "$1" "$2")
    ge -60 "$level" || vd_die "$3: expected silence, heard $level dB"
}

# Waits until the recording holds $1 seconds more than now.
record_for() {
    local until
    until=$(plus "$(vd_mark)" "$1")
    vd_wait_for 10 ge_mark "$until" || vd_die "the recording stopped growing"
}
ge_mark() { ge "$(vd_mark)" "$1"; }

# The music plays: the stretch from the window's mapping on sounds within its first second,
# and the second after the labels showed it sounds all through.
expect_playing_since_mapping() {
    record_for 1.2
    expect_sound "$VD_MAPPED" 1.0 "the first second after the window mapped"
    local now
    now=$(vd_mark)
    record_for 1.0
    expect_sound "$now" 1.0 "the music"
}

expect_exit() {
    local rc
    rc=$(vd_wait_exit 15) || vd_die "Tunvane did not end after $2"
    [ "$rc" -eq "$1" ] || vd_die "exit code $rc after $2, expected $1"
}

quit_with_escape() {
    vd_focus "$VD_MAIN"
    vd_key Escape
    expect_exit 0 Escape
}

uri_of() {
    "$python" -c 'import sys, urllib.parse; print("file://" + urllib.parse.quote(sys.argv[1].encode("utf-8", "surrogateescape")))' "$1"
}

# --- MPRIS through dbus-send ---------------------------------------------------------------

send() {
    timeout 10 dbus-send --session --print-reply --reply-timeout=5000 --dest="$service" \
        "$object" "$@"
}

# Property $1 of interface $2 (the player's by default) as dbus-send prints its value:
# 'string "Playing"', 'boolean true', or the lines of an array.
prop() {
    send org.freedesktop.DBus.Properties.Get string:"${2:-$player}" string:"$1" |
        sed -n '2,$p' | sed -E '1s/^ *variant +//'
}

call() {
    send "$player.$1" >/dev/null || vd_die "the call $1 failed"
}

# Waits for property $1 (of interface $3, the player's by default) to read $2.
expect_prop() {
    local deadline=$((SECONDS + 10)) value=""
    while [ "$SECONDS" -lt "$deadline" ]; do
        value=$(prop "$1" "${3:-$player}" 2>/dev/null || true)
        [ "$value" = "$2" ] && return 0
        sleep 0.1
    done
    vd_die "$1 is '$value', expected '$2'"
}

# The PropertiesChanged signals so far that name PlaybackStatus, one a line, as the
# monitor logged them.
status_signals() {
    grep -c '"PlaybackStatus"' "$VD_DIR/signals.log" || true
}

# --- Cases ---------------------------------------------------------------------------------

# Tunvane FILE plays FILE: sound within a second of the window mapping; the labels show
# the music's name and the file's absolute path. A relative path is made absolute.
case_open_at_start() {
    desktop
    cp "$example" "$VD_DIR/start.umx"
    cd "$VD_DIR"
    start_with start.umx
    cd - >/dev/null
    expect_labels "$example_name" "$VD_DIR/start.umx"
    expect_playing_since_mapping
    quit_with_escape
}

# What file managers pass: a file:// URI, its escapes decoded to the path's bytes.
case_open_uri() {
    desktop
    mkdir -p "$VD_DIR/My Music & more"
    local file="$VD_DIR/My Music & more/ex ample.umx"
    cp "$example" "$file"
    start_with "$(uri_of "$file")"
    expect_labels "$example_name" "$file"
    expect_playing_since_mapping
    quit_with_escape
}

# A name that is not UTF-8 (Latin-1) opens from the command line; the label shows the odd
# byte as a replacement character.
case_latin1_name() {
    desktop
    local file
    file="$VD_DIR/caf$(printf '\351').umx"
    cp "$example" "$file"
    start_with "$file"
    expect_labels "$example_name" "$VD_DIR/caf"$'\xef\xbf\xbd'".umx"
    expect_playing_since_mapping
    quit_with_escape
}

# A file that is not there: the program's own message for a failed load, then exit code 1.
case_missing_file() {
    desktop
    start_with "$VD_DIR/not-here.umx"
    local expect="$VD_DIR/message.tsv"
    printf 'label\t%s\tenabled\n' 'Failed to open UMX file.\nError code is: 2' >"$expect"
    expect_tree "$expect"
    vd_wait_other_focus 15 "$VD_MAIN" >/dev/null || vd_die "the message box has no focus"
    vd_key Return
    expect_exit 1 "the message"
}

# --help and --version need no display and end with 0; an unknown option is told on stderr
# with the usage, and ends with 2. None of them opens a window or a sound server.
case_help_version() {
    local out="$VD_DIR/out" err="$VD_DIR/err" rc
    unset DISPLAY WAYLAND_DISPLAY
    rc=0
    timeout 10 "$exe" --help >"$out" 2>"$err" || rc=$?
    [ "$rc" -eq 0 ] || vd_die "--help: exit code $rc"
    grep -q '^Usage: Tunvane \[FILE\]' "$out" || vd_die "--help printed: $(cat "$out")"
    [ ! -s "$err" ] || vd_die "--help wrote to stderr: $(cat "$err")"
    rc=0
    timeout 10 "$exe" --version >"$out" 2>"$err" || rc=$?
    [ "$rc" -eq 0 ] || vd_die "--version: exit code $rc"
    grep -qx 'Tunvane [0-9.]*' "$out" || vd_die "--version printed: $(cat "$out")"
    rc=0
    timeout 10 "$exe" --no-such-option >"$out" 2>"$err" || rc=$?
    [ "$rc" -eq 2 ] || vd_die "an unknown option: exit code $rc"
    grep -q "unknown option '--no-such-option'" "$err" || vd_die "stderr: $(cat "$err")"
    grep -q '^Usage:' "$err" || vd_die "no usage on stderr: $(cat "$err")"
    [ ! -s "$out" ] || vd_die "an unknown option wrote to stdout"
}

# True when window $1 is stacked above window $2 (xwininfo lists the top first).
stacked_above() {
    local order a b
    order=$(xwininfo -root -children | awk '$1 ~ /^0x/ { print $1 }')
    a=$(grep -nx "$(printf '0x%x' "$1")" <<<"$order" | cut -d: -f1)
    b=$(grep -nx "$(printf '0x%x' "$2")" <<<"$order" | cut -d: -f1)
    [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ]
}

# A second start with another file hands it to the running window, which comes to the
# front, and ends with 0: one window remains, playing the second file. A start without a
# file only brings the window to the front.
case_second_start() {
    desktop
    cp "$example" "$VD_DIR/first.umx"
    cp "$example" "$VD_DIR/second.umx"
    start_with "$VD_DIR/first.umx"
    expect_labels "$example_name" "$VD_DIR/first.umx"
    # Another program's window is in front.
    vd_spawn "$xdnd_source"
    local other
    other=$(vd_wait_window "xdnd source" 15) || vd_die "the other window did not come up"
    vd_wait_for 5 stacked_above "$other" "$VD_MAIN" || vd_die "the other window is not in front"
    local rc=0
    timeout 30 "$exe" "$VD_DIR/second.umx" >"$VD_DIR/second.log" 2>&1 || rc=$?
    [ "$rc" -eq 0 ] || vd_die "the second start ended with $rc: $(cat "$VD_DIR/second.log")"
    expect_labels "$example_name" "$VD_DIR/second.umx"
    vd_wait_for 10 stacked_above "$VD_MAIN" "$other" ||
        vd_die "the running window did not come to the front"
    local now
    now=$(vd_mark)
    record_for 1.0
    expect_sound "$now" 1.0 "the second file"
    xdotool windowraise "$other"
    vd_wait_for 5 stacked_above "$other" "$VD_MAIN" || vd_die "the other window is not in front"
    rc=0
    timeout 30 "$exe" >"$VD_DIR/third.log" 2>&1 || rc=$?
    [ "$rc" -eq 0 ] || vd_die "a start without a file ended with $rc"
    vd_wait_for 10 stacked_above "$VD_MAIN" "$other" ||
        vd_die "a start without a file did not raise the window"
    [ "$(vd_windows_named Tunvane | wc -l)" -eq 1 ] || vd_die "more than one window"
    vd_running || vd_die "the first start ended"
    expect_labels "$example_name" "$VD_DIR/second.umx"
    quit_with_escape
}

# Without a session bus every start is a window of its own, and none waits for another.
case_no_session_bus() {
    vd_start_x
    vd_start_pulse
    cp "$example" "$VD_DIR/one.umx"
    cp "$example" "$VD_DIR/two.umx"
    start_with "$VD_DIR/one.umx"
    local first=$VD_MAIN
    vd_spawn "$exe" "$VD_DIR/two.umx"
    local deadline=$((SECONDS + 30))
    until [ "$(vd_windows_named Tunvane | wc -l)" -eq 2 ]; do
        [ "$SECONDS" -lt "$deadline" ] || vd_die "the second start put up no window of its own"
        sleep 0.2
    done
    VD_MAIN=$first
    quit_with_escape
}

# Two starts at once, each with a file: one claims the session's name and runs, the other
# hands its file over (even while the first is still coming up) and ends with 0.
case_simultaneous_starts() {
    desktop
    cp "$example" "$VD_DIR/a.umx"
    cp "$example" "$VD_DIR/b.umx"
    vd_load_template "$(dirname "$exe")/tunvane_dialog_rects"
    local k
    for k in a b; do
        # shellcheck disable=SC2016 # expanded by the inner shell
        vd_spawn bash -c '"$1" "$2"; echo $? >"$3"' start "$exe" "$VD_DIR/$k.umx" "$VD_DIR/$k.rc" \
            >"$VD_DIR/start-$k.log" 2>&1
    done
    vd_wait_for 30 test -s "$VD_DIR/a.rc" -o -s "$VD_DIR/b.rc" || vd_die "neither start ended"
    local ended running
    if [ -s "$VD_DIR/a.rc" ]; then ended=a running=b; else ended=b running=a; fi
    [ "$(cat "$VD_DIR/$ended.rc")" -eq 0 ] || vd_die "the start that ended had $(cat "$VD_DIR/$ended.rc")"
    VD_MAIN=$(vd_wait_window Tunvane 30) || vd_die "no window came up"
    sleep 1
    [ "$(vd_windows_named Tunvane | wc -l)" -eq 1 ] || vd_die "more than one window"
    [ ! -s "$VD_DIR/$running.rc" ] || vd_die "both starts ended"
    # The window plays the file handed over: the later of the two.
    expect_labels "$example_name" "$VD_DIR/$ended.umx"
    vd_focus "$VD_MAIN"
    vd_key Escape
    vd_wait_for 15 test -s "$VD_DIR/$running.rc" || vd_die "Escape did not end it"
    [ "$(cat "$VD_DIR/$running.rc")" -eq 0 ] || vd_die "exit code $(cat "$VD_DIR/$running.rc")"
}

# A running window that does not answer (stopped) holds the name: a second start waits a
# bounded time, then goes on as a window of its own and plays its file.
case_hung_owner() {
    desktop
    cp "$example" "$VD_DIR/second.umx"
    start_with
    local hung=$VD_TUNVANE_PID
    kill -STOP -- "-$hung"
    vd_spawn "$exe" "$VD_DIR/second.umx"
    local second=$VD_LAST_PID
    local deadline=$((SECONDS + 30))
    until [ "$(vd_windows_named Tunvane | wc -l)" -eq 2 ]; do
        [ "$SECONDS" -lt "$deadline" ] || vd_die "the second start put up no window of its own"
        sleep 0.2
    done
    expect_labels "$example_name" "$VD_DIR/second.umx"
    local now
    now=$(vd_mark)
    record_for 1.0
    expect_sound "$now" 1.0 "the second start's own window"
    kill -CONT -- "-$hung"
    kill -TERM -- "-$second" 2>/dev/null || true
}

# Drags file $1 (and $2... after it) from another program's window onto Tunvane's with real
# pointer events.
drag_onto_window() {
    vd_spawn "$xdnd_source" "$@"
    local source_pid=$VD_LAST_PID source_wid
    source_wid=$(vd_wait_window "xdnd source" 15) || vd_die "the drag source did not come up"
    vd_geometry "$source_wid"
    local sx=$((VD_GX + VD_GW / 2)) sy=$((VD_GY + VD_GH / 2))
    # The middle of the window's lower half: the device label, no button.
    local tx=$((VD_WIN_X + VD_WIN_W / 2)) ty=$((VD_WIN_Y + VD_WIN_H * 7 / 8))
    xdotool mousemove --sync "$sx" "$sy"
    sleep 0.2
    xdotool mousedown 1
    local step
    for step in $(seq 1 10); do
        xdotool mousemove --sync $((sx + (tx - sx) * step / 10)) $((sy + (ty - sy) * step / 10))
        sleep 0.05
    done
    sleep 0.3
    xdotool mousemove --sync "$((tx + 1))" "$ty"
    sleep 0.3
    xdotool mouseup 1
    vd_wait_for 15 vd_gone "$source_pid" || vd_die "the drag did not end"
}

# A real XDND drag from another window opens and plays the first file dropped; a name that
# is not UTF-8 keeps its bytes on the way.
case_drop() {
    desktop
    start_with
    cp "$example" "$VD_DIR/dropped.umx"
    local odd
    odd="$VD_DIR/caf$(printf '\351').umx"
    cp "$example" "$odd"
    drag_onto_window "$VD_DIR/dropped.umx" "$odd"
    expect_labels "$example_name" "$VD_DIR/dropped.umx"
    local now
    now=$(vd_mark)
    record_for 1.0
    expect_sound "$now" 1.0 "the dropped file"
    drag_onto_window "$odd"
    expect_labels "$example_name" "$VD_DIR/caf"$'\xef\xbf\xbd'".umx"
    now=$(vd_mark)
    record_for 1.0
    expect_sound "$now" 1.0 "the file with a Latin-1 name"
    quit_with_escape
}

# The desktop's media controls: what MPRIS shows follows the buttons, and its calls do what
# the buttons do, only when they may.
case_mpris() {
    desktop
    start_with "$example"
    expect_labels "$example_name" "$example"
    expect_prop Identity 'string "Tunvane"' org.mpris.MediaPlayer2
    expect_prop DesktopEntry 'string "io.github.tunvane.Tunvane"' org.mpris.MediaPlayer2
    expect_prop CanSeek 'boolean false'
    expect_prop PlaybackStatus 'string "Playing"'
    local metadata title
    metadata=$(prop Metadata)
    title=$(awk '/string "xesam:title"/ { getline; sub(/^ *variant +string "/, ""); sub(/"$/, ""); print }' \
        <<<"$metadata")
    [ "$title" = "$example_name" ] ||
        vd_die "title '$title', the name label shows '$example_name': $metadata"
    grep -q "string \"$(uri_of "$example")\"" <<<"$metadata" ||
        vd_die "no xesam:url of the file: $metadata"

    vd_spawn dbus-monitor --session \
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='$object'" \
        >"$VD_DIR/signals.log" 2>"$VD_DIR/monitor.log"
    vd_wait_for 10 test -s "$VD_DIR/signals.log" || vd_die "the monitor did not start"
    sleep 0.5

    local now seen
    call PlayPause
    expect_prop PlaybackStatus 'string "Paused"'
    expect_prop CanPlay 'boolean true'
    expect_prop CanPause 'boolean false'
    now=$(vd_mark)
    record_for 1.0
    expect_silence "$(plus "$now" 0.5)" 0.5 "after PlayPause"
    # Paused: the buttons allow neither Pause nor Stop nor a section.
    seen=$(status_signals)
    call Pause
    call Stop
    call Next
    sleep 1
    expect_prop PlaybackStatus 'string "Paused"'
    [ "$(status_signals)" -eq "$seen" ] || vd_die "a forbidden call changed the status"

    call Play
    expect_prop PlaybackStatus 'string "Playing"'
    now=$(vd_mark)
    record_for 1.0
    expect_sound "$(plus "$now" 0.5)" 0.5 "after Play"
    # Playing: Play is not allowed.
    seen=$(status_signals)
    call Play
    sleep 1
    expect_prop PlaybackStatus 'string "Playing"'
    [ "$(status_signals)" -eq "$seen" ] || vd_die "Play while playing changed the status"

    # Next: the section after Ambient, order 1 in the readout.
    expect_prop CanGoPrevious 'boolean false'
    call Next
    expect_prop CanGoPrevious 'boolean true'
    local deadline=$((SECONDS + 15)) found=0
    while [ "$SECONDS" -lt "$deadline" ]; do
        if timeout 20 "$python" "$here/atspi_dump.py" --timeout 10 2>/dev/null |
            grep -q $'^label\tPosition: [0-9]*, Row: [0-9]*, Order: 1\t'; then
            found=1
            break
        fi
        sleep 0.2
    done
    [ "$found" -eq 1 ] || vd_die "the readout did not move on to order 1"
    timeout 20 "$python" "$here/atspi_dump.py" --timeout 10 | grep -q $'^radio button\tDeath\tenabled,checked' ||
        vd_die "Death is not checked after Next"

    call Stop
    expect_prop PlaybackStatus 'string "Stopped"'
    now=$(vd_mark)
    record_for 1.0
    expect_silence "$(plus "$now" 0.5)" 0.5 "after Stop"

    # One PropertiesChanged with the status for each change: Paused, Playing, Stopped.
    sleep 0.5
    [ "$(status_signals)" -eq 3 ] ||
        vd_die "$(status_signals) status signals, expected 3: $(cat "$VD_DIR/signals.log")"
    grep -q '"Paused"' "$VD_DIR/signals.log" || vd_die "no signal of Paused"
    grep -q '"Stopped"' "$VD_DIR/signals.log" || vd_die "no signal of Stopped"

    # OpenUri opens a file as the command line does, a Latin-1 name among them; a URI of
    # another host is not a local file and changes nothing.
    local odd
    odd="$VD_DIR/caf$(printf '\351').umx"
    cp "$example" "$odd"
    send "$player.OpenUri" string:"file://remote.example/$(basename "$example")" >/dev/null ||
        vd_die "OpenUri of a remote file failed"
    send "$player.OpenUri" string:"file://$VD_DIR/caf%E9.umx" >/dev/null || vd_die "OpenUri failed"
    expect_labels "$example_name" "$VD_DIR/caf"$'\xef\xbf\xbd'".umx"
    expect_prop PlaybackStatus 'string "Playing"'
    grep -q "caf%E9.umx" <<<"$(prop Metadata)" || vd_die "xesam:url lost the file's byte"

    # Quit ends the program as Escape does.
    send org.mpris.MediaPlayer2.Quit >/dev/null || vd_die "Quit failed"
    expect_exit 0 Quit
}

"case_${case_name}"
