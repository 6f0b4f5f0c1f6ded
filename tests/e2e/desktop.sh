#!/usr/bin/env bash
# End-to-end cases of the desktop's side: a file on the command line, another start, a drop
# from another program's window, the desktop's media controls (MPRIS, driven by playerctl)
# on a session bus of the case's own. The built Tunvane on Xvfb with the sound server that
# VD_SOUND names (PulseAudio by default; null sink), heard through the sink's monitor, read
# through the accessibility bus.
#
#   desktop.sh CASE TUNVANE AUDIO_PROBE XDND_SOURCE EXPORT_FIXTURE WM_PING SOURCE_DIR RECORDING_FIXTURE
set -euo pipefail

case_name=${1:?case}
exe=${2:?Tunvane executable}
probe=${3:?audio_probe}
xdnd_source=${4:?xdnd_source}
fixture=${5:?export_fixture}
wm_ping=${6:?wm_ping}
src=${7:?source dir}
recording_fixture=${8:?recording_fixture}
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
    vd_start_sound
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

# --- MPRIS through playerctl, the desktop's own client --------------------------------------

pc() { timeout 10 playerctl --player=tunvane "$@"; }

# Waits for `playerctl status` to print $1.
expect_status() {
    local deadline=$((SECONDS + 10)) value=""
    while [ "$SECONDS" -lt "$deadline" ]; do
        value=$(pc status 2>/dev/null || true)
        [ "$value" = "$1" ] && return 0
        sleep 0.1
    done
    vd_die "playerctl status is '$value', expected '$1'"
}

metadata_is() { [ "$(pc metadata --format "$1" 2>/dev/null)" = "$2" ]; }

near() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { x = a - b; if (x < 0) x = -x; exit !(x <= d) }'; }

# Waits for `playerctl volume` to read $1 (within 0.01).
expect_volume() {
    local deadline=$((SECONDS + 10)) value=""
    while [ "$SECONDS" -lt "$deadline" ]; do
        value=$(pc volume 2>/dev/null || true)
        [ -n "$value" ] && near "$value" "$1" 0.01 && return 0
        sleep 0.1
    done
    vd_die "playerctl volume is '$value', expected $1"
}

# Waits for the readout to show order $1. A screen reader's walk of the window can take
# seconds each on a loaded machine, so the wait allows several.
expect_order() {
    local deadline=$((SECONDS + 40))
    while [ "$SECONDS" -lt "$deadline" ]; do
        timeout 20 "$python" "$here/atspi_dump.py" --timeout 10 2>/dev/null |
            grep -q $'^label\tPosition: [0-9]*, Row: [0-9]*, Order: '"$1"$'\t' && return 0
        sleep 0.2
    done
    vd_die "the readout did not show order $1"
}

# The sink hears sound (or silence) over the second after the stretch that a change takes.
expect_heard() {
    local now
    now=$(vd_mark)
    record_for 1.0
    case $1 in
    sound) expect_sound "$(plus "$now" 0.4)" 0.6 "$2" ;;
    silence) expect_silence "$(plus "$now" 0.4)" 0.6 "$2" ;;
    esac
}

# Where Ambient (order 0) starts again in the recording after $1, and its level over the
# 1.5 s after its first notes.
ambient_level_from() {
    local at
    record_for 2.5
    at=$("$probe" jump "$example" "$VD_RECORDING" 0 "$1" 1.0 | awk '{ print $4 }')
    [ -n "$at" ] || vd_die "Ambient did not start again after $1"
    rms "$(plus "$at" 0.2)" 1.5
}

focus_is() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]; }

# The sink input of the program whose streams are named $1 (Tunvane, Audacious).
sink_input() {
    pactl list sink-inputs | awk -v app="$1" '
        /^Sink Input #/ { id = substr($3, 2) }
        $1 == "application.name" && $3 == "\"" app "\"" { print id; exit }'
}

# The volume of the stream named $1 as the sound settings show it: the first channel's percent.
stream_percent() {
    pactl list sink-inputs | awk -v app="$1" '
        /^Sink Input #/ { volume = "" }
        $1 == "Volume:" { for (i = 1; i < NF; ++i) if ($i ~ /%$/) { volume = $i + 0; break } }
        $1 == "application.name" && $3 == "\"" app "\"" { print volume; exit }'
}

