#!/usr/bin/env bash
# Splices on a real sound server, heard at its null sink's monitor: where a section jump
# hands over to the new section, what is heard besides the section (the old music fading
# out, or its tails) has no step between neighbouring samples larger than the music's own
# (its 99.9th percentile, or its largest over the second beside, where a beat's attacks stand
# above that), nor has the sound where Stop and Pause fall silent (a Pause also 200 ms after a
# Play) and where Play comes back; and a jump never leaves a silent run (more than 1 ms below
# -80 dB) that the section does not have. Both note-reset modes. The click_probe makes the
# window's calls on the real library (VD_SOUND=pulse|pipewire). PipeWire runs its graph at the
# music's rate here, so that the recording is the stream sample for sample and the section's
# rendering can be taken out of it exactly. `loaded`: 30 jumps in each mode, with every core
# of the machine kept busy by a CPU-bound process started here.
# `ogg` or `wav`: the music is a package holding a recording of that kind (the rising tone of
# recording_fixture, 2 s), and every jump is to Ambient, its one section: the recording
# starts over from its first sample while the pass before it gives way. The tone's steps grow
# with its pitch, so that its own 99.9th percentile (at the pitch of its last half second)
# stands a little above the steps where a jump leaves it (1.2 to 1.5 s into it, and the old
# pass's own steps over the second before count too); a cut of it is a step of up to its
# whole amplitude (0.5), ten times that. Its start is a sine from phase 0: no step of its own
# there to hide one behind.
#
#   splices.sh CLICK_PROBE AUDIO_PROBE SOURCE_DIR [loaded | ogg|wav RECORDING_FIXTURE]
set -euo pipefail

clicker=${1:?click_probe}
probe=${2:?audio_probe}
src=${3:?source dir}
music_kind=${4:-}
loaded=""
[ "$music_kind" != loaded ] || loaded=loaded
music="$src/examples/tunvane-example.umx"
judged=$music
orders=(3 1 4 2 5)
if [ "$loaded" = loaded ]; then
    orders=(3 1 4 2 5 0 2 5 1 3 0 4 1 5 2 4 0 3 5 3 1 0 2 4 3 0 5 1 4 2)
fi

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"
# shellcheck source=tests/hardening/probe.sh
source "$src/tests/hardening/probe.sh"
# shellcheck source=tests/support/load.sh
source "$src/tests/support/load.sh"

vd_init
trap vd_on_exit EXIT

if [ "$music_kind" = ogg ] || [ "$music_kind" = wav ]; then
    # The package for the player, the same recording as a plain file for the judge.
    music="$VD_DIR/tone-$music_kind.umx" judged="$VD_DIR/tone.$music_kind"
    "${5:?recording_fixture}" "$music" 2 44100 "" "$judged" || vd_die "the fixture was not written"
    orders=(0 0 0 0 0 0 0 0 0 0 0 0)
fi

VD_PIPEWIRE_RATE=$VD_RATE
vd_start_sound
vd_start_recording "$VD_DIR/recording.raw"
probe_start "$clicker" "$music"
probe_ask init
[ "$(field init)" = ok ] || vd_die "Init failed: $REPLY"
[ "$(field output)" = pulse ] || vd_die "Init chose the $(field output) output where a pulse server answers"
[ "$loaded" != loaded ] || load_start "$(nproc)"

# What is marked: "jump ORDER MARK" and "out MARK" / "in MARK", the marks taken just
# before the call, so that what it changes is heard after them.
marks=()
for mode in posreset tails; do
    probe_ask load "$mode"
    probe_ask ticks 1500
    for order in "${orders[@]}"; do
        marks+=("$mode jump $order $(vd_mark)")
        probe_ask section "$order"
        probe_ask ticks 1200
    done
    marks+=("$mode out $(vd_mark)")
    probe_ask pause
    probe_ask ticks 800
    marks+=("$mode in $(vd_mark)")
    probe_ask play
    # A Pause soon after the Play, while the server has only begun to read the stream again.
    probe_ask ticks 200
    marks+=("$mode out $(vd_mark)")
    probe_ask pause
    probe_ask ticks 800
    marks+=("$mode in $(vd_mark)")
    probe_ask play
    probe_ask ticks 1200
    marks+=("$mode out $(vd_mark)")
    probe_ask stop
    probe_ask ticks 800
