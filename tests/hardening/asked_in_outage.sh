#!/usr/bin/env bash
# What the listener asks while the sound server is gone (killed) or hung (SIGSTOP) is not
# lost: with the music playing the server goes, the listener clicks Pause then Play, Stop
# then Play, or one section button, and the server comes back (on the same socket, or with
# SIGCONT). Every time, the music is heard within 2 s of the server's return. The click_probe
# makes the window's calls on the real library; the server is real (VD_SOUND=pulse|pipewire)
# and heard at its null sink's monitor, recorded afresh from the return on (the moment it
# answers and its sink runs).
#
#   asked_in_outage.sh killed|stopped CLICK_PROBE AUDIO_PROBE SOURCE_DIR
set -euo pipefail

mode=${1:?killed or stopped}
clicker=${2:?click_probe}
probe=${3:?audio_probe}
src=${4:?source dir}
music="$src/examples/tunvane-example.umx"
# From the server's return to the music heard at its monitor.
HEARD_WITHIN_S=2.0

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"
# shellcheck source=tests/hardening/probe.sh
source "$src/tests/hardening/probe.sh"

vd_init
trap vd_on_exit EXIT

now() { date +%s.%N; }

# Seconds into recording $1 at which a 100 ms window first holds music (above -40 dBFS),
# looking no further than $2 seconds; "none" when it never does.
first_heard() {
    local t rms
    while read -r t; do
        rms=$("$probe" level "$1" "$t" 0.1 | awk '{ print $2 }')
        if gt "$rms" -40; then
            echo "$t"
            return 0
        fi
    done < <(awk -v end="$2" 'BEGIN { for (t = 0; t + 0.1 <= end + 1e-9; t += 0.1) printf "%.1f\n", t }')
    echo none
}

# The calls made while the server is away, by name.
ask() {
    case $1 in
    pause_play)
        probe_ask pause
        probe_ask ticks 300
        probe_ask play
        ;;
    stop_play)
        probe_ask stop
        probe_ask ticks 300
        probe_ask play
        ;;
    section) probe_ask section 3 ;;
    *) vd_die "no such request '$1'" ;;
    esac
}

trouble() {
    case $mode in
    killed) vd_stop_sound ;;
    stopped) vd_sound_signal STOP ;;
    *) vd_die "mode '$mode' is neither killed nor stopped" ;;
    esac
}

comeback() {
    case $mode in
    killed) vd_start_sound ;;
    stopped) vd_sound_signal CONT ;;
    esac
}

vd_start_sound
vd_start_recording "$VD_DIR/before.raw"
probe_start "$clicker" "$music"
probe_ask init
[ "$(field init)" = ok ] || vd_die "Init failed: $REPLY"
[ "$(field output)" = pulse ] || vd_die "Init chose the $(field output) output where a pulse server answers"

failed=()
cycle=0
for request in pause_play stop_play section; do
    cycle=$((cycle + 1))
    # Each request from music playing on a healthy server, whatever the one before left.
    probe_ask load posreset
    [ "$(field load)" = ok ] || vd_die "the music did not load and play: $REPLY"
    probe_ask ticks 1000
    expect_heard "$VD_RECORDING" "$(vd_mark)" "$request: the music before the server's trouble"

    trouble
    probe_ask ticks 500
    ask "$request"
    probe_ask ticks 500
    comeback
    # The server answers its clients again from here on.
    back=$(now)
    vd_start_recording "$VD_DIR/after-$cycle.raw"
    # When the recording starts, what it holds was heard before now, whatever the
    # monitor's latency. A PulseAudio started afresh renders its null sink's first block of
    # about 2 s before any stream or monitor is heard, where a device would play at once:
    # the return is the later of the server answering and its sink running, which is where
    # the recording starts.
    lead=$(awk -v a="$(now)" -v b="$back" -v bytes="$(stat -c %s "$VD_RECORDING")" -v r="$VD_RATE" \
        'BEGIN { l = a - bytes / (4 * r) - b; printf "%.3f", l < 0 ? 0 : l }')
    probe_ask ticks 2500
    state=$(field active)
    look=$HEARD_WITHIN_S
    vd_wait_for 10 size_at_least "$VD_RECORDING" \
        "$(awk -v s="$look" -v r="$VD_RATE" 'BEGIN { printf "%d", (s + 0.1) * r * 4 }')" ||
        vd_die "$request: the recording stopped growing"
    at=$(first_heard "$VD_RECORDING" "$look")
    if [ "$at" = none ]; then
        echo "  $request during the outage: not heard within $HEARD_WITHIN_S s of the server's return (its sink ran $lead s after it answered; BASSMOD_MusicIsActive $state)" >&2
        failed+=("$request")
    else
        echo "$request during the outage: heard $at s after the server's return (its sink ran $lead s after it answered)"
    fi
done
probe_quit

[ ${#failed[@]} -eq 0 ] ||
    vd_die "server $mode ($VD_SOUND): music asked for during the outage not heard after the return: ${failed[*]}"
echo "server $mode ($VD_SOUND): Pause/Play, Stop/Play and a section click during the outage all heard within $HEARD_WITHIN_S s of the return"
