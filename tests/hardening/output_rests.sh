#!/usr/bin/env bash
# With nothing to play the output rests: with no music loaded, with the music stopped and
# with it paused, the server reports the process's stream corked (or has none), and the
# library's threads sleep: each thread of the process but the main one (the UI thread, whose
# 10 Hz readout timer runs on as the window's does) wakes at most once a second, counted
# from the scheduler's context switches (voluntary and not) over a few seconds. The
# click_probe makes the window's calls on the real library; the server is real
# (VD_SOUND=pulse|pipewire).
#
#   output_rests.sh CLICK_PROBE SOURCE_DIR
set -euo pipefail

clicker=${1:?click_probe}
src=${2:?source dir}
music="$src/examples/tunvane-example.umx"
# How long the threads are watched, and how often each may wake meanwhile.
WATCH_S=4
WAKES_PER_S=1

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"
# shellcheck source=tests/hardening/probe.sh
source "$src/tests/hardening/probe.sh"

vd_init
trap vd_on_exit EXIT

# "TID NAME SWITCHES" for every thread of process $1 but its main one.
switches() {
    local task tid
    for task in /proc/"$1"/task/*; do
        tid=${task##*/}
        [ "$tid" != "$1" ] || continue
        awk -v tid="$tid" -v name="$(cat "$task/comm" 2>/dev/null)" \
            '/ctxt_switches/ { n += $2 } END { if (NR) print tid, name, n }' \
            "$task/status" 2>/dev/null || true
    done
}

# What the server says of process $1's stream: "corked", "playing", or "none".
stream_state() {
    pactl list sink-inputs 2>/dev/null | awk -v pid="\"$1\"" '
        /^Sink Input #/ { corked = "" }
        /Corked:/ { corked = $2 }
        $1 == "application.process.id" && $3 == pid { state = corked == "yes" ? "corked" : "playing" }
        END { print state == "" ? "none" : state }'
}

vd_start_sound
probe_start "$clicker" "$music"
probe_ask init
[ "$(cat "/proc/$PROBE_PID/comm")" = click_probe ] || vd_die "process $PROBE_PID is not the probe"
[ "$(field init)" = ok ] || vd_die "Init failed: $REPLY"
[ "$(field output)" = pulse ] || vd_die "Init chose the $(field output) output where a pulse server answers"

failed=()
for state in none stopped paused; do
    case $state in
    none) ;;
    stopped)
        probe_ask load posreset
        probe_ask ticks 1000
        probe_ask stop
        ;;
    paused)
        probe_ask load posreset
        probe_ask ticks 1000
        probe_ask pause
        ;;
    esac
    # Fades and the server's own hand-over settle first.
    probe_ask ticks 1000
    stream=$(stream_state "$PROBE_PID")
    if [ "$stream" = playing ]; then
        echo "  $state: the server reports the stream running (not corked)" >&2
        failed+=("$state:stream")
    fi
    # The readout runs meanwhile, as the window's timer does.
    probe_send ticks $((WATCH_S * 1000 + 500))
    # The rate over the time between the two counts as the clock read it, not as the sleep
    # asked: on a busy machine the sleep ends late.
    from=$(date +%s.%N)
    before=$(switches "$PROBE_PID")
    sleep "$WATCH_S"
    after=$(switches "$PROBE_PID")
    secs=$(awk -v a="$from" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    probe_reply ticks
    report=$(awk -v secs="$secs" -v limit="$WAKES_PER_S" '
        NR == FNR { was[$1] = $3; next }
        { rate = ($3 - was[$1]) / secs; total += rate
          line = line sprintf(" %s(%s) %.1f/s", $1, $2, rate); if (rate > limit) over++ }
        END { printf "threads%s; total %.1f/s; over %d\n", line, total, over }' \
        <(echo "$before") <(echo "$after"))
    echo "$state: stream $stream; $report"
    if [ "$(sed -E 's/.*over ([0-9]+)$/\1/' <<<"$report")" -gt 0 ]; then
        echo "  $state: a library thread wakes more than $WAKES_PER_S a second" >&2
        failed+=("$state:wakes")
    fi
done
probe_quit

[ ${#failed[@]} -eq 0 ] || vd_die "the output does not rest ($VD_SOUND): ${failed[*]}"
echo "the output rests ($VD_SOUND): with no music, stopped and paused the stream is corked or closed and the library's threads sleep"
