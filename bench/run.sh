#!/usr/bin/env bash
# Runs every benchmark of a Release build and prints one line per figure: the figure and its
# reference (medians), the median of the per-pair ratios with its interquartile range, and
# the goal with its verdict ("noisy" when the range is wider than the distance to the goal).
# Never fails on a missed goal.
#
#   bash bench/run.sh BUILD_DIR
#   BENCH_QUICK=1        short runs, for trying the benchmarks out (figures not comparable)
#   BENCH_PAIRS          pairs per figure (default 11)
#   BENCH_PLAY_SECONDS   the playback CPU window (default 10)
#   BENCH_PEERS=0        leaves out the peers (openmpt123, qmmp, audacious)
#   BENCH_ONLY=REGEX     runs only the parts whose names match: render, device, jump, floor,
#                        export, peers, monitor (clicks heard at a server's monitor), server (the
#                        audio path against openmpt123 on a server), rest (no file, stopped
#                        and paused against audacious on a server), load (dropouts on a
#                        busy machine against openmpt123 on a server), recording (an Ogg
#                        package against ogg123 playing the same Ogg on a server)
#   BENCH_LOAD_SECONDS   each run of the load part (default 20)
#   BENCH_REST_SECONDS   the window of the rest part (default 5)
#   BENCH_SERVERS        the sound servers of the monitor and server parts (default
#                        "pulse pipewire")
#   VD_PULSE_SUSPEND_ON_IDLE  seconds before PulseAudio suspends an idle sink, as a desktop's
#                        does (default 5; empty: never, a bare null sink)
set -euo pipefail

build=${1:-build-release}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$(cd "$build/bench" && pwd)

if [[ ${BENCH_QUICK:-0} == 1 ]]; then
    export BENCH_RENDER_SECONDS=${BENCH_RENDER_SECONDS:-60} BENCH_PAIRS=${BENCH_PAIRS:-3}
    export BENCH_PLAY_SECONDS=${BENCH_PLAY_SECONDS:-3} BENCH_JUMP_RUNS=${BENCH_JUMP_RUNS:-1}
fi
export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy
# The players get a runtime folder, home and settings of their own, never the user's.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export XDG_RUNTIME_DIR=$scratch/runtime HOME=$scratch/home XDG_CONFIG_HOME=$scratch/home/config
export XDG_CACHE_HOME=$scratch/home/cache
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" && chmod 700 "$XDG_RUNTIME_DIR"

printf '%s, %s pairs, started %s\n' "$(uname -m)" "${BENCH_PAIRS:-11}" "$(date -u +%H:%M:%S)"
printf '%-44s %-15s | %-36s %-15s | %-27s | %s\n' figure value reference value \
    "ratio (median, IQR)" goal
want() { [[ -z ${BENCH_ONLY:-} || $1 =~ $BENCH_ONLY ]]; }
# A benchmark that cannot run says so in its line; the run goes on and ends with 0.
if want render; then
    "$bin/bench_render" "$root" 2>/dev/null || echo "render figures: the benchmark failed"
fi
if want device; then
    "$bin/bench_device" "$root" 2>/dev/null || echo "device figures: the benchmark failed"
fi
if want jump; then
    "$bin/bench_jump" 2>/dev/null || echo "section click figures: the benchmark failed"
fi
if want floor; then
    "$bin/bench_whole" "$bin" "$root" floor || echo "floor figures: the benchmark failed"
fi
if want export; then
    "$bin/bench_export" "$root" 2>/dev/null || echo "export figures: the benchmark failed"
fi

# The peers are Debian's own packages, installed here when missing (the build never needs them).
peer_packages=(openmpt123 qmmp audacious audacious-plugins)
missing=()
for p in "${peer_packages[@]}"; do
    dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed || missing+=("$p")
done
if ! want peers && ! want rest && ! want load; then
    :
elif [[ ${BENCH_PEERS:-1} != 0 && ${#missing[@]} -gt 0 ]]; then
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo -n)
    echo "installing the peers: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null 2>&1 || echo "could not install ${missing[*]}"
fi

# On each sound server of its own (the virtual desktop's, with a null sink): section clicks
# heard at its monitor, the audio path against openmpt123 with the server's own CPU, the
# dropouts on a busy machine against openmpt123's, and the player at rest against audacious
# at rest.
for server in ${BENCH_SERVERS:-pulse pipewire}; do
    want monitor || want server || want rest || want load || want recording || break
    (
        # shellcheck source=tests/support/virtual-desktop.sh
        source "$root/tests/support/virtual-desktop.sh"
        VD_SOUND=$server
        # As on a desktop, each server suspends a sink that has been idle for 5 s: PulseAudio
        # by its default.pa's module-suspend-on-idle, PipeWire by WirePlumber's own default.
        export VD_PULSE_SUSPEND_ON_IDLE=${VD_PULSE_SUSPEND_ON_IDLE-5}
        export BENCH_IDLE_SUSPEND=${VD_PULSE_SUSPEND_ON_IDLE:-0}
        vd_init
        trap vd_on_exit EXIT
        vd_start_x
        vd_start_sound
        vd_start_dbus
        export QT_QPA_PLATFORM=xcb BENCH_SERVER=$server BENCH_MONITOR="$VD_SINK.monitor"
        export BENCH_SERVER_PIDS="${VD_SOUND_PIDS[*]}"
        if want monitor; then
            "$bin/bench_monitor" "$server" 2>/dev/null ||
                echo "monitor figures ($server): the benchmark failed"
        fi
        if want server; then
            command -v openmpt123 >/dev/null || { echo "server figures: no openmpt123"; exit 0; }
            "$bin/bench_whole" "$bin" "$root" server ||
                echo "server figures ($server): the benchmark failed"
        fi
        if ! want recording; then
            :
        elif ! command -v ogg123 >/dev/null; then
            echo "recording figures: no ogg123"
        else
            "$bin/bench_whole" "$bin" "$root" recording ||
                echo "recording figures ($server): the benchmark failed"
        fi
        if want load; then
            command -v openmpt123 >/dev/null || { echo "load figures: no openmpt123"; exit 0; }
            bash "$root/bench/load.sh" "$bin" "$root" ||
                echo "load figures ($server): the benchmark failed"
        fi
        if want rest && [[ ${BENCH_PEERS:-1} != 0 ]]; then
            command -v audacious >/dev/null || { echo "rest figures: no audacious"; exit 0; }
            "$bin/bench_whole" "$bin" "$root" rest ||
                echo "rest figures ($server): the benchmark failed"
        fi
    ) || echo "figures on $server: its virtual desktop did not start"
done

peers_missing=""
for tool in openmpt123 qmmp audacious Xvfb pulseaudio pactl xdotool; do
    command -v "$tool" >/dev/null || peers_missing+=" $tool"
done
if ! want peers; then
    :
elif [[ ${BENCH_PEERS:-1} == 0 ]]; then
    echo "peer figures: left out (BENCH_PEERS=0)"
elif [[ -n $peers_missing ]]; then
    echo "peer figures: skipped, not installed:$peers_missing"
else
    # The peers and ours on one virtual screen and one sound server with a null sink.
    (
        # shellcheck source=tests/support/virtual-desktop.sh
        source "$root/tests/support/virtual-desktop.sh"
        vd_init
        trap vd_on_exit EXIT
        vd_start_x
        vd_start_pulse
        vd_start_dbus
        export QT_QPA_PLATFORM=xcb
        "$bin/bench_whole" "$bin" "$root" peers || echo "peer figures: the benchmark failed"
    )
fi
printf 'ended %s\n' "$(date -u +%H:%M:%S)"
exit 0
