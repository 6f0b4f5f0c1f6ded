#!/usr/bin/env bash
# No dropout at jumps: CLICKS section clicks at random gaps of 50 ms to 3 s (seeded; the seed
# is printed, and DROPOUT_SEED gives it again), to random sections of a music whose notes ring
# long (ring_music: it never rests, and every jump without note reset leaves tails ringing
# for their whole ring time), without note reset and with, every core of the machine busy
# (one CPU-bound process per core), recorded at the server's monitor. A silent run (1 ms or
# more below -80 dB) anywhere over the clicks is a dropout: the music has none. The output
# thread's strain over the clicks (its longest run of work, the least it had queued, the
# server's underflows) is printed beside, for what a failure was doing. VD_SOUND=pulse|pipewire.
#
#   dropouts.sh CLICKS CLICK_PROBE AUDIO_PROBE RING_MUSIC SOURCE_DIR
set -euo pipefail

clicks=${1:?clicks}
clicker=${2:?click_probe}
probe=${3:?audio_probe}
writer=${4:?ring_music}
src=${5:?source dir}

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"
# shellcheck source=tests/hardening/probe.sh
source "$src/tests/hardening/probe.sh"
# shellcheck source=tests/support/load.sh
source "$src/tests/support/load.sh"

vd_init
trap vd_on_exit EXIT

music="$VD_DIR/ring.it"
"$writer" "$music"
seed=${DROPOUT_SEED:-$(( (RANDOM << 15 | RANDOM) + 1 ))}
echo "seed $seed (DROPOUT_SEED=$seed repeats the clicks)"

VD_PIPEWIRE_RATE=$VD_RATE
# On PipeWire the recorder asks no shorter latency than the player's own stream, so that the
# graph runs at the cycle the player alone would have (2048 frames): at the 10 ms the other
# cases record with, it runs 256-frame cycles, and on a machine this busy the server's own
# graph now and then starts a cycle later than one of those lasts (its profiler shows the
# cycle's nodes woken 12 to 16 ms late), which its sink plays as one cycle of silence with the
# stream's data held back whole: the server's dropout, not the player's.
if [ "$VD_SOUND" = pipewire ]; then
    VD_RECORD_LATENCY_MS=50
fi
vd_start_sound
vd_start_recording "$VD_DIR/recording.raw"
# The recorder must not lose what it records to the load: above it, where it may.
renice -n -15 -p "$VD_LAST_PID" >/dev/null 2>&1 || true
probe_start "$clicker" "$music"
probe_ask init
[ "$(field init)" = ok ] || vd_die "Init failed: $REPLY"
[ "$(field output)" = pulse ] || vd_die "Init chose the $(field output) output where a pulse server answers"
load_start "$(nproc)"

bad=0
for mode in tails posreset; do
    probe_ask load "$mode"
    probe_ask ticks 1000
    from=$(vd_mark)
    # Each click waits up to 3 s: the answer comes after all of them.
    PROBE_REPLY_SECONDS=$((3 * clicks + 60)) probe_ask randclicks "$clicks" 50 3000 "$seed"
    strain=$REPLY
    probe_ask ticks 500
    to=$(vd_mark)
    REPLY=$("$probe" dropouts "$VD_RECORDING" "$from" "$(awk -v a="$from" -v b="$to" 'BEGIN { print b - a }')")
    echo "$mode: $REPLY (from ${from} s)"
    if [ "$(field dropouts)" != 0 ]; then
        echo "  $(field dropouts) dropouts over $clicks clicks, the longest $(field longest_ms) ms at $(field longest_at) s; the output's strain: $strain" >&2
        bad=1
    fi
    seed=$((seed + 1))
done
probe_quit
load_stop
[ "$bad" -eq 0 ] || vd_die "dropouts at jumps ($VD_SOUND, every core busy): see above"
echo "dropouts ($VD_SOUND, every core busy): none over $clicks clicks in each mode"
