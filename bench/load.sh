#!/usr/bin/env bash
# Playback on a busy machine: one CPU-bound process per core at normal priority, as a user's
# build keeps them. Tunvane (the whole player, "Open UMX..." and play) and openmpt123 play in
# turn a tone that never rests (the sustain fixture) for BENCH_LOAD_SECONDS each, BENCH_PAIRS
# times, recorded at the monitor of the server run.sh started; a dropout is a silent run of
# 1 ms or more (bench/dropouts.py). The recorder runs at a raised priority where it may, so that
# what it misses is not taken for the players'.
#
#   bash bench/load.sh BIN ROOT   (in run.sh's virtual desktop: BENCH_SERVER, BENCH_MONITOR,
#                                 BENCH_SERVER_PIDS)
#   BENCH_LOAD_CPU=N   instead, the server's processes, the player and one busy process all on
#                      core N (every thread pinned there), the recorder free
set -euo pipefail

bin=$1 root=$2
server=${BENCH_SERVER:-pulse}
seconds=${BENCH_LOAD_SECONDS:-20}
pairs=${BENCH_PAIRS:-11}
rate=44100
work=$(mktemp -d)
unpin() {
    local pid
    [[ -n ${BENCH_LOAD_CPU:-} ]] || return 0
    for pid in ${BENCH_SERVER_PIDS:-}; do
        taskset -a -p -c "0-$(($(nproc) - 1))" "$pid" >/dev/null 2>&1 || true
    done
}
trap 'load_stop; unpin; rm -rf "$work"' EXIT

# shellcheck source=tests/support/load.sh
source "$root/tests/support/load.sh"

"$bin/../tools/modwriter_dump" "$work" >/dev/null
music=$work/sustain.it

# Records the monitor into $1 while the command after it plays, for the window's seconds.
record() {
    local out=$1 rec player
    shift
    nice -n -15 parec --device="$BENCH_MONITOR" --raw --format=s16le --rate=$rate \
        --channels=2 --latency-msec=200 >"$out" 2>/dev/null &
    rec=$!
    "${pin[@]}" "$@" >/dev/null 2>&1 &
    player=$!
    sleep "$((seconds + 1))"
    kill "$rec" 2>/dev/null || true
    wait "$rec" 2>/dev/null || true
    kill "$player" 2>/dev/null || true
    wait "$player" 2>/dev/null || true
    python3 "$root/bench/dropouts.py" "$out" "$rate"
}

ours=(env QT_QPA_PLATFORM=xcb "$bin/player_probe" play "$music")
peer=(openmpt123 --batch --quiet --repeat -1 "$music")
pin=() figure="dropouts under load" where="$(nproc) busy processes"
if [[ -z ${BENCH_LOAD_CPU:-} ]]; then
    load_start "$(nproc)" >/dev/null
else
    pin=(taskset -c "$BENCH_LOAD_CPU")
    for pid in ${BENCH_SERVER_PIDS:-}; do
        taskset -a -p -c "$BENCH_LOAD_CPU" "$pid" >/dev/null
    done
    # The busy process inherits the core from this shell, which then takes every core back.
    taskset -p -c "$BENCH_LOAD_CPU" $$ >/dev/null
    load_start 1 >/dev/null
    taskset -p -c "0-$(($(nproc) - 1))" $$ >/dev/null
    figure="dropouts on one busy core" where="server, player and 1 busy process on core $BENCH_LOAD_CPU"
fi
ours_count=0 peer_count=0 ours_longest=0 peer_longest=0 ours_runs=() peer_runs=()
for ((i = 0; i < pairs; ++i)); do
    # Ours first in even pairs, the peer first in odd ones, as every figure here.
    for who in $([[ $((i % 2)) == 0 ]] && echo "ours peer" || echo "peer ours"); do
        if [[ $who == ours ]]; then
            read -r _ n _ ms _ _ < <(record "$work/ours.raw" "${ours[@]}")
            ours_count=$((ours_count + n)) ours_runs+=("$n")
            ours_longest=$(awk -v a="$ours_longest" -v b="$ms" 'BEGIN { print (b > a ? b : a) }')
        else
            read -r _ n _ ms _ _ < <(record "$work/peer.raw" "${peer[@]}")
            peer_count=$((peer_count + n)) peer_runs+=("$n")
            peer_longest=$(awk -v a="$peer_longest" -v b="$ms" 'BEGIN { print (b > a ? b : a) }')
        fi
    done
done

# No dropout where the peer has none; else no more than it has.
if ((ours_count == 0 || ours_count <= peer_count)); then verdict=met; else verdict=MISS; fi
ratio=$(awk -v a="$ours_count" -v b="$peer_count" 'BEGIN {
    if (b > 0) printf "%.3f", a / b; else if (a == 0) printf "0.000"; else printf "inf" }')
printf '%-44s %10s %-4s | %-36s %10s %-4s | %7s %-15s n%-2s | %s %-5s  per run: ours %s, openmpt123 %s; longest %s / %s ms; %s\n' \
    "$figure, ${seconds} s ($server)" "$ours_count" "" \
    "openmpt123 --batch --quiet, same load" "$peer_count" "" "$ratio" "" "$pairs" \
    "<= its" "$verdict" "${ours_runs[*]}" "${peer_runs[*]}" "$ours_longest" "$peer_longest" \
    "$where"
