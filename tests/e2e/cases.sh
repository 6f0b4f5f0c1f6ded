#!/usr/bin/env bash
# End-to-end cases: the built Tunvane on a real X server (Xvfb) with a real sound server
# (PulseAudio, or PipeWire with its pulse server when VD_SOUND=pipewire; a null sink),
# driven only by real input events, heard through the sink's monitor and read through the
# accessibility bus.
#
#   [VD_SOUND=pulse|pipewire] cases.sh CASE TUNVANE AUDIO_PROBE SOURCE_DIR
set -euo pipefail

case_name=${1:?case}
exe=${2:?Tunvane executable}
probe=${3:?audio_probe}
src=${4:?source dir}
here="$src/tests/e2e"
example="$src/examples/tunvane-example.umx"
# The Debian Python, which python3-pyatspi belongs to.
python=${TUNVANE_PYTHON:-/usr/bin/python3}

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"

vd_init
trap vd_on_exit EXIT

start_main() {
    vd_start_tunvane "$exe"
    VD_MAIN=$(vd_wait_window Tunvane 30) || vd_die "no window named Tunvane came up"
    vd_measure "$VD_MAIN"
    vd_focus "$VD_MAIN"
}

# A display, a sound server recorded from its sink, and the example playing in Tunvane.
play_example_recorded() {
    vd_start_x
    vd_start_sound
    vd_start_recording "$VD_DIR/recording.raw"
    start_main
    OPENING=$(vd_mark)
    vd_open_file "$example"
    vd_focus "$VD_MAIN"
}

# The probe's verdict on windows of the recording: START LENGTH pairs.
match() {
    "$probe" match "$example" "$VD_RECORDING" "$@" || vd_die "audio_probe failed"
}

# Field $2 of probe line $1 ("window I best B corr C lag L runner_up R").
field() {
    awk -v key="$2" '{ for (i = 1; i < NF; ++i) if ($i == key) print $(i + 1) }' <<<"$1"
}

ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
near() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; exit !(d <= t && -d <= t) }'; }

expect_silence() {
    local level rms
    level=$("$probe" level "$VD_RECORDING" "$1" "$2")
    rms=$(awk '{ print $2 }' <<<"$level")
    ge -60 "$rms" || vd_die "$3: expected silence, heard $level"
}

expect_exit() {
    local rc
    rc=$(vd_wait_exit 15) || vd_die "Tunvane did not end after $2"
    [ "$rc" -eq "$1" ] || vd_die "exit code $rc after $2, expected $1"
}

after() { sleep "$1"; }

# --- Cases ---------------------------------------------------------------------------------

# The window comes up centred on the screen with its caption, sized from the template's
# dialog units; Escape ends the program with exit code 0.
case_window() {
    vd_start_x
    vd_start_sound
    start_main
    local sw sh
    read -r sw sh < <(xdpyinfo | awk '/dimensions:/ { split($2, d, "x"); print d[1], d[2] }')
    near "$VD_WIN_X" $(((sw - VD_WIN_W) / 2)) 1 || vd_die "x $VD_WIN_X is not centred on $sw"
    near "$VD_WIN_Y" $(((sh - VD_WIN_H) / 2)) 1 || vd_die "y $VD_WIN_Y is not centred on $sh"
    [ "$(xdotool getwindowname "$VD_MAIN")" = Tunvane ] || vd_die "caption"
    echo "window ${VD_WIN_W}x${VD_WIN_H} at $VD_WIN_X,$VD_WIN_Y, base units $VD_BX x $VD_BY"
    vd_key Escape
    expect_exit 0 Escape
}

# A stretch of recording is judged by parts, so that an underrun of the output under a busy
# machine (a gap in the sound) spoils one part, not the verdict: a stretch of STRETCH
# seconds is PARTS windows of PART seconds.
STRETCH=1.0 PARTS=4 PART=0.25

# The probe's windows for stretches starting at the given marks.
parts_of() {
    local start k
    for start in "$@"; do
        for k in $(seq 0 $((PARTS - 1))); do
            awk -v s="$start" -v k="$k" -v p="$PART" 'BEGIN { printf "%.3f %s\n", s + k * p, p }'
        done
    done
}

