#!/usr/bin/env bash
# No server of the pulse protocol answers: Init opens SDL's output at once and the music
# plays there. SDL is given its disk driver, which plays to a file at a device's pace, so that
# what it got can be looked at. The click_probe makes the window's calls on the real library.
#
#   no_pulse_server.sh CLICK_PROBE SOURCE_DIR
set -euo pipefail

clicker=${1:?click_probe}
src=${2:?source dir}
music="$src/examples/tunvane-example.umx"

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"
# shellcheck source=tests/hardening/probe.sh
source "$src/tests/hardening/probe.sh"

vd_init
trap vd_on_exit EXIT

export PULSE_SERVER="unix:$VD_DIR/no-server-here" PULSE_CLIENTCONFIG="$VD_DIR/client.conf"
printf 'autospawn = no\n' >"$PULSE_CLIENTCONFIG"
export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$VD_DIR/disk.raw"

probe_start "$clicker" "$music"
probe_ask init
[ "$(field init)" = ok ] || vd_die "Init failed with no pulse server: $REPLY"
[ "$(field output)" = sdl ] || vd_die "Init chose the $(field output) output, not SDL's"
gt 2000 "$(field ms)" || vd_die "Init took $(field ms) ms to fall back"
probe_ask load
[ "$(field load)" = ok ] || vd_die "the music did not load and play: $REPLY"
probe_ask ticks 2000
probe_quit
# SDL's device format here: float32 stereo; music is far from silence.
peak=$(tail -c 352800 "$SDL_DISKAUDIOFILE" | od -An -v -t f4 |
    awk '{ for (i = 1; i <= NF; ++i) { v = $i < 0 ? -$i : $i; if (v > m) m = v } } END { print m + 0 }')
gt "$peak" 0.05 || vd_die "what SDL's output got is silence (peak $peak)"
echo "no pulse server: Init fell back to SDL, which played the music (peak $peak)"
