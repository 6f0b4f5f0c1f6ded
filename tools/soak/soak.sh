#!/usr/bin/env bash
# Soak: drives the real Tunvane window on a private desktop (Xvfb, a PulseAudio of its own)
# for a given time with random clicks (sections, Pause, Play, Stop, Open then Cancel,
# reopen), records its resident memory and CPU time each minute, and says whether memory
# grew. Not part of the test suite: it takes as long as it is told to.
#
#   soak.sh [SECONDS [TUNVANE [MUSIC]]]      (defaults: 1800, build/Tunvane, the example)
# Figures go to stdout and, as CSV, to soak-<date>.csv in the current folder.
# SOAK_ACTIONS picks the actions (comma-separated, of: sections, transport, open, reopen) to
# find which of them makes memory grow.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
duration=${1:-1800}
exe=${2:-$src/build/Tunvane}
music=${3:-$src/examples/tunvane-example.umx}
csv=${SOAK_CSV:-soak-$(date +%Y%m%d-%H%M%S).csv}
# Growth above this between the warmed-up start and the end counts as growing.
limit_kb=${SOAK_LIMIT_KB:-4096}

[ -x "$exe" ] || { echo "no executable: $exe" >&2; exit 2; }
[ -f "$music" ] || { echo "no music: $music" >&2; exit 2; }

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"
vd_init
trap vd_on_exit EXIT

vd_start_x
vd_start_pulse
vd_start_tunvane "$exe"
VD_MAIN=$(vd_wait_window Tunvane 30) || vd_die "no window named Tunvane came up"
vd_measure "$VD_MAIN"
vd_focus "$VD_MAIN"
vd_wait_for 10 pgrep -P "$VD_TUNVANE_PID" -x Tunvane || vd_die "no Tunvane process"
pid=$(pgrep -P "$VD_TUNVANE_PID" -x Tunvane | head -n1)
ticks=$(getconf CLK_TCK)

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }
# utime + stime, in clock ticks (fields 14 and 15 after the parenthesised name).
cpu_ticks() { sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'; }

# The visible windows other than the main one that have a name: the file dialog, a message box.
modals() {
    local w
    for w in $(xdotool search --onlyvisible --name '.+' 2>/dev/null); do
        [ "$w" != "$VD_MAIN" ] && echo "$w"
    done
    return 0
}

# Waits up to $1 seconds for a modal window to come up and prints it.
wait_modal() {
    local deadline=$((SECONDS + $1)) w
    while [ "$SECONDS" -lt "$deadline" ]; do
        w=$(modals | head -n1)
        [ -n "$w" ] && { echo "$w"; return 0; }
        sleep 0.1
    done
    return 1
}

# Cancels whatever modal window is left (a click that came too early on a busy machine)
# and gives the main window the focus back. Counts the times it had to.
misses=0
settle() {
    local i w
    for i in $(seq 1 20); do
        w=$(modals | head -n1)
        if [ -z "$w" ]; then
            vd_focus "$VD_MAIN"
            return 0
        fi
        [ "$i" -eq 1 ] || misses=$((misses + 1))
        vd_focus "$w"
        vd_key Escape
        sleep 0.5
    done
    vd_die "a modal window does not go away: Tunvane does not answer"
}

open_then_cancel() {
    vd_click "Open UMX..."
    if ! wait_modal 30 >/dev/null; then
        misses=$((misses + 1))
        return 0
    fi
    sleep 0.2
    settle
}

reopen() {
    local w
    vd_click "Open UMX..."
    if ! w=$(wait_modal 30); then
        misses=$((misses + 1))
        return 0
    fi
    vd_focus "$w"
    vd_type_path "$music"
    local deadline=$((SECONDS + 30))
    while [ -n "$(modals)" ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
    settle
}

actions=()
IFS=, read -r -a kinds <<<"${SOAK_ACTIONS:-sections,transport,open,reopen}"
for kind in "${kinds[@]}"; do
    case $kind in
    sections) actions+=("Ambient" "Death" "Ambient #2" "Combat" "Conversation" "Outro") ;;
    transport) actions+=("Pause" "Play" "Stop") ;;
    open | reopen) actions+=("$kind") ;;
    *) vd_die "unknown action kind: $kind" ;;
    esac