# Judges stretch $1 (0-based) of the probe's results $2 against section $3: prints the
# best part's "corr lag", with lag the position in the section at the stretch's start.
# Fails when fewer than half the parts match the section or any part matches another.
judge() {
    local index=$1 results=$2 section=$3 k line best corr lag good=0 top=0 toplag=0
    for k in $(seq 0 $((PARTS - 1))); do
        line=$(sed -n "$((index * PARTS + k + 1))p" <<<"$results")
        best=$(field "$line" best)
        corr=$(field "$line" corr)
        lag=$(field "$line" lag)
        if ge "$corr" 0.9; then
            [ "$best" = "$section" ] || vd_die "stretch $index sounds like section $best, not $section: $line"
            good=$((good + 1))
            if ge "$corr" "$top"; then
                top=$corr
                toplag=$(awk -v l="$lag" -v k="$k" -v p="$PART" 'BEGIN { print l - k * p }')
            fi
        fi
    done
    [ $((2 * good)) -ge "$PARTS" ] ||
        vd_die "stretch $index: only $good of $PARTS parts are section $section:
$(sed -n "$((index * PARTS + 1)),$((index * PARTS + PARTS))p" <<<"$results")"
    echo "$top $toplag"
}

# Opening the example starts the Ambient section; each section button then plays its own
# section from its top, as libopenmpt renders it.
case_sections() {
    play_example_recorded
    after 1.0
    # Where each stretch starts, the section it must be and the latest position in the
    # section it may be at: the time the recording ran since the open began or since the
    # click, as its own clock says (a busy machine makes the sleeps longer), and a margin
    # for the recording's own lag.
    local margin=0.7
    local marks=("$(vd_mark)") expected=(0)
    local latest=("$(awk -v m="${marks[0]}" -v o="$OPENING" -v g="$margin" 'BEGIN { print m - o + g }')")
    after 1.2
    local row clicked
    for row in "Death 1" "Ambient #2 2" "Combat 3" "Conversation 4" "Outro 5" "Ambient 0"; do
        clicked=$(vd_mark)
        vd_click "${row% *}"
        after 0.5
        marks+=("$(vd_mark)")
        expected+=("${row##* }")
        latest+=("$(awk -v m="${marks[-1]}" -v c="$clicked" -v g="$margin" 'BEGIN { print m - c + g }')")
        after 1.2
    done
    local results verdict i
    # shellcheck disable=SC2046 # the windows are words
    results=$(match $(parts_of "${marks[@]}"))
    echo "$results"
    for i in "${!marks[@]}"; do
        verdict=$(judge "$i" "$results" "${expected[$i]}") || exit 1
        echo "stretch $i: section ${expected[$i]}, corr and position $verdict"
        ge "${latest[$i]}" "${verdict#* }" ||
            vd_die "stretch $i is not from the section's top (at most ${latest[$i]} s in)"
    done
}

# Pause gives silence and Play goes on from where the music halted; Stop gives silence.
case_transport() {
    play_example_recorded
    after 2.0
    local before paused quiet resumed played stopped
    before=$(vd_mark)
    vd_click Pause
    paused=$(vd_mark)
    after 0.5
    quiet=$(vd_mark)
    after 1.5
    vd_click Play
    resumed=$(vd_mark)
    after 0.6
    played=$(vd_mark)
    after 1.2
    vd_click Stop
    after 0.5
    stopped=$(vd_mark)
    after 1.2

    expect_silence "$quiet" 1.0 "paused"
    expect_silence "$stopped" 1.0 "stopped"

    local first results pre post heard advanced
    first=$(awk -v m="$before" -v s="$STRETCH" 'BEGIN { print m - s }')
    # shellcheck disable=SC2046 # the windows are words
    results=$(match $(parts_of "$first" "$played"))
    echo "$results"
    pre=$(judge 0 "$results" 0) || exit 1
    post=$(judge 1 "$results" 0) || exit 1
    # Music heard between the two stretches' starts: up to the pause and after the play.
    heard=$(awk -v f="$first" -v p="$paused" -v r="$resumed" -v q="$played" \
        'BEGIN { print (p - f) + (q - r) }')
    advanced=$(awk -v a="${pre#* }" -v b="${post#* }" 'BEGIN { print b - a }')
    echo "the music went on ${advanced}s between the stretches; ${heard}s of it were heard"
    near "$advanced" "$heard" 0.3 || vd_die "Play did not go on from where the music halted"
    vd_key Escape
    expect_exit 0 Escape
}