done
probe_quit
load_stop

REPLY=$("$probe" steps "$judged")
p999=$(field p999)
echo "the music's own steps: 99.9th percentile $p999"
bad=0 lost=0 stepped=0 silent=0
for entry in "${marks[@]}"; do
    read -r mode kind arg mark <<<"$entry"
    if [ "$kind" = jump ]; then
        REPLY=$("$probe" jump "$judged" "$VD_RECORDING" "$arg" "$mark" 0.6)
        echo "$mode: $REPLY"
        silence=$(awk -v h="$(field head_silent_ms)" 'BEGIN { print (h > 1 ? h : 1) }')
        # Tails ring on under the new section without note reset, so that it resembles its
        # fresh rendering less, yet is still found at its one clear peak.
        found=0.9
        [ "$mode" = posreset ] || found=0.4
        if ! gt "$(field corr)" "$found"; then
            echo "  section $arg not found after the click" >&2
            bad=1 lost=$((lost + 1))
            continue
        fi
        # The new section crosses in over a short fade: where it begins with an attack of its
        # own, what is left after taking its fresh rendering away holds up to that attack (the
        # faded part), though the recording itself is smooth there.
        # Without note reset the old notes ring on under the new section, and where they ring
        # loud the two add their steps: up to 0.083 against the music's 0.081 was measured
        # there, where a cut of the old music is a step of 0.13 and more.
        # The old music's own attacks (a beat's, every 166 ms in section 2, at 0.19) stand
        # above the 99.9th percentile: what is heard of it at the splice is judged against
        # its steps over the second before.
        # Both bounds take the tails' share in that mode (0.1272 was measured past an old
        # step of 0.1238).
        own=$(awk -v p="$p999" -v o="$(field old_step)" 'BEGIN { print (o > p ? o : p) }')
        [ "$mode" = posreset ] || own=$(awk -v p="$own" 'BEGIN { print 1.25 * p }')
        allowed=$(awk -v p="$own" -v h="$(field head_step)" 'BEGIN { print (h > p ? h + p : p) }')
        if gt "$(field rest_step)" "$allowed"; then
            echo "  a step of $(field rest_step) at the splice, the music's own go up to $allowed" >&2
            bad=1 stepped=$((stepped + 1))
        fi
        if gt "$(field silent_ms)" "$silence"; then
            echo "  $(field silent_ms) ms of silence at the splice" >&2
            bad=1 silent=$((silent + 1))
        fi
    else
        mark=$arg
        REPLY=$("$probe" edge "$VD_RECORDING" "$mark" 0.6 "$kind")
        echo "$mode: $REPLY"
        if [ "$(field "$kind")" = none ]; then
            echo "  no $kind edge after the call" >&2
            bad=1
        else
            # A stop's fade is the sound's last (or a comeback's its first) 5 ms, and no step
            # there may stand out above the music's own over the second beside it. A cut is a
            # step of the whole amplitude, up to 0.4 and more here.
            allowed=$(awk -v p="$p999" -v m="$(field music_step)" 'BEGIN { print (m > p ? m : p) }')
            if gt "$(field step)" "$allowed"; then
                echo "  a step of $(field step) where the sound goes $kind, the music's own go up to $allowed" >&2
                bad=1
            fi
        fi
    fi
done
[ "$bad" -eq 0 ] ||
    vd_die "splices with steps or silence the music does not have (of $((2 * ${#orders[@]})) jumps $silent with silence, $stepped with a step, $lost not found)"
echo "splices ($VD_SOUND${loaded:+, every core busy}${music_kind:+, $music_kind}): ${#orders[@]} jumps a mode, no step above the music's own, no silent run"
