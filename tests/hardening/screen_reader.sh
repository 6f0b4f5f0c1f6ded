#!/usr/bin/env bash
# A screen reader reads the whole window, hidden windows and all, after every step of the
# user's: the program must never crash under it. An AT-SPI client (atspi_dump.py --serve)
# walks every object of the application and reads it as a reader does.
#
#   broken:   each round a new start, "Open UMX...", a file that holds no music, the
#             message, Enter: the program ends with 1, never by a signal.
#   sections: one start; each round "Open UMX..." and a music of one order, then a click
#             on one section button after another (five ask for orders it lacks).
#
#   screen_reader.sh broken|sections ROUNDS TUNVANE ONE_ORDER SOURCE_DIR
set -euo pipefail

mode=${1:?broken or sections}
rounds=${2:?rounds}
exe=${3:?Tunvane executable}
one_order=${4:?one_order}
src=${5:?source dir}
python=${TUNVANE_PYTHON:-/usr/bin/python3}

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"

vd_init
trap vd_on_exit EXIT

vd_start_x
vd_start_dbus
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
vd_start_pulse

# The walker, through FIFOs held open at both ends here, so that neither side ever blocks
# on opening them.
mkfifo "$VD_DIR/walker.in" "$VD_DIR/walker.out"
exec 7<>"$VD_DIR/walker.in" 8<>"$VD_DIR/walker.out"
# shellcheck disable=SC2016 # expanded by the inner shell
vd_spawn bash -c 'in=$1; shift; exec "$@" <"$in"' walker "$VD_DIR/walker.in" \
    "$python" "$src/tests/e2e/atspi_dump.py" --serve >"$VD_DIR/walker.out" \
    2>"$VD_DIR/walker.log"
WALKER_PID=$VD_LAST_PID

# Sends one command to the walker; its answer goes to REPLY. A walk of a window that does
# not answer waits for the bus's own time-outs, hence the long bound.
ask() {
    echo "$*" >&7
    IFS= read -r -t 120 REPLY <&8 || vd_die "the walker did not answer '$*'"
    vd_gone "$WALKER_PID" && vd_die "the walker ended on '$*'"
    return 0
}

walk() {
    ask walk
    cells=${REPLY#*, }
    cells=${cells% cells}
    [ "$cells" -gt "${most_cells:-0}" ] && most_cells=$cells
    return 0
}

# How the program ended, for a verdict: "exit code N" or "signal N".
ending() {
    local rc
    rc=$(cat "$VD_DIR/tunvane.rc")
    if [ "$rc" -gt 128 ]; then
        echo "signal $((rc - 128))"
    else
        echo "exit code $rc"
    fi
}

# Fails when the program has ended, saying how and after what ($1).
expect_running() {
    vd_running || vd_die "round $round: Tunvane ended ($(ending)) $1; its output: $(cat "$VD_DIR/tunvane.log")"
}

# Ends the round with a verdict on how the program ended: $1 the exit code it must end with.
expect_end() {
    vd_wait_exit 15 >/dev/null || vd_die "round $round: Tunvane did not end $2"
    [ "$(ending)" = "exit code $1" ] ||
        vd_die "round $round: Tunvane ended ($(ending)) $2, expected exit code $1; its output: $(cat "$VD_DIR/tunvane.log")"
}

start() {
    # Out of the way: a pointer already where the next click goes makes xdotool's
    # synchronous move wait for a motion that never comes.
    xdotool mousemove 0 0
    vd_start_tunvane "$exe"
    VD_MAIN=$(vd_wait_window Tunvane 30) || vd_die "round $round: no window came up"
    vd_measure "$VD_MAIN"
    vd_focus "$VD_MAIN"
    ask wait "Open UMX..." 30
    [ "${REPLY%% *}" = found ] || vd_die "round $round: the window is not on the bus ($REPLY)"
}

# Through the program's file dialog, the walker reading it while it is up.
choose() {
    vd_click "Open UMX..."
    vd_wait_other_focus 15 "$VD_MAIN" >/dev/null ||
        vd_die "round $round: the file dialog did not come up"
    walk
    expect_running "while the walker read the file dialog"
    vd_type_path "$1"
}

broken="$VD_DIR/broken.umx"
head -c 4096 /dev/zero | tr '\0' 'x' >"$broken"
music="$VD_DIR/one-order.umx"
"$one_order" "$music" || vd_die "one_order did not write $music"
sections=(Death "Ambient #2" Combat Conversation Outro Ambient)
most_cells=0
clicks=0

case $mode in
broken)
    for round in $(seq 1 "$rounds"); do
        start
        choose "$broken"
        ask wait 'Failed to open UMX file.\nError code is: 6' 30
        expect_running "while the walker waited for the message"
        [ "${REPLY%% *}" = found ] || vd_die "round $round: no message ($REPLY)"
        walk
        vd_wait_other_focus 15 "$VD_MAIN" >/dev/null ||
            vd_die "round $round: the message box has no focus"
        walk
        expect_running "while the walker read the message"
        vd_key Return
        expect_end 1 "after the message"
    done
    ;;
sections)
    round=0
    start
    for round in $(seq 1 "$rounds"); do
        choose "$music"
        vd_focus "$VD_MAIN"
        walk
        expect_running "after the open"
        section=${sections[$(((round - 1) % ${#sections[@]}))]}
        vd_click "$section"
        clicks=$((clicks + 1))
        walk
        expect_running "after the click on $section"
    done
    vd_focus "$VD_MAIN"
    vd_key Escape
    expect_end 0 "after Escape"
    ;;
*) vd_die "mode '$mode' is not broken or sections" ;;
esac

# The walks must have reached the file dialog's list, or they proved nothing.
[ "$most_cells" -gt 0 ] || vd_die "no walk reached a list's cells"
echo "$mode: $rounds rounds, $clicks section clicks, no crash; the walks read up to $most_cells cells at once"