# Waits for the stream named $2 to read $1 percent in pactl.
expect_stream_percent() {
    vd_wait_for 10 stream_percent_is "$1" "$2" ||
        vd_die "$2's stream is not at $1 %: $(pactl list sink-inputs | grep -E 'Volume:|application.name')"
}
stream_percent_is() { [ "$(stream_percent "$2")" = "$1" ]; }

# A steady tone played by audacious, a player of the desktop's own, headless on the case's
# bus and sound server, its MPRIS plugin on: its volume fall is the one ours must match.
# Sets AUDACIOUS_FALL to the fall in dB at `playerctl volume 0.5`; leaves audacious ended.
audacious_fall() {
    command -v audacious >/dev/null || vd_die "no audacious (tools/install-deps.sh test)"
    local tone="$VD_DIR/tone.wav" conf="$VD_DIR/audacious/config/audacious"
    sox -n -r "$VD_RATE" -c 2 -b 16 "$tone" synth 30 sine 440 vol 0.25 ||
        vd_die "sox did not write the tone"
    mkdir -p "$conf"
    printf '[mpris2]\n_enabled=TRUE\n' >"$conf/config"
    vd_spawn env XDG_CONFIG_HOME="$VD_DIR/audacious/config" \
        XDG_CACHE_HOME="$VD_DIR/audacious/cache" XDG_DATA_HOME="$VD_DIR/audacious/data" \
        audacious --headless "$tone" >"$VD_DIR/audacious.log" 2>&1
    local aud=$VD_LAST_PID
    vd_wait_for 15 audacious_playing || vd_die "audacious does not play on the bus: $(cat "$VD_DIR/audacious.log")"
    expect_stream_percent 100 Audacious
    record_for 1.5
    local mark before after
    before=$(rms "$(plus "$(vd_mark)" -1.0)" 1.0)
    ap volume 0.5 || vd_die "playerctl -p audacious volume 0.5 failed"
    expect_stream_percent 50 Audacious
    mark=$(vd_mark)
    record_for 1.5
    after=$(rms "$(plus "$mark" 0.4)" 1.0)
    echo "audacious at volume 1: $before dB, at 0.5: $after dB"
    timeout 10 dbus-send --session --print-reply --dest=org.mpris.MediaPlayer2.audacious \
        "$object" org.mpris.MediaPlayer2.Quit >/dev/null || vd_die "audacious refused Quit"
    vd_wait_for 15 vd_gone "$aud" || vd_die "audacious did not end"
    AUDACIOUS_FALL=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.3f\n", a - b }')
}
ap() { timeout 10 playerctl --player=audacious "$@"; }
audacious_playing() { [ "$(ap status 2>/dev/null)" = Playing ]; }

# The Seeked signals dbus-monitor has seen, and their positions in seconds, one a line.
seeked_count() { grep -c 'member=Seeked' "$VD_DIR/seeked.log" || true; }
seeked_more_than() { [ "$(seeked_count)" -gt "$1" ]; }
# The last Seeked as "POSITION WHEN": the seconds it carried, the clock when it was sent.
last_seeked() {
    awk '/member=Seeked/ { split($2, t, "="); when = t[2] }
         /^ *int64 / { p = $2 } END { printf "%.3f %s\n", p / 1e6, when }' "$VD_DIR/seeked.log"
}

# Waits for a Seeked beyond the $1 seen before ($2 says after what); then the position it
# carried, counted on by the clock since it was sent, must be the one MPRIS reads.
expect_seeked() {
    vd_wait_for 10 seeked_more_than "$1" || vd_die "no Seeked after $2"
    local said now
    said=$(last_seeked)
    now=$(timed_position)
    awk -v said="$said" -v now="$now" 'BEGIN {
        split(said, s, " "); split(now, n, " ")
        x = n[2] - (s[1] + (n[1] + n[3]) / 2 - s[2]); if (x < 0) x = -x
        exit !(x <= 0.3)
    }' || vd_die "Seeked after $2 said $said (seconds, sent at), the position is $now"
}

