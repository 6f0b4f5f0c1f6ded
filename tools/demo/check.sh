#!/usr/bin/env bash
# Checks what a demonstration left: a screenshot of every step and of the window alone, and
# a recording that holds sound.
#
#   tools/demo/check.sh DEMO_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:?usage: check.sh DEMO_DIR}
# A recording below this (dB below full scale, RMS over all of it) heard nothing.
floor_db=-40
# shellcheck source=tests/support/virtual-desktop.sh
source "$here/../../tests/support/virtual-desktop.sh"

# The steps demo.sh takes a screenshot after, in order.
steps=(started opened Death Ambient2 Combat Conversation Outro Ambient paused playing stopped)
shots=()
for i in "${!steps[@]}"; do
    shots+=("$(printf '%02d-%s.png' $((i + 1)) "${steps[$i]}")")
done
shots+=(window.png)
for shot in "${shots[@]}"; do
    # A PNG begins with these eight bytes.
    [ "$(head -c 8 "$out/$shot" 2>/dev/null | od -An -t x1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
        vd_die "$out/$shot is missing or not a PNG"
done
wav="$out/tunvane-demo.wav"
[ -s "$wav" ] || vd_die "$wav is missing"
level=$(vd_level_db "$wav" 44)
awk -v l="$level" -v f="$floor_db" 'BEGIN { exit !(l > f) }' ||
    vd_die "$wav is silent: level $level dB RMS, floor $floor_db dB"
echo "demonstration: ${#shots[@]} screenshots, recording $(stat -c %s "$wav") bytes at $level dB RMS"
