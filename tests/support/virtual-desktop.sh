# A private desktop for running Tunvane without a real one: an X server (Xvfb) on a free
# display, a sound server of its own with a null sink whose monitor can be recorded
# (PulseAudio, or PipeWire with its pulse server and WirePlumber: VD_SOUND=pulse|pipewire),
# optionally a D-Bus session, and helpers that drive Tunvane with real input events (xdotool)
# at the controls' positions, which come from the program's own dialog template.
#
# Sourced by the demonstration (tools/demo/demo.sh), the end-to-end cases (tests/e2e), the
# hardening script (tests/hardening) and the soak (tools/soak). Everything started here runs
# in its own process group and is ended by vd_cleanup; callers set `trap vd_on_exit EXIT`
# right after vd_init.
# shellcheck shell=bash

VD_DIR=""
VD_GROUPS=()
VD_TUNVANE_PID=""
VD_SINK=tunvane_null
VD_RATE=44100
# Which server vd_start_sound starts: pulse or pipewire.
VD_SOUND=${VD_SOUND:-pulse}
# PipeWire's graph rate, Debian's default unless a caller needs the music's own.
VD_PIPEWIRE_RATE=48000
# The processes of the sound server started last, for vd_sound_signal and vd_stop_sound.
VD_SOUND_PIDS=()

vd_die() {
    echo "FAIL: $*" >&2
    exit 1
}

# Makes the work folder. The caller sets `trap vd_on_exit EXIT` right after.
vd_init() {
    VD_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tunvane-vd.XXXXXX")
    chmod 700 "$VD_DIR"
    # Nothing of the user's own session may leak in: no real display, bus or sound server.
    unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER
    # An address where no bus listens, until vd_start_dbus starts one: without any, libdbus
    # would autolaunch a session bus that outlives everything here.
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$VD_DIR/no-bus"
    export XDG_RUNTIME_DIR="$VD_DIR/runtime"
    mkdir -p "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
}

# Runs a command in a new process group of its own, in the background, and remembers the
# group so that vd_cleanup can end it with everything it started.
vd_spawn() {
    setsid "$@" &
    VD_GROUPS+=("$!")
    VD_LAST_PID=$!
}

vd_cleanup() {
    local pid
    for pid in "${VD_GROUPS[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null || true
    done
    # Bounded grace period, then the hard way.
    local _
    for _ in $(seq 1 30); do
        local alive=0
        for pid in "${VD_GROUPS[@]}"; do
            if kill -0 -- "-$pid" 2>/dev/null; then
                alive=1
            fi
        done
        [ "$alive" -eq 0 ] && break
        sleep 0.1
    done
    for pid in "${VD_GROUPS[@]}"; do
        kill -KILL -- "-$pid" 2>/dev/null || true
    done
    VD_GROUPS=()
    if [ -n "$VD_DIR" ] && [ -z "${VD_KEEP:-}" ]; then
        rm -rf "$VD_DIR"
    elif [ -n "$VD_DIR" ]; then
        echo "kept $VD_DIR" >&2
    fi
}