# "BEFORE POSITION AFTER": the position and the clock (seconds) just before and after it.
timed_position() {
    local before p after
    before=$(date +%s.%N)
    p=$(pc position)
    after=$(date +%s.%N)
    echo "$before $p $after"
}

# The position moved with the clock between two timed_position readings ($1, $2): by no less
# than the time between the first's end and the second's start, no more than between the
# first's start and the second's end (within 0.2 s of the output's timing); a music that came
# round its length ($3) in between counts on from its start.
expect_moved_with_clock() {
    awk -v one="$1" -v two="$2" -v len="$3" 'BEGIN {
        split(one, a, " "); split(two, b, " ")
        moved = b[2] - a[2]; if (moved < 0) moved += len
        low = b[1] - a[3] - 0.2; high = b[3] - a[1] + 0.2
        if (moved < low || moved > high) {
            printf "moved %.3f s while the clock moved %.3f to %.3f s\n", moved, low + 0.2, high - 0.2
            exit 1
        }
    }' || vd_die "the position did not follow the clock: $1 then $2"
}

# What MPRIS shows and does, with playerctl: each step of the table is a playerctl command,
# the status it leaves, what the sink hears afterwards, where it moves the readout's order
# and whether it sends Seeked (a jump does; nothing else may). Play and pause act whenever a
# music is loaded (whatever the window's buttons), and do nothing when the music already is
# so; stop stops playing and paused music.
mpris_steps=(
    "pause      Paused  silence - -"
    "pause      Paused  silence - -"
    "play       Playing sound   - -"
    "play       Playing sound   - -"
    "play-pause Paused  silence - -"
    "play-pause Playing sound   - -"
    "next       Playing sound   1 seeked"
    "previous   Playing sound   0 seeked"
    "stop       Stopped silence - -"
    "play       Playing sound   - -"
    "pause      Paused  silence - -"
    "stop       Stopped silence - -"
    "play-pause Playing sound   - -"
)
# The status as `playerctl -F status` must print it over the table: each change once.
mpris_status_log="Playing Paused Playing Paused Playing Stopped Playing Paused Stopped Playing"