# Reads the accessible tree until it holds every line of an expected table.
# expect_tree FILE [atspi_dump.py OPTION...]
expect_tree() {
    timeout 60 "$python" "$here/atspi_dump.py" --expect "$1" --timeout 30 "${@:2}" \
        >"$VD_DIR/tree.txt" ||
        vd_die "the accessible tree does not hold $(basename "$1"); it has:
$(cat "$VD_DIR/tree.txt")"
}

with_accessibility() {
    vd_start_dbus
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
}

# Every control as a screen reader reads it: name without the mnemonic mark, role, enabled
# and checked states, and the caption that labels each value, at start-up and after opening
# the example; the window is a dialog.
case_accessibility() {
    vd_start_x
    with_accessibility
    vd_start_sound
    start_main
    expect_tree "$here/expected/startup.tsv" --relations
    # The file label shows an ampersand as the mark of the next character: the reader
    # hears the path as it is shown, without it.
    mkdir -p "$VD_DIR/R&B"
    cp "$example" "$VD_DIR/R&B/"
    vd_open_file "$VD_DIR/R&B/$(basename "$example")"
    local opened="$VD_DIR/opened.tsv"
    cp "$here/expected/opened.tsv" "$opened"
    printf 'label\t%s\tenabled,labelled-by=File:\n' "$VD_DIR/RB/$(basename "$example")" \
        >>"$opened"
    expect_tree "$opened" --relations
    vd_focus "$VD_MAIN"
    vd_key Escape
    expect_exit 0 Escape
}

# Every control stands where the template puts it, at its size: the rectangles that the
# accessibility bus reports match the template's dialog units converted with the base
# units measured from the window.
case_layout() {
    vd_start_x
    with_accessibility
    vd_start_sound
    start_main
    local tree="$VD_DIR/geometry.txt"
    timeout 60 "$python" "$here/atspi_dump.py" --geometry --wait-for "Reset Notes" \
        --timeout 30 >"$tree" || vd_die "no accessible tree"
    local name x y w h ex ey ew eh line bad=0
    for name in "${!VD_CONTROL[@]}"; do
        read -r x y w h <<<"${VD_CONTROL[$name]}"
        ex=$((VD_WIN_X + $(vd_muldiv "$x" "$VD_BX" 4)))
        ey=$((VD_WIN_Y + $(vd_muldiv "$y" "$VD_BY" 8)))
        ew=$(vd_muldiv "$w" "$VD_BX" 4)
        eh=$(vd_muldiv "$h" "$VD_BY" 8)
        line=$(awk -F'\t' -v n="$name" '$2 == n && $1 != "label" { print $1 "\t" $3; exit }' \
            "$tree")
        if [ -z "$line" ]; then
            echo "$name: not on the accessibility bus" >&2
            bad=1
            continue
        fi
        # A push button reports its own rectangle; a radio button or check box reports its
        # mark and text, which must fit inside the template's rectangle: nothing clipped.
        if ! awk -F'\t' -v ex="$ex" -v ey="$ey" -v ew="$ew" -v eh="$eh" '{
                split($2, r, " ")
                if ($1 == "push button") exit !(r[1] == ex && r[2] == ey && r[3] == ew && r[4] == eh)
                exit !(r[1] >= ex && r[2] >= ey && r[1] + r[3] <= ex + ew && r[2] + r[4] <= ey + eh)
            }' <<<"$line"; then
            echo "$name: at '${line#*$'\t'}', template says '$ex $ey $ew $eh'" >&2
            bad=1
        fi
    done
    [ "$bad" -eq 0 ] || vd_die "controls out of place"
    echo "all ${#VD_CONTROL[@]} controls where the template puts them"
    vd_key Escape
    expect_exit 0 Escape
}

# Waits for a message box whose text is $1, dismisses it with Enter.
answer_message() {
    local expect="$VD_DIR/message.tsv"
    printf 'label\t%s\tenabled\n' "$1" >"$expect"
    expect_tree "$expect"
    vd_wait_other_focus 15 "${VD_MAIN:-}" >/dev/null || vd_die "the message box has no focus"
    vd_key Return
}

