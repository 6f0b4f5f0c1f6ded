#!/usr/bin/env bash
# Runs the libFuzzer target over the seed corpus for a number of seconds:
#   run.sh BUILD_DIR SECONDS
# The corpus it grows is kept in BUILD_DIR between runs. A crash, a hang (a unit over 25 s:
# the window would freeze that long) or a leak leaves its
# input in BUILD_DIR/fuzz-artifacts and fails the run; keep the input in tests/fuzz/regressions.
set -euo pipefail

build=${1:?usage: run.sh BUILD_DIR SECONDS}
seconds=${2:-60}
fuzzer=$build/tests/fuzz/fuzz_load
seeds=$build/fuzz-seeds
corpus=$build/fuzz-corpus
artifacts=$build/fuzz-artifacts
log=$build/fuzz.log

"$build/tests/fuzz/fuzz_make_corpus" "$seeds" >/dev/null
mkdir -p "$corpus" "$artifacts"

# Offline rendering needs no sound card; keep SDL from looking for one all the same.
export SDL_AUDIODRIVER=dummy
# Every jump builds a fresh engine instance, and libopenmpt's are large: ASan's defaults
# (30-frame allocation stacks, a 256 MB quarantine, filling each block) cost 3x the run time.
# A run with a finding is replayed with the defaults by the regression test.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:malloc_context_size=2:quarantine_size_mb=16:max_free_fill_size=0:max_malloc_fill_size=0}

# The leaks of third-party libraries that the tests set aside are set aside here too.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/../sanitizers/lsan.supp:print_suppressions=0}

status=0
"$fuzzer" "$corpus" "$seeds" \
    -max_total_time="$seconds" \
    -timeout=25 \
    -rss_limit_mb=2048 \
    -malloc_limit_mb=1024 \
    -max_len=65536 \
    -print_final_stats=1 \
    -artifact_prefix="$artifacts/" \
    >"$log" 2>&1 || status=$?

execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
found=$(find "$artifacts" -type f | wc -l)
echo "fuzz_load: ${seconds}s, ${execs:-?} executions, ${rate:-?} exec/s, corpus $(find "$corpus" -type f | wc -l) inputs, ${found} artifacts (log: $log)"
if [ "$status" -ne 0 ]; then
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -n 5 >&2 || true
    echo "fuzz_load failed (exit $status); inputs in $artifacts" >&2
    exit "$status"
fi