case_mpris() {
    desktop
    vd_load_template "$(dirname "$exe")/tunvane_dialog_rects"
    start_with "$example"
    expect_labels "$example_name" "$example"
    expect_prop Identity 'string "Tunvane"' org.mpris.MediaPlayer2
    expect_prop DesktopEntry 'string "io.github.tunvane.Tunvane"' org.mpris.MediaPlayer2
    expect_prop CanSeek 'boolean false'
    expect_status Playing
    expect_prop CanPlay 'boolean true'
    expect_prop CanPause 'boolean true'

    vd_spawn playerctl --player=tunvane -F status >"$VD_DIR/status.log" 2>&1
    vd_spawn playerctl --player=tunvane -F metadata --format '{{xesam:url}}' \
        >"$VD_DIR/metadata.log" 2>&1
    vd_spawn playerctl --player=tunvane -F volume >"$VD_DIR/volume.log" 2>&1
    vd_spawn dbus-monitor --session \
        "type='signal',interface='org.mpris.MediaPlayer2.Player',member='Seeked'" \
        >"$VD_DIR/seeked.log" 2>&1
    vd_wait_for 10 test -s "$VD_DIR/seeked.log" || vd_die "dbus-monitor printed nothing"
    vd_wait_for 10 test -s "$VD_DIR/status.log" || vd_die "playerctl -F status printed nothing"
    vd_wait_for 10 test -s "$VD_DIR/metadata.log" || vd_die "playerctl -F metadata printed nothing"

    # Metadata: the name label's title, the file, the length to the loop point.
    local title url length duration
    title=$(pc metadata --format '{{xesam:title}}')
    [ "$title" = "$example_name" ] || vd_die "title '$title', the name label shows '$example_name'"
    url=$(pc metadata --format '{{xesam:url}}')
    [ "$url" = "$(uri_of "$example")" ] || vd_die "xesam:url '$url'"
    length=$(pc metadata --format '{{mpris:length}}')
    duration=$("$probe" duration "$example" | awk '{ print $2 }')
    near "$(awk -v l="$length" 'BEGIN { print l / 1e6 }')" "$duration" 1.0 ||
        vd_die "mpris:length $length us, libopenmpt's duration $duration s"

    local step command status heard order seeked count
    for step in "${mpris_steps[@]}"; do
        read -r command status heard order seeked <<<"$step"
        count=$(seeked_count)
        pc "$command" || vd_die "playerctl $command failed"
        expect_status "$status"
        expect_heard "$heard" "after $command, $status"
        [ "$order" = - ] || expect_order "$order"
        if [ "$seeked" = seeked ]; then
            expect_seeked "$count" "$command"
        else
            [ "$(seeked_count)" -eq "$count" ] || vd_die "Seeked after $command: no jump"
        fi
    done
    # A section clicked in the window is a jump too.
    count=$(seeked_count)
    vd_click Combat
    expect_order 3
    expect_seeked "$count" "a click on Combat"
    sleep 0.5
    [ "$(uniq "$VD_DIR/status.log" | tr '\n' ' ' | sed 's/ $//')" = "$mpris_status_log" ] ||
        vd_die "playerctl -F status printed: $(cat "$VD_DIR/status.log")"

    # Position: the time heard, moving with the clock while playing and still while paused.
    local p1 p2
    p1=$(timed_position)
    sleep 1
    p2=$(timed_position)
    expect_moved_with_clock "$p1" "$p2" "$duration"
    pc pause
    expect_status Paused
    sleep 0.3
    p1=$(pc position)
    sleep 1
    p2=$(pc position)
    near "$p1" "$p2" 0.01 || vd_die "position went from $p1 to $p2 while paused"
    pc play
    expect_status Playing

    # Volume: 0.5 is the stream's own volume at 50 %, as the sound settings show it, and the
    # level falls by what 50 % makes it (-18 dB), as it falls for audacious told the same
    # (ours paused meanwhile); 30 % set there reads back 0.30. Ambient started afresh at each
    # volume gives the same music.
    local mark before after ours
    pc next
    mark=$(vd_mark)
    pc previous
    before=$(ambient_level_from "$mark")
    pc volume 0.5 || vd_die "playerctl volume 0.5 failed"
    expect_volume 0.5
    expect_stream_percent 50 Tunvane
    pc next
    mark=$(vd_mark)
    pc previous
    after=$(ambient_level_from "$mark")
    echo "Ambient at volume 1: $before dB, at 0.5: $after dB"
    ours=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.3f\n", a - b }')
    near "$ours" 18.06 1.0 || vd_die "the level went from $before to $after dB at volume 0.5"
    pc pause
    expect_status Paused
    audacious_fall
    echo "at volume 0.5 the level fell $ours dB for Tunvane, $AUDACIOUS_FALL dB for audacious"
    near "$ours" "$AUDACIOUS_FALL" 0.5 ||
        vd_die "the level fell $ours dB for Tunvane, $AUDACIOUS_FALL dB for audacious"
    pc play
    expect_status Playing
    pactl set-sink-input-volume "$(sink_input Tunvane)" 30%
    expect_volume 0.30
    awk '$1 > 0.295 && $1 < 0.305 { seen = 1 } END { exit !seen }' "$VD_DIR/volume.log" ||
        vd_die "playerctl -F volume printed: $(cat "$VD_DIR/volume.log")"

    # A file opened while playing and one while paused (a Latin-1 name, its byte kept in
    # xesam:url) both change the metadata; a URI of another host is no local file and
    # changes nothing.
    local second="$VD_DIR/second.umx" third
    third="$VD_DIR/caf$(printf '\351').umx"
    cp "$example" "$second"
    cp "$example" "$third"
    pc open "file://remote.example/$(basename "$example")" || vd_die "playerctl open failed"
    pc open "$(uri_of "$second")" || vd_die "playerctl open failed"
    expect_labels "$example_name" "$second"
    expect_status Playing
    pc pause
    expect_status Paused
    pc open "file://$VD_DIR/caf%E9.umx" || vd_die "playerctl open failed"
    expect_labels "$example_name" "$VD_DIR/caf"$'\xef\xbf\xbd'".umx"
    expect_status Playing
    sleep 0.5
    [ "$(uniq "$VD_DIR/metadata.log" | tr '\n' ' ')" = \
        "$(uri_of "$example") $(uri_of "$second") $(uri_of "$third") " ] ||
        vd_die "playerctl -F metadata printed: $(cat "$VD_DIR/metadata.log")"

    # A music without a name is named by its file; over its loop (the loop flag starts it
    # over at its end) the position never passes its length, and goes back with a Seeked.
    local untitled="$VD_DIR/Night Loop.v2.umx" previous now wrapped=""
    "$fixture" untitled "$untitled" || vd_die "the fixture was not written"
    count=$(seeked_count)
    pc open "$(uri_of "$untitled")" || vd_die "playerctl open failed"
    vd_wait_for 10 metadata_is '{{xesam:url}}' "$(uri_of "$untitled")" ||
        vd_die "the untitled music did not open"
    expect_seeked "$count" "a file handed over"
    title=$(pc metadata --format '{{xesam:title}}')
    [ "$title" = "Night Loop.v2" ] || vd_die "an untitled music's title is '$title'"
    length=$(pc metadata --format '{{mpris:length}}' | awk '{ printf "%.3f\n", $1 / 1e6 }')
    count=$(seeked_count)
    previous=0
    local deadline
    deadline=$(plus "$(date +%s.%N)" "$(plus "$length" 4)")
    while ge "$deadline" "$(date +%s.%N)"; do
        now=$(pc position)
        ge "$length" "$now" || vd_die "position $now s past the length $length s"
        ge "$now" "$previous" || wrapped=$now
        previous=$now
        sleep 0.2
    done
    [ -n "$wrapped" ] || vd_die "the position never went back over the loop (length $length s)"
    seeked_more_than "$count" || vd_die "no Seeked when the music came round its loop"

    # Quit ends the program as Escape does.
    send org.mpris.MediaPlayer2.Quit >/dev/null || vd_die "Quit failed"
    expect_exit 0 Quit
}