# A file that holds no music: the message with the format error, then exit code 1.
case_broken_file() {
    vd_start_x
    with_accessibility
    vd_start_sound
    start_main
    local broken="$VD_DIR/broken.umx"
    head -c 4096 /dev/zero | tr '\0' 'x' >"$broken"
    vd_open_file "$broken"
    answer_message 'Failed to open UMX file.\nError code is: 6'
    expect_exit 1 "the message"
}

# No sound server at all: the message, then exit code 1.
case_no_sound_server() {
    vd_start_x
    with_accessibility
    export SDL_AUDIODRIVER=pulseaudio PULSE_SERVER="unix:$VD_DIR/no-server-here"
    export PULSE_CLIENTCONFIG="$VD_DIR/client.conf"
    printf 'autospawn = no\n' >"$PULSE_CLIENTCONFIG"
    vd_start_tunvane "$exe"
    answer_message 'Failed to initalize BASSMOD'
    expect_exit 1 "the message"
}

# No server of the pulse protocol, but a sound output SDL can open (its disk driver, which
# writes what it plays to a file at the pace of a device): Init falls back to SDL and the
# opened music plays there.
case_sdl_fallback() {
    vd_start_x
    export PULSE_SERVER="unix:$VD_DIR/no-server-here" PULSE_CLIENTCONFIG="$VD_DIR/client.conf"
    printf 'autospawn = no\n' >"$PULSE_CLIENTCONFIG"
    export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$VD_DIR/disk.raw"
    start_main
    vd_open_file "$example"
    vd_focus "$VD_MAIN"
    after 2.0
    [ -s "$SDL_DISKAUDIOFILE" ] || vd_die "nothing was played to SDL's output"
    # SDL's device format here: float32 stereo; music is far from silence.
    local peak
    peak=$(tail -c 352800 "$SDL_DISKAUDIOFILE" | od -An -v -t f4 |
        awk '{ for (i = 1; i <= NF; ++i) { v = $i < 0 ? -$i : $i; if (v > m) m = v } } END { print m + 0 }')
    echo "SDL's output holds $(stat -c %s "$SDL_DISKAUDIOFILE") bytes, peak $peak in the last second"
    ge "$peak" 0.05 || vd_die "what SDL's output got is silence (peak $peak)"
    vd_key Escape
    expect_exit 0 Escape
}

# The sound server hangs (stopped) before the program starts: Init gives up within its
# limit and the program says so, then ends with exit code 1 after Enter. It never hangs.
case_server_stopped_at_start() {
    vd_start_x
    with_accessibility
    vd_start_sound
    vd_sound_signal STOP
    local start took
    start=$(date +%s.%N)
    vd_start_tunvane "$exe"
    answer_message 'Failed to initalize BASSMOD'
    took=$(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1f", n - s }')
    echo "the message was up ${took}s after the start"
    ge 10 "$took" || vd_die "the message took ${took}s to come up"
    expect_exit 1 "the message"
}

# Under a headless Wayland compositor the window comes up and the program runs without
# errors until it is ended.
case_wayland() {
    vd_start_sound
    local socket="tunvane-$$"
    vd_spawn weston --backend=headless-backend.so --socket="$socket" --idle-time=0 \
        --no-config >"$VD_DIR/weston.log" 2>&1
    vd_wait_for 15 test -S "$XDG_RUNTIME_DIR/$socket" || vd_die "weston did not start"
    export WAYLAND_DISPLAY=$socket QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=client
    vd_start_tunvane "$exe"
    # The client's own protocol log: a toplevel titled Tunvane that got a buffer.
    vd_wait_for 30 grep -q 'xdg_toplevel@[0-9]*\.set_title("Tunvane")' "$VD_DIR/tunvane.log" ||
        vd_die "no Tunvane toplevel"
    vd_wait_for 30 grep -q 'wl_surface@[0-9]*\.attach(wl_buffer@' "$VD_DIR/tunvane.log" ||
        vd_die "the window never drew"
    after 3
    vd_running || vd_die "Tunvane ended by itself"
    local errors
    errors=$(grep -v '^\[' "$VD_DIR/tunvane.log" | grep -i 'error\|fatal\|fail' || true)
    [ -z "$errors" ] || vd_die "Tunvane reported: $errors"
    kill -TERM -- "-$VD_TUNVANE_PID"
    vd_wait_for 10 vd_gone "$VD_TUNVANE_PID" ||
        vd_die "Tunvane did not end on SIGTERM"
}

"case_$case_name"
