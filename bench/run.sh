#!/usr/bin/env bash
# Runs every benchmark of a Release build and prints one line per figure: the figure, its
# reference measured in the same run, their ratio and the goal. Never fails on a missed goal.
#
#   bash bench/run.sh BUILD_DIR
#   BENCH_QUICK=1           short runs, for trying the benchmarks out (figures not comparable)
#   BENCH_REPS, BENCH_RUNS, BENCH_CPU_RUNS  repetitions of the render pairs, the whole-program
#                           pairs and the 30 s playback pairs (defaults 5, 5, 3)
set -euo pipefail

build=${1:-build-release}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$(cd "$build/bench" && pwd)

if [[ ${BENCH_QUICK:-0} == 1 ]]; then
    export BENCH_RENDER_SECONDS=${BENCH_RENDER_SECONDS:-60} BENCH_REPS=${BENCH_REPS:-3}
    export BENCH_RUNS=${BENCH_RUNS:-2} BENCH_PLAY_SECONDS=${BENCH_PLAY_SECONDS:-5}
fi
export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}

printf '%-44s %-15s | %-34s %-15s | %-13s | %s\n' figure value reference value ratio goal
# A benchmark that cannot run says so in its line; the run goes on and ends with 0.
"$bin/bench_render" "$root" 2>/dev/null || echo "render figures: the benchmark failed"
"$bin/bench_device" "$root" 2>/dev/null || echo "device figures: the benchmark failed"
"$bin/bench_whole" "$bin" "$root" || echo "whole-program figures: the benchmark failed"
exit 0