# A drop whose list goes on for megabytes after its first file: the window takes the drag
# as it takes a short one and opens that file, and answers a window manager's ping within
# 100 ms all the while (from before the drag enters until the file plays), pinged every 20 ms.
case_long_drop() {
    desktop
    start_with
    cp "$example" "$VD_DIR/dropped.umx"
    local pings="$VD_DIR/pings.log"
    vd_spawn "$wm_ping" "$VD_MAIN" 20 >"$pings" 2>&1
    local pinger=$VD_LAST_PID
    vd_wait_for 10 grep -q '^ping ' "$pings" || vd_die "the window answers no ping: $(cat "$pings")"
    drag_onto_window --remote-after 10000000 "$VD_DIR/dropped.umx"
    expect_labels "$example_name" "$VD_DIR/dropped.umx"
    local now
    now=$(vd_mark)
    record_for 1.0
    expect_sound "$now" 1.0 "the dropped file"
    kill -TERM "$pinger"
    vd_wait_for 10 grep -q '^worst ' "$pings" || vd_die "the pinger did not end: $(tail -3 "$pings")"
    grep '^worst ' "$pings"
    awk '$1 == "ping" && ($4 == "unanswered" || $4 > 100) { print; slow = 1 }
         END { exit slow }' "$pings" >"$VD_DIR/slow.log" ||
        vd_die "the window took over 100 ms to answer (ping, sent at ms, took ms):
$(head -20 "$VD_DIR/slow.log")"
    quit_with_escape
}

