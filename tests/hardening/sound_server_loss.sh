#!/usr/bin/env bash
# The sound server dies while music plays: Tunvane stays responsive (the readout keeps
# changing, Pause, Play and Stop work, Escape ends it with exit code 0). Pause and Play while
# it is gone must not lose the output for good: once a server is back on the same socket, a
# section button is heard within a second, and the next open plays too. Xvfb, a private
# PulseAudio with a null sink, real input events.
#
#   sound_server_loss.sh TUNVANE SOURCE_DIR
set -euo pipefail

exe=${1:?Tunvane executable}
src=${2:?source dir}
music="$src/examples/tunvane-example.umx"

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"

vd_init
trap vd_on_exit EXIT

# The readout label (IDC_MUSIC_POS) as a picture; its checksum says what it shows without
# reading it.
readout() {
    local x y w h
    read -r x y w h <<<"${VD_CONTROL_ID[IDC_MUSIC_POS]}"
    x=$((VD_WIN_X + $(vd_muldiv "$x" "$VD_BX" 4)))
    y=$((VD_WIN_Y + $(vd_muldiv "$y" "$VD_BY" 8)))
    w=$(vd_muldiv "$w" "$VD_BX" 4)
    h=$(vd_muldiv "$h" "$VD_BY" 8)
    import -window root -crop "${w}x${h}+${x}+${y}" rgb:- 2>/dev/null | md5sum | cut -d' ' -f1
}

# Whether the readout shows more than one picture over $1 samples 0.25 s apart.
readout_changes() {
    local first now i
    first=$(readout)
    for i in $(seq 1 "$1"); do
        sleep 0.25
        now=$(readout)
        [ "$now" != "$first" ] && return 0
    done
    return 1
}

# Waits up to $2 seconds for the readout to show picture $1.
readout_becomes() {
    local deadline=$((SECONDS + $2))
    while [ "$SECONDS" -lt "$deadline" ]; do
        [ "$(readout)" = "$1" ] && return 0
        sleep 0.1
    done
    return 1
}

# Peak of the raw s16le recording $1 over $3 seconds from second $2 of it.
peak_at() {
    local skip len
    skip=$(awk -v s="$2" -v r="$VD_RATE" 'BEGIN { printf "%d\n", s * r }')
    len=$(awk -v s="$3" -v r="$VD_RATE" 'BEGIN { printf "%d\n", s * r }')
    dd if="$1" bs=4096 iflag=skip_bytes,count_bytes skip=$((skip * 4)) count=$((len * 4)) \
        2>/dev/null | od -An -v -t d2 |
        awk '{ for (i = 1; i <= NF; ++i) { v = $i < 0 ? -$i : $i; if (v > m) m = v } } END { print m + 0 }'
}

# The recording holds more than $1 seconds.
recorded_past() { awk -v m="$(vd_mark)" -v u="$1" 'BEGIN { exit !(m > u) }'; }

# Peak of the raw s16le recording $1 over its last $2 seconds.
peak() {
    local bytes=$(($2 * VD_RATE * 4)) size
    size=$(stat -c %s "$1")
    [ "$size" -gt "$bytes" ] || bytes=$((size / 4 * 4))
    tail -c "$bytes" "$1" | od -An -v -t d2 |
        awk '{ for (i = 1; i <= NF; ++i) { v = $i < 0 ? -$i : $i; if (v > m) m = v } } END { print m + 0 }'
}

vd_start_x
vd_start_pulse
pulse_pid=$VD_LAST_PID
vd_start_recording "$VD_DIR/first.raw"

vd_start_tunvane "$exe"
VD_MAIN=$(vd_wait_window Tunvane 30) || vd_die "no window named Tunvane came up"
vd_measure "$VD_MAIN"
vd_focus "$VD_MAIN"
sleep 0.5
idle=$(readout) # "Not Opened"

vd_open_file "$music"
vd_focus "$VD_MAIN"
readout_changes 12 || vd_die "the readout does not move while the music plays"
sleep 1
[ "$(peak "$VD_DIR/first.raw" 1)" -gt 1000 ] || vd_die "nothing heard before the server went"

# The server dies as a crash would end it: no goodbye to its clients.
kill -KILL "$pulse_pid"
vd_wait_for 10 bash -c '! kill -0 '"$pulse_pid" || vd_die "the sound server did not end"
sleep 1
vd_running || vd_die "Tunvane ended when the sound server went: $(cat "$VD_DIR/tunvane.rc" 2>/dev/null)"
readout_changes 16 || vd_die "the readout froze after the sound server went"

# Pause and Play while nothing can play: the program goes on.
vd_click Pause
sleep 0.3
vd_click Play
sleep 0.5
vd_running || vd_die "Tunvane ended on Play with the sound server gone"

# Buttons still work: Stop leaves no music active, so the readout says "Not Opened" again.
vd_click Stop
readout_becomes "$idle" 5 || vd_die "Stop did not reach the readout after the sound server went"
vd_click Play # enables the section buttons again, though nothing can be heard yet
sleep 0.5

# A server comes back on the same socket: the next section button is heard on it.
vd_start_pulse
vd_start_recording "$VD_DIR/second.raw"
sleep 0.5
clicked=$(vd_mark)
vd_click Combat
# The second after the click as the recording counts it: a busy machine may hold the
# recorder back, so a sleep alone may leave part of that second unrecorded.
vd_wait_for 10 recorded_past "$(awk -v c="$clicked" 'BEGIN { print c + 1 }')" ||
    vd_die "the recording did not reach a second after the click"
level=$(peak_at "$VD_DIR/second.raw" "$clicked" 1)
[ "$level" -gt 1000 ] || vd_die "Combat is not heard within a second of the click (peak $level)"
combat=$level

# And the next open plays on it too.
vd_open_file "$music"
vd_focus "$VD_MAIN"
readout_changes 12 || vd_die "the readout does not move after reopening on the new server"
sleep 1.5
level=$(peak "$VD_DIR/second.raw" 1)
[ "$level" -gt 1000 ] || vd_die "the reopened music is not heard on the new server (peak $level)"

vd_key Escape
rc=$(vd_wait_exit 15) || vd_die "Tunvane did not end after Escape"
[ "$rc" -eq 0 ] || vd_die "exit code $rc after Escape, expected 0"
echo "sound server loss: responsive, a section heard on the new server (peak $combat), reopened (peak $level), exit 0"
