#!/usr/bin/env bash
# `make run`: starts the built Tunvane on this desktop. With no display at all, runs the
# demonstration instead: Tunvane on a virtual screen with a sound server of its own.
#
#   tools/run.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec "$build/Tunvane"
fi

echo "No display here: running Tunvane on a virtual screen (Xvfb) with its own sound server (PulseAudio, null sink)."
exec bash "$here/demo/demo.sh" "$build"