done
reopen

echo "minute,rss_kb,cpu_s_in_minute,actions" >"$csv"
printf '%6s %10s %12s %8s\n' minute rss_kb cpu_s/min actions
start=$SECONDS
next=60
minute=0
count=0
last_cpu=$(cpu_ticks)
rss=()
while [ $((SECONDS - start)) -lt "$duration" ]; do
    vd_running || vd_die "Tunvane ended during the soak (exit $(cat "$VD_DIR/tunvane.rc" 2>/dev/null))"
    a=${actions[RANDOM % ${#actions[@]}]}
    case $a in
    open) open_then_cancel ;;
    reopen) reopen ;;
    *)
        vd_click "$a"
        # A modal window left from an earlier action would swallow the clicks.
        [ -z "$(modals)" ] || settle
        ;;
    esac
    count=$((count + 1))
    sleep "0.$((2 + RANDOM % 7))"
    if [ $((SECONDS - start)) -ge "$next" ]; then
        minute=$((minute + 1))
        next=$((next + 60))
        now_cpu=$(cpu_ticks)
        cpu=$(awk -v d=$((now_cpu - last_cpu)) -v t="$ticks" 'BEGIN { printf "%.2f", d / t }')
        last_cpu=$now_cpu
        r=$(rss_kb)
        rss+=("$r")
        echo "$minute,$r,$cpu,$count" >>"$csv"
        printf '%6d %10d %12s %8d\n' "$minute" "$r" "$cpu" "$count"
    fi
done

vd_focus "$VD_MAIN"
vd_key Escape
rc=$(vd_wait_exit 15) || vd_die "Tunvane did not end after Escape"

# Warm-up: the first minutes fill caches (fonts, the file dialog and its model, a second
# engine instance, malloc's arenas) as each kind of action first happens; it is a sixth of
# the run, at least five minutes. After it, resident memory swings by a megabyte or two as
# malloc keeps and returns pages, so single samples are not compared: the verdict takes the
# least-squares trend over the rest of the run and the medians of its first and last five
# minutes.
n=${#rss[@]}
warm=$((n / 6 > 5 ? n / 6 : 5))
if [ "$n" -lt $((warm + 5)) ]; then
    echo "too short for a verdict: $n minute(s); exit code $rc"
    exit 0
fi
read -r first last trend min max < <(printf '%s\n' "${rss[@]:warm}" | awk '
    { y[NR] = $1 }
    END {
        n = NR
        for (i = 1; i <= n; ++i) { sx += i; sy += y[i]; sxx += i * i; sxy += i * y[i] }
        slope = (n * sxy - sx * sy) / (n * sxx - sx * sx)
        min = max = y[1]
        for (i = 1; i <= n; ++i) { if (y[i] < min) min = y[i]; if (y[i] > max) max = y[i] }
        printf "%d %d %d %d %d\n", median(1), median(n - 4), slope * (n - 1), min, max
    }
    function median(from,    k, j, t, a) {
        for (k = 0; k < 5; ++k) a[k] = y[from + k]
        for (k = 0; k < 5; ++k) for (j = k + 1; j < 5; ++j) if (a[j] < a[k]) { t = a[k]; a[k] = a[j]; a[j] = t }
        return a[2]
    }')
echo "after $warm minutes of warm-up: rss $min..$max kB; median of the first five minutes $first kB, of the last five $last kB; trend over the rest $trend kB; $count actions ($misses clicks repeated or missed on a busy machine); exit code $rc"
if [ "$trend" -gt "$limit_kb" ] || [ $((last - first)) -gt "$limit_kb" ]; then
    echo "memory GREW by more than $limit_kb kB"
    exit 1
fi
echo "memory flat (within $limit_kb kB)"
