#!/usr/bin/env bash
# Playback on a busy machine: one CPU-bound process per core at normal priority, as a user's
# build keeps them. Tunvane (the whole player, "Open UMX..." and play) and openmpt123 play in
# turn a tone that never rests (the sustain fixture) for BENCH_LOAD_SECONDS each, BENCH_PAIRS
# times, recorded at the monitor of the server run.sh started; a dropout is a silent run of
# 1 ms or more (`audio_probe dropouts`). The recorder runs at a raised priority where it may, so that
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
probe=$bin/../tests/e2e/audio_probe
all_cores="0-$(($(nproc) - 1))"
work=$(mktemp -d)
unpin() {
    local pid
    [[ -n ${BENCH_LOAD_CPU:-} ]] || return 0
    for pid in ${BENCH_SERVER_PIDS:-}; do
        taskset -a -p -c "$all_cores" "$pid" >/dev/null 2>&1 || true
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
    "$probe" dropouts "$out"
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
    taskset -p -c "$all_cores" $$ >/dev/null
    figure="dropouts on one busy core" where="server, player and 1 busy process on core $BENCH_LOAD_CPU"
fi
declare -A count=([ours]=0 [peer]=0) longest=([ours]=0 [peer]=0) runs=([ours]="" [peer]="")
for ((i = 0; i < pairs; ++i)); do
    # Ours first in even pairs, the peer first in odd ones, as every figure here.
    for who in $([[ $((i % 2)) == 0 ]] && echo "ours peer" || echo "peer ours"); do
        if [[ $who == ours ]]; then player=("${ours[@]}"); else player=("${peer[@]}"); fi
        read -r _ n _ ms _ _ < <(record "$work/$who.raw" "${player[@]}")
        count[$who]=$((count[$who] + n)) runs[$who]+="${runs[$who]:+ }$n"
        longest[$who]=$(awk -v a="${longest[$who]}" -v b="$ms" 'BEGIN { print (b > a ? b : a) }')
    done
done

# No dropout where the peer has none; else no more than it has.
if ((count[ours] <= count[peer])); then verdict=met; else verdict=MISS; fi
ratio=$(awk -v a="${count[ours]}" -v b="${count[peer]}" 'BEGIN {
    if (b > 0) printf "%.3f", a / b; else if (a == 0) printf "0.000"; else printf "inf" }')
printf '%-44s %10s %-4s | %-36s %10s %-4s | %7s %-15s n%-2s | %s %-5s  per run: ours %s, openmpt123 %s; longest %s / %s ms; %s\n' \
    "$figure, ${seconds} s ($server)" "${count[ours]}" "" \
    "openmpt123 --batch --quiet, same load" "${count[peer]}" "" "$ratio" "" "$pairs" \
    "<= its" "$verdict" "${runs[ours]}" "${runs[peer]}" "${longest[ours]}" "${longest[peer]}" \
    "$where"
