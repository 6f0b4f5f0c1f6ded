#!/usr/bin/env bash
# The sound server dies (killed) or hangs (SIGSTOP) while the music plays, and the listener
# clicks 30 section buttons: every click returns at once on the UI thread, the engine
# instances stay within the library's bound, and the sound comes back once a server is
# back on the same socket (killed) or goes on once the server runs again (stopped). The
# click_probe drives the real library from its main thread exactly as the window does;
# the server is real (VD_SOUND=pulse|pipewire) and is heard at its null sink's monitor.
#
#   server_trouble.sh killed|stopped CLICK_PROBE AUDIO_PROBE SOURCE_DIR
set -euo pipefail

mode=${1:?killed or stopped}
clicker=${2:?click_probe}
probe=${3:?audio_probe}
src=${4:?source dir}
music="$src/examples/tunvane-example.umx"

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"
# shellcheck source=tests/hardening/probe.sh
source "$src/tests/hardening/probe.sh"

vd_init
trap vd_on_exit EXIT

vd_start_sound
vd_start_recording "$VD_DIR/first.raw"
probe_start "$clicker" "$music"
probe_ask init
[ "$(field init)" = ok ] || vd_die "Init failed: $REPLY"
[ "$(field output)" = pulse ] || vd_die "Init chose the $(field output) output where a pulse server answers"
# With note reset no tails ring, so that the bound is the same whatever the module's size.
probe_ask load posreset
[ "$(field load)" = ok ] || vd_die "the music did not load and play: $REPLY"
probe_ask ticks 1500
expect_heard "$VD_DIR/first.raw" "$(vd_mark)" "the music before the server's trouble"

# Clicks while the server is well, for the record.
probe_ask clicks 6 300
expect_quick_clicks "with the server running"

case $mode in
killed)
    vd_stop_sound
    probe_ask ticks 500
    probe_ask clicks 30 150
    expect_quick_clicks "with the server killed"
    probe_ask ticks 500
    # A server comes back on the same socket: the next click is heard on it.
    vd_start_sound
    vd_start_recording "$VD_DIR/second.raw"
    probe_ask ticks 500
    recording="$VD_DIR/second.raw"
    ;;
stopped)
    vd_sound_signal STOP
    probe_ask ticks 500
    probe_ask clicks 30 150
    expect_quick_clicks "with the server stopped"
    probe_ask ticks 500
    vd_sound_signal CONT
    probe_ask ticks 1000
    recording="$VD_DIR/first.raw"
    ;;
*) vd_die "mode '$mode' is neither killed nor stopped" ;;
esac

probe_ask section 3
probe_ask ticks 300
heard=$(vd_mark)
probe_ask ticks 1500
expect_heard "$recording" "$heard" "a section clicked after the server came back"

probe_quit
echo "server $mode ($VD_SOUND): clicks answered at once, instances within the bound, the music heard again"
