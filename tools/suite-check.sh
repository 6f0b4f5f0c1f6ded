#!/usr/bin/env bash
# Does the suite hold on a busy machine? Clones the committed tree into a folder of its own,
# runs `make test` there once on the machine as it is, then RUNS more times with a CPU-bound
# process on half of the cores (tests/support/load.sh), and prints each run's wall time and
# failures. The clone's first run includes its build; its time is shown apart.
#
#   tools/suite-check.sh [RUNS]     (default 5 busy runs; RUNS=0 runs only the quiet one)
#
# Exit status 0 only when every run had no failure.
set -u

runs=${1:-5}
repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel) || exit 2
work=$(mktemp -d "${TMPDIR:-/tmp}/tunvane-suite.XXXXXX")
log=$work/logs
mkdir -p "$log"
git clone -q "$repo" "$work/tree" || exit 2
cd "$work/tree" || exit 2
echo "suite-check: $(git log -1 --format='%h %s') on $(nproc) cores, in $work"

# Long enough for a whole run; the load also ends when this shell does.
export LOAD_MAX_SECONDS=3600
# shellcheck source=tests/support/load.sh disable=SC1091
. tests/support/load.sh
trap load_stop EXIT

start=$(date +%s)
make --no-print-directory build >"$log/build.txt" 2>&1 || {
    echo "suite-check: the build failed (see $log/build.txt)"
    exit 1
}
echo "build: $(($(date +%s) - start)) s"

failed=0
for ((run = 0; run <= runs; ++run)); do
    busy=0
    if ((run > 0)); then
        busy=$(($(nproc) / 2))
        ((busy > 0)) || busy=1
        load_start "$busy" >/dev/null
    fi
    start=$(date +%s)
    make --no-print-directory test >"$log/run$run.txt" 2>&1
    status=$?
    seconds=$(($(date +%s) - start))
    ((run > 0)) && load_stop
    summary=$(grep -E '^[0-9]+% tests passed' "$log/run$run.txt" | tail -1)
    printf 'run %d: %d busy, %d min %02d s, status %d: %s\n' "$run" "$busy" \
        $((seconds / 60)) $((seconds % 60)) "$status" "${summary:-no summary}"
    if ((status != 0)); then
        failed=1
        sed -n '/The following tests FAILED/,$p' "$log/run$run.txt" | sed 's/^/    /'
    fi
done
exit "$failed"
