# A busy machine for the cases that depend on timing: one CPU-bound process per core at
# normal priority, as a user's compile or game would keep them. Sourced. Each process runs in
# a process group of its own; after tests/support/virtual-desktop.sh, vd_cleanup ends them
# with the rest of the case, and elsewhere the caller sets `trap load_stop EXIT` (load_stop
# keeps the exit status). Each also ends on its own within a fraction of a second once the
# shell that started it is gone, and after LOAD_MAX_SECONDS at the latest, so that nothing
# outlives a case however it ends.
#
#   load_start [N]   starts N busy processes (default: one per core, `nproc`)
#   load_stop        ends them and waits for them
# shellcheck shell=bash

LOAD_PIDS=()
LOAD_MAX_SECONDS=${LOAD_MAX_SECONDS:-600}

load_start() {
    local n=${1:-$(nproc)} owner=$$ _
    for _ in $(seq 1 "$n"); do
        # Pure user time between checks of the owner: no sleep, no I/O.
        # shellcheck disable=SC2016 # expanded by the inner shell
        setsid timeout "$LOAD_MAX_SECONDS" bash -c \
            'while kill -0 "$1" 2>/dev/null; do for ((i = 0; i < 100000; ++i)); do :; done; done' \
            load "$owner" </dev/null >/dev/null 2>&1 &
        LOAD_PIDS+=("$!")
        # shellcheck disable=SC2034 # vd_cleanup's list, when the virtual desktop is sourced
        [ -z "${VD_GROUPS+x}" ] || VD_GROUPS+=("$!")
    done
    echo "load: $n CPU-bound processes on $(nproc) cores"
}

load_stop() {
    local status=$? pid
    for pid in "${LOAD_PIDS[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || true
    done
    for pid in "${LOAD_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    LOAD_PIDS=()
    return "$status"
}