# What the processes said, for a run that failed: the end of each log.
vd_report() {
    local log
    for log in "$VD_DIR"/*.log; do
        [ -s "$log" ] || continue
        echo "--- $(basename "$log")" >&2
        tail -n 20 "$log" >&2
    done
}

# The EXIT trap: the logs when the run failed, then the end of everything started here.
vd_on_exit() {
    local status=$?
    if [ "$status" -ne 0 ] && [ -n "$VD_DIR" ]; then
        vd_report
    fi
    vd_cleanup
    exit "$status"
}

# Waits up to $1 seconds for the command after it to succeed.
vd_wait_for() {
    local timeout=$1
    shift
    local deadline=$((SECONDS + timeout))
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.1
    done
}

vd_start_x() {
    local fdfile="$VD_DIR/display"
    : >"$fdfile"
    # -displayfd lets the server pick a free display number itself, so that parallel runs
    # never collide.
    vd_spawn Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset \
        3>"$fdfile" 2>"$VD_DIR/xvfb.log"
    vd_wait_for 15 grep -q '[0-9]' "$fdfile" || vd_die "Xvfb did not start"
    DISPLAY=":$(tr -dc '0-9' <"$fdfile")"
    export DISPLAY
    vd_wait_for 10 xdpyinfo || vd_die "display $DISPLAY does not answer"
}

# The client side of the private sound server, whichever it is: the socket its pulse
# protocol listens on, and no server autospawned from the user's session.
vd_pulse_client() {
    local dir="$VD_DIR/pulse"
    mkdir -p "$dir"
    chmod 700 "$dir"
    printf 'autospawn = no\n' >"$dir/client.conf"
    export PULSE_RUNTIME_PATH="$dir" PULSE_STATE_PATH="$dir" PULSE_CLIENTCONFIG="$dir/client.conf"
    export PULSE_SERVER="unix:$dir/native"
    # Where the library falls back to SDL, SDL plays to the same server.
    export SDL_AUDIODRIVER=pulseaudio
}

vd_start_pulse() {
    vd_pulse_client
    local dir="$VD_DIR/pulse" extra=()
    # A desktop's PulseAudio (its default.pa) suspends a sink that nothing has played to for
    # a while; VD_PULSE_SUSPEND_ON_IDLE=SECONDS does the same here.
    [[ -n ${VD_PULSE_SUSPEND_ON_IDLE:-} ]] &&
        extra=(-L "module-suspend-on-idle timeout=$VD_PULSE_SUSPEND_ON_IDLE")
    # HOME only for the server: it keeps its cookie there.
    vd_spawn env HOME="$dir" pulseaudio -n --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no --disable-shm=yes --log-target=stderr \
        -L "module-null-sink sink_name=$VD_SINK rate=$VD_RATE channels=2 format=s16le" \
        -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" "${extra[@]}" \
        2>>"$VD_DIR/pulseaudio.log"
    VD_SOUND_PIDS=("$VD_LAST_PID")
    vd_wait_for 15 pactl info || vd_die "PulseAudio did not start"
}

# Writes the private configuration of PipeWire, its pulse server and WirePlumber under $1:
# the null sink made by the daemon itself, the pulse socket where vd_pulse_client looks,
# and no monitors of real devices, so that nothing of the machine's own hardware is used.
vd_pipewire_config() {
    local conf=$1/config
    mkdir -p "$conf/pipewire/pipewire.conf.d" "$conf/pipewire/pipewire-pulse.conf.d" \
        "$conf/wireplumber/main.lua.d" "$conf/wireplumber/bluetooth.lua.d"
    cat >"$conf/pipewire/pipewire.conf.d/50-tunvane.conf" <<END
context.properties = {
    default.clock.rate = $VD_PIPEWIRE_RATE
    default.clock.allowed-rates = [ $VD_PIPEWIRE_RATE ]
}
context.objects = [
    { factory = adapter
      args = {
          factory.name = support.null-audio-sink
          node.name = $VD_SINK
          node.description = "Null sink"
          media.class = Audio/Sink
          audio.position = [ FL FR ]
          object.linger = true
          monitor.channel-volumes = true
      }
    }
]
END
    cat >"$conf/pipewire/pipewire-pulse.conf.d/50-tunvane.conf" <<END
pulse.properties = {
    server.address = [ "unix:$VD_DIR/pulse/native" ]
}
END
    printf '%s\n' 'alsa_monitor.enabled = false' 'v4l2_monitor.enabled = false' \
        'libcamera_monitor.enabled = false' >"$conf/wireplumber/main.lua.d/51-tunvane.lua"
    printf '%s\n' 'bluez_monitor.enabled = false' \
        >"$conf/wireplumber/bluetooth.lua.d/51-tunvane.lua"
}

# True once the pulse server answers with the null sink as its default.
vd_sink_is_default() {
    pactl info 2>/dev/null | grep -qx "Default Sink: $VD_SINK"
}

# PipeWire headless, as a desktop runs it: the daemon, WirePlumber as its session manager
# and pipewire-pulse, at the graph rate VD_PIPEWIRE_RATE, their sockets in the case's
# runtime folder. WirePlumber does not run without a session bus, so the three get a bus of
# their own, apart from the one a case may start for itself.
vd_start_pipewire() {
    vd_pulse_client
    local dir="$VD_DIR/pipewire" bus
    mkdir -p "$dir/state"
    chmod 700 "$dir"
    [ -d "$dir/config" ] || vd_pipewire_config "$dir"
    if [ ! -s "$dir/bus" ] || vd_gone "$(cat "$dir/bus.pid")"; then
        : >"$dir/bus"
        vd_spawn dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$dir/bus" \
            2>>"$VD_DIR/pipewire-bus.log"
        echo "$VD_LAST_PID" >"$dir/bus.pid"
        vd_wait_for 10 grep -q 'unix:' "$dir/bus" || vd_die "the sound server's bus did not start"
    fi
    bus=$(head -n1 "$dir/bus")
    local run=(env HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state"
        DBUS_SESSION_BUS_ADDRESS="$bus")
    VD_SOUND_PIDS=()
    # A server that was killed leaves its socket behind: without this the wait below would
    # pass at once and WirePlumber find nobody listening.
    rm -f "$XDG_RUNTIME_DIR/pipewire-0" "$XDG_RUNTIME_DIR/pipewire-0.lock"
    vd_spawn "${run[@]}" pipewire 2>>"$VD_DIR/pipewire.log"
    VD_SOUND_PIDS+=("$VD_LAST_PID")
    vd_wait_for 10 test -S "$XDG_RUNTIME_DIR/pipewire-0" || vd_die "PipeWire did not start"
    vd_spawn "${run[@]}" wireplumber 2>>"$VD_DIR/wireplumber.log"
    VD_SOUND_PIDS+=("$VD_LAST_PID")
    vd_spawn "${run[@]}" pipewire-pulse 2>>"$VD_DIR/pipewire-pulse.log"
    VD_SOUND_PIDS+=("$VD_LAST_PID")
    vd_wait_for 15 vd_sink_is_default ||
        vd_die "PipeWire's pulse server did not come up with the null sink as its default"
}

# Starts the server VD_SOUND names. VD_LAST_PID is then the process that serves the pulse
# protocol (pulseaudio, or pipewire-pulse); VD_SOUND_PIDS are all of the server's.
vd_start_sound() {
    case $VD_SOUND in
    pulse) vd_start_pulse ;;
    pipewire) vd_start_pipewire ;;
    *) vd_die "VD_SOUND is '$VD_SOUND', not pulse or pipewire" ;;
    esac
    VD_LAST_PID=${VD_SOUND_PIDS[-1]}
}

# Sends signal $1 to every process of the sound server (STOP and CONT: a server that hangs).
vd_sound_signal() {
    local pid
    for pid in "${VD_SOUND_PIDS[@]}"; do
        kill "-$1" "$pid" 2>/dev/null || true
    done
}

# The sound server ends as a crash ends it, with no goodbye to its clients; returns once
# every process of it is gone. vd_start_sound brings one back on the same socket.
vd_stop_sound() {
    local pid
    vd_sound_signal KILL
    for pid in "${VD_SOUND_PIDS[@]}"; do
        vd_wait_for 10 vd_gone "$pid" || vd_die "the sound server's process $pid did not end"
    done
}

vd_start_dbus() {
    local addr="$VD_DIR/dbus-address"
    : >"$addr"
    vd_spawn dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$addr" \
        2>"$VD_DIR/dbus.log"
    vd_wait_for 10 grep -q 'unix:' "$addr" || vd_die "dbus-daemon did not start"
    DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$addr")
    export DBUS_SESSION_BUS_ADDRESS
}

# Records the sink's monitor, raw s16le stereo, into $1 until the end, asking the server for
# VD_RECORD_LATENCY_MS (10 ms unless the caller sets it). PipeWire runs its whole graph at the
# shortest latency any of its streams asks for: at 10 ms a cycle is 256 frames (5.8 ms at
# 44.1 kHz), where the player alone would have it run at 2048.
vd_start_recording() {
    VD_RECORDING=$1
    vd_spawn parec --device="$VD_SINK.monitor" --raw --format=s16le --rate="$VD_RATE" \
        --channels=2 --latency-msec="${VD_RECORD_LATENCY_MS:-10}" >"$VD_RECORDING"
    vd_wait_for 10 test -s "$VD_RECORDING" || vd_die "nothing is being recorded"
}

# Where the recording is now, in seconds from its start.
vd_mark() {
    local bytes
    bytes=$(stat -c %s "$VD_RECORDING")
    awk -v b="$bytes" -v r="$VD_RATE" 'BEGIN { printf "%.3f\n", b / (4 * r) }'
}

# Starts the executable $1 with the environment set up so far; its exit code goes to
# $VD_DIR/tunvane.rc, its output to $VD_DIR/tunvane.log. Reads the dialog template from the
# tool built next to it, or from $VD_RECTS_TOOL.
vd_start_tunvane() {
    local exe=$1
    vd_load_template "${VD_RECTS_TOOL:-$(dirname "$exe")/tunvane_dialog_rects}"
    rm -f "$VD_DIR/tunvane.rc"
    # shellcheck disable=SC2016 # expanded by the inner shell
    vd_spawn bash -c '"$1"; echo $? >"$2"' tunvane "$exe" "$VD_DIR/tunvane.rc" \
        >"$VD_DIR/tunvane.log" 2>&1
    VD_TUNVANE_PID=$VD_LAST_PID
}

# As vd_start_tunvane, with the arguments after $1 on the program's command line.
vd_start_tunvane_with() {
    local exe=$1
    shift
    vd_load_template "${VD_RECTS_TOOL:-$(dirname "$exe")/tunvane_dialog_rects}"
    rm -f "$VD_DIR/tunvane.rc"
    # shellcheck disable=SC2016 # expanded by the inner shell
    vd_spawn bash -c 'rc=$1; shift; "$@"; echo $? >"$rc"' tunvane "$VD_DIR/tunvane.rc" \
        "$exe" "$@" >"$VD_DIR/tunvane.log" 2>&1
    VD_TUNVANE_PID=$VD_LAST_PID
}

# Prints Tunvane's exit code once it has ended, waiting at most $1 seconds.
vd_wait_exit() {
    vd_wait_for "$1" test -s "$VD_DIR/tunvane.rc" || return 1
    cat "$VD_DIR/tunvane.rc"
}

vd_running() {
    [ ! -s "$VD_DIR/tunvane.rc" ] && kill -0 -- "-$VD_TUNVANE_PID" 2>/dev/null
}

# True once process group $1 has no process left.
vd_gone() {
    ! kill -0 -- "-$1" 2>/dev/null
}

# The visible top-level windows named exactly $1, one id a line.
vd_windows_named() {
    xdotool search --onlyvisible --name "^$1\$" 2>/dev/null || true
}

# Waits up to $2 seconds for a visible window named $1 of size $3 (WxH, optional) and
# prints its id.
vd_wait_window() {
    local name=$1 timeout=$2 size=${3:-}
    local deadline=$((SECONDS + timeout)) wid
    while [ "$SECONDS" -lt "$deadline" ]; do
        for wid in $(vd_windows_named "$name"); do
            if [ -z "$size" ] || [ "$(vd_window_size "$wid")" = "$size" ]; then
                echo "$wid"
                return 0
            fi
        done
        sleep 0.1
    done
    return 1
}

# Sets VD_GX, VD_GY, VD_GW, VD_GH to window $1's position and size.
vd_geometry() {
    local key value
    VD_GX="" VD_GY="" VD_GW="" VD_GH=""
    while IFS='=' read -r key value; do
        case $key in
        X) VD_GX=$value ;;
        Y) VD_GY=$value ;;
        WIDTH) VD_GW=$value ;;
        HEIGHT) VD_GH=$value ;;
        esac
    done < <(xdotool getwindowgeometry --shell "$1")
    [ -n "$VD_GW" ]
}

vd_window_size() {
    vd_geometry "$1" && echo "${VD_GW}x${VD_GH}"
}

# Waits up to $1 seconds for a visible window other than the ones given after it to take
# the keyboard focus, and prints its id.
vd_wait_other_focus() {
    local timeout=$1
    shift
    local deadline=$((SECONDS + timeout)) wid known
    while [ "$SECONDS" -lt "$deadline" ]; do
        wid=$(xdotool getwindowfocus 2>/dev/null || true)
        known=0
        for k in "$@" 0 1 ""; do
            [ "$wid" = "$k" ] && known=1
        done
        if [ "$known" -eq 0 ] && xdotool search --onlyvisible --name '.*' 2>/dev/null |
            grep -qx "$wid"; then
            echo "$wid"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# --- The main dialog's geometry -------------------------------------------------------------

# The template's size in dialog units (VD_DLG_W, VD_DLG_H), the rectangles (x y w h) of the
# controls one clicks, by their text (VD_CONTROL), and of every control with an identifier,
# by it (VD_CONTROL_ID), as the tool $1 prints them from the program's template.
VD_DLG_W="" VD_DLG_H=""
declare -A VD_CONTROL=() VD_CONTROL_ID=()
vd_load_template() {
    local tool=$1 name kind xy wh text
    [ -x "$tool" ] || vd_die "$tool is not built"
    VD_CONTROL=() VD_CONTROL_ID=()
    while IFS=$'\t' read -r name kind xy wh text; do
        case $kind in
        dialog) read -r VD_DLG_W VD_DLG_H <<<"$wh" ;;
        push | radio | check) VD_CONTROL["$text"]="$xy $wh" ;;
        esac
        if [ "$name" != - ] && [ "$kind" != dialog ]; then
            # shellcheck disable=SC2034 # read by the scripts that source this
            VD_CONTROL_ID["$name"]="$xy $wh"
        fi
    done < <("$tool")
    if [ -z "$VD_DLG_W" ] || [ "${#VD_CONTROL[@]}" -eq 0 ]; then
        vd_die "$tool printed no template"
    fi
}

vd_muldiv() {
    # Rounded like the system's MulDiv, for the non-negative values used here.
    echo $((($1 * $2 + $3 / 2) / $3))
}

# Reads the main window's geometry and finds the dialog base units that produce its size:
# the client area is MulDiv(287, bx, 4) x MulDiv(133, by, 8) pixels.
vd_measure() {
    VD_MAIN=$1
    local b
    vd_geometry "$VD_MAIN" || vd_die "no geometry for window $VD_MAIN"
    VD_WIN_X=$VD_GX VD_WIN_Y=$VD_GY VD_WIN_W=$VD_GW VD_WIN_H=$VD_GH
    VD_BX="" VD_BY=""
    for b in $(seq 1 64); do
        if [ "$(vd_muldiv "$VD_DLG_W" "$b" 4)" -eq "$VD_WIN_W" ]; then VD_BX=$b; fi
        if [ "$(vd_muldiv "$VD_DLG_H" "$b" 8)" -eq "$VD_WIN_H" ]; then VD_BY=$b; fi
    done
    if [ -z "$VD_BX" ] || [ -z "$VD_BY" ]; then
        vd_die "window size ${VD_WIN_W}x${VD_WIN_H} fits no base units of the template"
    fi
}

# The screen point to click on a control: the middle of a push button, and for radio
# buttons and check boxes a point on the mark, which is what the style treats as the button.
vd_point() {
    local x y w h px py
    read -r x y w h <<<"${VD_CONTROL[$1]}"
    case $1 in
    Open* | Pause | Play | Stop) px=$((x + w / 2)) py=$((y + h / 2)) ;;
    *) px=$((x + 5)) py=$((y + h / 2)) ;;
    esac
    echo "$((VD_WIN_X + $(vd_muldiv "$px" "$VD_BX" 4))) $((VD_WIN_Y + $(vd_muldiv "$py" "$VD_BY" 8)))"
}

vd_click() {
    local point
    point=$(vd_point "$1")
    # shellcheck disable=SC2086
    xdotool mousemove --sync $point click 1
}

# Sends keys to the focused window; without a window manager the focus has to be given.
vd_focus() {
    timeout 5 xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
}

vd_key() {
    xdotool key --clearmodifiers "$@"
}

# Types path $1 into the focused file dialog's name box, over what it holds, and presses
# Enter.
vd_type_path() {
    sleep 0.3
    vd_key ctrl+a
    xdotool type --delay 5 "$1"
    sleep 0.2
    vd_key Return
}

# Opens $1 through the program's file dialog: click "Open UMX...", wait for the dialog to
# take the focus, type the path into its file-name box and press Enter.
vd_open_file() {
    vd_click "Open UMX..."
    vd_wait_other_focus 15 "$VD_MAIN" >/dev/null || vd_die "the file dialog did not come up"
    vd_type_path "$1"
}

vd_screenshot() {
    import -window root "$1"
}

# The level of a recording (s16le, any channels) in dB below full scale, RMS over all of
# it, as one number (-999 for nothing at all); $2 bytes at its start are passed over (44 for
# the header of the WAV that vd_raw_to_wav writes). Only coreutils and awk: the
# demonstration runs where no test tools are installed.
vd_level_db() {
    tail -c "+$((${2:-0} + 1))" "$1" | od -An -v -t d2 -w64 |
        awk '{ for (i = 1; i <= NF; ++i) s += $i * $i; n += NF }
             END { if (s > 0) printf "%.1f\n", 10 * log(s / n / 32768 / 32768) / log(10)
                   else print -999 }'
}

# $1 as four little-endian bytes, in printf's escapes.
vd_le32() {
    printf '%08x' "$1" | sed -E 's/(..)(..)(..)(..)/\\x\4\\x\3\\x\2\\x\1/'
}

# Wraps a raw recording (s16le stereo) in a WAV header: $1 raw, $2 wav.
vd_raw_to_wav() {
    local size
    size=$(($(stat -c %s "$1") / 4 * 4))
    {
        printf 'RIFF'
        printf '%b' "$(vd_le32 $((36 + size)))"
        printf 'WAVEfmt '
        printf '\x10\x00\x00\x00\x01\x00\x02\x00'
        printf '%b' "$(vd_le32 "$VD_RATE")" "$(vd_le32 $((VD_RATE * 4)))"
        printf '\x04\x00\x10\x00data'
        printf '%b' "$(vd_le32 "$size")"
        head -c "$size" "$1"
    } >"$2"
}