# A file that cannot be loaded, handed to the running window by a second start, a drop and
# OpenUri while music plays: the program's message in the window, Enter dismisses it, the
# music plays on all the while, the window stays with the labels of the music that plays
# (as after a cancelled "Open UMX...": no section checked), and the second start ends with 0.
case_broken_handover() {
    desktop
    start_with "$example"
    expect_labels "$example_name" "$example"
    local broken="$VD_DIR/broken.umx"
    printf 'not music at all' >"$broken"
    local expect="$VD_DIR/after.tsv"
    printf 'label\t%s\tenabled\nlabel\t%s\tenabled\nradio button\tAmbient\tenabled,unchecked\n' \
        "$example_name" "${example//&/}" >"$expect"
    local way rc
    for way in second_start drop open_uri; do
        case $way in
        second_start)
            rc=0
            timeout 30 "$exe" "$broken" >"$VD_DIR/second.log" 2>&1 || rc=$?
            [ "$rc" -eq 0 ] || vd_die "the second start ended with $rc: $(cat "$VD_DIR/second.log")"
            ;;
        drop) drag_onto_window "$broken" ;;
        open_uri) pc open "$(uri_of "$broken")" || vd_die "playerctl open failed" ;;
        esac
        printf 'label\t%s\\n\\n%s\\n%s\tenabled\n' 'Failed to open UMX file.\nError code is: 6' \
            "$broken" 'It holds no music Tunvane can play: a UMX package (of tracker music or of a recording), or a MOD, S3M, XM or IT module.' \
            >"$VD_DIR/message.tsv"
        expect_tree "$VD_DIR/message.tsv"
        vd_wait_other_focus 15 "$VD_MAIN" >/dev/null || vd_die "$way: the message box has no focus"
        expect_heard sound "$way: while the message shows"
        vd_key Return
        vd_wait_for 10 focus_is "$VD_MAIN" || vd_die "$way: the message did not go"
        expect_heard sound "$way: after the message"
        vd_running || vd_die "$way ended the program"
        [ "$(vd_windows_named Tunvane | wc -l)" -eq 1 ] || vd_die "$way: not one window"
        expect_tree "$expect"
        expect_status Playing
    done
    # The section buttons would act, so next and previous are offered: next enters the
    # sections at the top.
    expect_prop CanGoNext 'boolean true'
    expect_prop CanGoPrevious 'boolean true'
    pc next || vd_die "playerctl next was refused after the failed hand-overs"
    printf 'radio button\tAmbient\tenabled,checked\n' >"$VD_DIR/next.tsv"
    expect_tree "$VD_DIR/next.tsv"
    expect_status Playing
    quit_with_escape
}

# --- Music that is a recording -------------------------------------------------------------

# A package whose music is an Ogg Vorbis recording, opened each way a file comes in: the
# name label and playerctl's metadata show its title tag, with the recording's length; each
# step is a click, the status playerctl then shows and what the sink hears. Death lies past
# the recording's only order and plays on, as past a module's last order; Ambient starts it
# over.
recording_ways=(dialog command_line drop)
recording_steps=(
    "Pause   Paused  silence"
    "Play    Playing sound"
    "Death   Playing sound"
    "Ambient Playing sound"
    "Stop    Stopped silence"
    "Play    Playing sound"
)

case_recording() {
    desktop
    local title="Rising Tone" seconds=6 file="$VD_DIR/rising.umx"
    "$recording_fixture" "$file" "$seconds" 44100 "$title" || vd_die "the fixture was not written"
    local way step control status heard length
    for way in "${recording_ways[@]}"; do
        case $way in
        dialog)
            start_with
            vd_open_file "$file"
            ;;
        command_line) start_with "$file" ;;
        drop)
            start_with
            drag_onto_window "$file"
            ;;
        esac
        expect_labels "$title" "$file"
        expect_heard sound "$way: the recording"
        expect_status Playing
        vd_wait_for 10 metadata_is '{{xesam:title}}' "$title" ||
            vd_die "$way: xesam:title is '$(pc metadata --format '{{xesam:title}}')'"
        length=$(pc metadata --format '{{mpris:length}}')
        near "$length" $((seconds * 1000000)) 10000 ||
            vd_die "$way: mpris:length $length us, the recording lasts $seconds s"
        for step in "${recording_steps[@]}"; do
            read -r control status heard <<<"$step"
            vd_focus "$VD_MAIN"
            vd_click "$control"
            expect_status "$status"
            expect_heard "$heard" "$way: after $control"
        done
        quit_with_escape
    done
}

"case_${case_name}"
