#!/usr/bin/env bash
# A demonstration of Tunvane on a virtual screen with a sound server of its own: opens the
# example music through the real file dialog, plays each section, pauses, plays and stops,
# and leaves a recording of what it played and a screenshot after every step.
#
#   tools/demo/demo.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
exe="$build/Tunvane"
example="$root/examples/tunvane-example.umx"
out="$build/demo"

# shellcheck source=tests/support/virtual-desktop.sh
source "$root/tests/support/virtual-desktop.sh"

[ -x "$exe" ] || vd_die "$exe is not built"
[ -f "$example" ] || vd_die "$example is missing"

vd_init
trap vd_on_exit EXIT
# A scripted run leaves the user's settings (the last folder, Qt's dialog state) as they were.
export HOME="$VD_DIR/home" XDG_CONFIG_HOME="$VD_DIR/home/config"
export XDG_CACHE_HOME="$VD_DIR/home/cache" XDG_DATA_HOME="$VD_DIR/home/data"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
rm -rf "$out"
mkdir -p "$out"

vd_start_x
vd_start_pulse
vd_start_recording "$VD_DIR/recording.raw"
echo "Virtual screen $DISPLAY (1024x768), PulseAudio with a null sink, recording its monitor."

step=0
shot() {
    step=$((step + 1))
    local file
    file=$(printf '%s/%02d-%s.png' "$out" "$step" "$1")
    vd_screenshot "$file"
    printf '  %-28s %s\n' "$2" "${file#"$root"/}"
}

vd_start_tunvane "$exe"
main=$(vd_wait_window Tunvane 20) || vd_die "Tunvane's window did not come up; its output: $(cat "$VD_DIR/tunvane.log")"
vd_measure "$main"
vd_focus "$main"
echo "Tunvane is up: window ${VD_WIN_W}x${VD_WIN_H} at ${VD_WIN_X},${VD_WIN_Y}, dialog base units ${VD_BX}x${VD_BY}."
sleep 0.5
shot started "started"

vd_open_file "$example"
vd_focus "$main"
sleep 2.5
shot opened "opened the example (Ambient)"
# The window alone, playing: the software centres' screenshot (dist/screenshot.png).
import -window "$main" "$out/window.png"
printf '  %-28s %s\n' "the window alone" "${out#"$root"/}/window.png"

for section in Death "Ambient #2" Combat Conversation Outro Ambient; do
    vd_click "$section"
    sleep 3
    shot "$(echo "$section" | tr -cd 'A-Za-z0-9')" "played $section"
done

vd_click Pause
sleep 2
shot paused "paused"
vd_click Play
sleep 2
shot playing "played on"
vd_click Stop
sleep 1.5
shot stopped "stopped"

vd_focus "$main"
vd_key Escape
rc=$(vd_wait_exit 10) || vd_die "Tunvane did not end after Escape"
echo "Pressed Escape: Tunvane ended with exit code $rc."

sleep 0.2
vd_raw_to_wav "$VD_DIR/recording.raw" "$out/tunvane-demo.wav"
echo "Recording of what Tunvane played: ${out#"$root"/}/tunvane-demo.wav"
echo "Screenshots: ${out#"$root"/}/*.png"
[ "$rc" -eq 0 ] || vd_die "Tunvane ended with exit code $rc"
bash "$here/check.sh" "$out"
