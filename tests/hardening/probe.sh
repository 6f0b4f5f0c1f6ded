# Talking to click_probe from a hardening script, and the verdicts on what it answers.
# Sourced after tests/support/virtual-desktop.sh, by scripts that name audio_probe `probe`.
# shellcheck shell=bash

# How long a click may keep the UI thread. A click that waits for the server or for an
# engine instance takes hundreds of milliseconds; a click that does not takes well under one.
# A loaded machine may preempt the probe in a few clicks, hence the two bounds.
CLICK_LIMIT_MS=10
CLICK_HARD_LIMIT_MS=50
CLICKS_OVER_LIMIT=2
# Engine instances alive at once with note reset (no tails): the one playing, one fading
# out, one on its way, the spare and one being given back.
INSTANCE_BOUND=5

# Starts click_probe $1 on music $2 (extra arguments follow), its input and output through
# FIFOs held open at both ends here, so that neither side ever blocks on opening them.
probe_start() {
    mkfifo "$VD_DIR/probe.in" "$VD_DIR/probe.out"
    exec 7<>"$VD_DIR/probe.in" 8<>"$VD_DIR/probe.out"
    # A command put in the background reads /dev/null unless it names its own input.
    # shellcheck disable=SC2016 # expanded by the inner shell
    vd_spawn bash -c 'in=$1; shift; exec "$@" <"$in"' probe "$VD_DIR/probe.in" "$@" \
        >"$VD_DIR/probe.out" 2>"$VD_DIR/click_probe.log"
    PROBE_PID=$VD_LAST_PID
}

# Sends one command and reads its answer into REPLY, within PROBE_REPLY_SECONDS (90 s: 30
# clicks that each wait seconds for a hung server still answer within that).
probe_ask() {
    probe_send "$@"
    probe_reply "$@"
}

# The two halves of probe_ask, for a look at the probe while it carries a command out.
probe_send() {
    echo "$*" >&7
}

probe_reply() {
    local _
    for _ in $(seq 1 "${PROBE_REPLY_SECONDS:-90}"); do
        if IFS= read -r -t 1 REPLY <&8; then
            echo "$*: $REPLY"
            return 0
        fi
        vd_gone "$PROBE_PID" && vd_die "click_probe ended on '$*'"
    done
    vd_die "click_probe did not answer '$*' within 90 s"
}

# Ends the probe; the library's own end must not hang either.
probe_quit() {
    echo quit >&7
    vd_wait_for 10 vd_gone "$PROBE_PID" || vd_die "click_probe did not end after quit"
}

# The word after $1 in REPLY.
field() {
    awk -v key="$1" '{ for (i = 1; i < NF; ++i) if ($i == key) { print $(i + 1); exit } }' \
        <<<"$REPLY"
}

size_at_least() { [ "$(stat -c %s "$1")" -ge "$2" ]; }

gt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

# The last "clicks" answer: quick, and within the instance bound.
expect_quick_clicks() {
    local over max instances
    over=$(field over10) max=$(field max_ms) instances=$(field max_instances)
    [ -n "$over" ] || vd_die "no click figures $1: $REPLY"
    if [ "$over" -gt "$CLICKS_OVER_LIMIT" ] || gt "$max" "$CLICK_HARD_LIMIT_MS"; then
        vd_die "clicks $1 kept the UI thread: $over over $CLICK_LIMIT_MS ms, the longest $max ms"
    fi
    [ "$instances" -le "$INSTANCE_BOUND" ] ||
        vd_die "$instances engine instances alive at once $1 (bound $INSTANCE_BOUND)"
}

# The recording $1 holds music over the second after mark $2, for a listener: $3 says what.
expect_heard() {
    local level rms need
    need=$(awk -v m="$2" -v r="$VD_RATE" 'BEGIN { printf "%d", (m + 1) * r * 4 }')
    vd_wait_for 10 size_at_least "$1" "$need" || vd_die "$3: the recording stopped growing"
    # shellcheck disable=SC2154 # audio_probe, named by the script that sources this
    level=$("$probe" level "$1" "$2" 1.0)
    rms=$(awk '{ print $2 }' <<<"$level")
    gt "$rms" -40 || vd_die "$3: not heard ($level)"
    echo "$3: heard, $level"
}
