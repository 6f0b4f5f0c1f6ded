#!/usr/bin/env bash
# The command line's modes without a window: the table of sections and the export of
# sections to audio files, run as a user would run them, with no display at all. The files
# are read back by sox and metaflac, the WAV's loop chunk by a few lines of Python.
#
#   export.sh CASE TUNVANE EXPORT_FIXTURE SOURCE_DIR RECORDING_FIXTURE
#
# Exit code 77: the case cannot run here (neither a mount nor a user namespace it needs is
# permitted).
set -euo pipefail

case_name=${1:?case}
exe=${2:?Tunvane executable}
fixture=${3:?export_fixture}
src=${4:?source dir}
recording_fixture=${5:?recording_fixture}
example="$src/examples/tunvane-example.umx"
python=${TUNVANE_PYTHON:-/usr/bin/python3}

# shellcheck source=tests/support/virtual-desktop.sh
source "$src/tests/support/virtual-desktop.sh"

vd_init
trap vd_on_exit EXIT
# vd_init has taken the display away; none may come back through the environment.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

out="$VD_DIR/out"
err="$VD_DIR/err"
rc=0
# Runs Tunvane with ARGS, bounded; leaves the exit code in $rc, its output in $out and $err.
run() {
    rc=0
    timeout 120 "$exe" "$@" >"$out" 2>"$err" </dev/null || rc=$?
}

expect_rc() {
    [ "$rc" -eq "$1" ] || vd_die "$2: exit code $rc, not $1; stderr: $(cat "$err")"
}

# The folder holds exactly these names, one a line, in ls order (nothing else: no
# temporary file).
expect_listing() {
    local dir=$1 expected=$2 what=$3 got
    got=$(ls -A "$dir")
    [ "$got" = "$expected" ] || vd_die "$what: the folder holds [$got], not [$expected]"
}

# Each row "code|what stderr holds|args (tab-separated)" is refused: that exit code, the text
# on stderr (after the program's name, or anywhere), nothing on stdout, nothing written into
# folder $1 or into the file in the way.
expect_refusals() {
    local dir=$1 row code text args
    shift
    for row in "$@"; do
        IFS='|' read -r code text args <<<"$row"
        IFS=$'\t' read -r -a args <<<"$args"
        run "${args[@]}"
        [ "$rc" -eq "$code" ] || vd_die "${args[*]}: exit code $rc, not $code: $(cat "$err")"
        grep -q -- "Tunvane: .*$text" "$err" || grep -qF -- "$text" "$err" ||
            vd_die "${args[*]}: stderr [$(cat "$err")], not [$text]"
        [ ! -s "$out" ] || vd_die "${args[*]}: stdout $(cat "$out")"
        expect_listing "$dir" "" "${args[*]}"
        [ ! -s "$VD_DIR/a-file" ] || vd_die "${args[*]}: wrote into the file"
    done
}

# The writer's sections of the example (tools/example): rows, speed and tempo; a row lasts
# 2.5 * speed / tempo seconds, and an IT pattern holds at least 32 rows. Orders 0 to 5 play
# one after the other to the music's end, where the loop flag starts it over at order 0: every
# section comes back to its own first row after the whole music, its loop.
example_rows=(32 32 32 64 32 32)
example_speed=(6 8 6 3 6 6)
example_tempo=(80 70 90 150 110 60)
section_names=("Ambient" "Death" "Ambient #2" "Combat" "Conversation" "Outro")
# The loop fixture (export_fixture loop): six sections of 1.92 s, the last jumping back to
# order 2. From order 0 the music comes back to order 2 after all six; from order 1 after
# five; from order 2 on, to the section's own first row after four.
loop_first=(11.52 9.60 7.68 7.68 7.68 7.68)
loop_start=(3.84 1.92 0 0 0 0)
loop_length=7.68

json_field() { # JSON FILE, python expression over `d`
    "$python" -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"
}

near() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; exit !(d <= t && -d <= t) }'; }

# The largest difference between two files' samples, either way.
largest_difference() {
    sox -m -v 1 "$1" -v -1 "$2" -n stat 2>&1 |
        awk '/Maximum amplitude/ { hi = $3 } /Minimum amplitude/ { lo = -$3 }
             END { print (hi > lo ? hi : lo) }'
}
# A 16-bit file against a FLAC's 24 bits: half a 16-bit step, and the 24-bit step.
HALF_STEP_16=0.0000154

# ---------------------------------------------------------------------------------------------

# The example's six sections with the lengths its writer gave them, in the table and in JSON.
case_sections_example() {
    run --sections "$example"
    expect_rc 0 "--sections"
    [ ! -s "$err" ] || vd_die "--sections wrote to stderr: $(cat "$err")"
    grep -qx 'Name:   Tunvane Example' "$out" || vd_die "no name line: $(cat "$out")"
    grep -q '^Format: .*Impulse Tracker' "$out" || vd_die "no format line: $(cat "$out")"
    grep -qx 'Orders: 6' "$out" || vd_die "no orders line: $(cat "$out")"
    cp "$out" "$VD_DIR/table"
    local json="$VD_DIR/sections.json"
    run --sections --json "$example"
    expect_rc 0 "--sections --json"
    cp "$out" "$json"
    [ "$(json_field "$json" 'len(d["sections"])')" = 6 ] || vd_die "not six sections"
    local i j first
    for i in 0 1 2 3 4 5; do
        # From its first row the music plays every section once before it is back.
        first=0
        for ((j = 0; j < 6; ++j)); do
            first=$(awk -v t="$first" -v r="${example_rows[$j]}" -v s="${example_speed[$j]}" \
                -v b="${example_tempo[$j]}" 'BEGIN { print t + r * 2.5 * s / b }')
        done
        local s="d[\"sections\"][$i]" next=$((i + 1))
        [ "$i" -lt 5 ] || next=0
        [ "$(json_field "$json" "${s}[\"name\"]")" = "${section_names[$i]}" ] ||
            vd_die "section $((i + 1)) is not ${section_names[$i]}"
        [ "$(json_field "$json" "${s}[\"present\"]")" = True ] || vd_die "section $((i + 1)) missing"
        [ "$(json_field "$json" "${s}[\"order\"]")" = "$i" ] || vd_die "section $((i + 1)): order"
        [ "$(json_field "$json" "${s}[\"next\"]")" = "$next" ] ||
            vd_die "section $((i + 1)) does not lead into $next"
        [ "$(json_field "$json" "${s}[\"loops\"]")" = True ] || vd_die "section $((i + 1)) ends"
        [ "$(json_field "$json" "${s}[\"loopStart\"]")" = 0.0 ] || vd_die "section $((i + 1)): loop start"
        near "$(json_field "$json" "${s}[\"firstPass\"]")" "$first" 0.02 ||
            vd_die "section $((i + 1)): first pass $(json_field "$json" "${s}[\"firstPass\"]"), not $first"
        # The table says the same, in m:ss.mmm.
        local shown
        shown=$(json_field "$json" "'%d:%06.3f' % divmod(round(${s}['firstPass'], 3), 60)")
        grep -Eq "^$((i + 1))  ${section_names[$i]} +$i +$next +$shown +0:00.000 +$shown +pass [123]: [0-9:.]+, $shown\$" "$VD_DIR/table" ||
            vd_die "table row $((i + 1)) (first pass $shown): $(grep "^$((i + 1)) " "$VD_DIR/table")"
    done
    # A music whose sections loop: the first pass, where the loop starts and its length.
    "$fixture" loop "$VD_DIR/loop.umx"
    run --sections --json "$VD_DIR/loop.umx"
    expect_rc 0 "--sections --json of the loop fixture"
    cp "$out" "$json"
    for i in 0 1 2 3 4 5; do
        local s="d[\"sections\"][$i]"
        [ "$(json_field "$json" "${s}[\"loops\"]")" = True ] || vd_die "loop: section $((i + 1)) ends"
        near "$(json_field "$json" "${s}[\"firstPass\"]")" "${loop_first[$i]}" 0.01 ||
            vd_die "loop: section $((i + 1)) first pass $(json_field "$json" "${s}[\"firstPass\"]")"
        near "$(json_field "$json" "${s}[\"loopStart\"]")" "${loop_start[$i]}" 0.01 ||
            vd_die "loop: section $((i + 1)) loop start $(json_field "$json" "${s}[\"loopStart\"]")"
        near "$(json_field "$json" "${s}[\"loopLength\"]")" "$loop_length" 0.01 ||
            vd_die "loop: section $((i + 1)) loop $(json_field "$json" "${s}[\"loopLength\"]")"
    done
    [ "$(json_field "$json" 'd["sections"][0]["loopOrder"], d["sections"][0]["loopRow"]')" = "(2, 0)" ] ||
        vd_die "loop: section 1 does not come back to order 2, row 0"
    [ "$(json_field "$json" 'd["sections"][5]["next"]')" = 2 ] || vd_die "loop: Outro leads into 2"
}

# A music with three orders: sections 4 to 6 say they are not in it; its name, which holds
# a quote, a backslash and an escape character, is escaped in the table and in JSON.
case_sections_fewer() {
    local three="$VD_DIR/three.umx"
    "$fixture" three "$three"
    run --sections "$three"
    expect_rc 0 "--sections"
    local n
    for n in 4 5 6; do
        grep -q "^$n .*not in this music\$" "$out" || vd_die "section $n present: $(cat "$out")"
    done
    for n in 1 2 3; do
        grep "^$n " "$out" | grep -vq "not in this music" || vd_die "section $n: $(cat "$out")"
    done
    grep -qx 'Orders: 3' "$out" || vd_die "orders: $(cat "$out")"
    ! grep -q $'\x1b' "$out" || vd_die "the escape character reached the terminal"
    grep -q '^Name:   Q"B\\S/E?\[7mX$' "$out" || vd_die "name line: $(grep Name "$out")"
    run --sections --json "$three"
    expect_rc 0 "--sections --json"
    ! grep -q $'\x1b' "$out" || vd_die "the escape character is raw in JSON"
    [ "$(json_field "$out" 'd["name"]')" = $'Q"B\\S/E\x1b[7mX' ] ||
        vd_die "JSON name: $(json_field "$out" 'repr(d["name"])')"
    [ "$(json_field "$out" '[s["present"] for s in d["sections"]]')" = \
        "[True, True, True, False, False, False]" ] || vd_die "JSON presence: $(cat "$out")"
}

# Every section of the example and of the loop fixture to FLAC, one to WAV: named after the
# music and the section; as long as the first pass, two loops and the fade; tagged with the
# names, the track and the loop where --sections says.
case_export() {
    local json="$VD_DIR/sections.json" flac="$VD_DIR/flac" loops="$VD_DIR/loops" wav="$VD_DIR/wav"
    mkdir "$flac" "$loops" "$wav"
    run --sections --json "$example"
    expect_rc 0 "--sections --json"
    cp "$out" "$json"
    run --export --dir "$flac" "$example"
    expect_rc 0 "--export of every section"
    [ ! -s "$err" ] || vd_die "no terminal, yet stderr: $(cat "$err")"
    [ ! -s "$out" ] || vd_die "export wrote to stdout: $(cat "$out")"
    local i names=""
    for i in 0 1 2 3 4 5; do
        names+="Tunvane Example - $((i + 1)) ${section_names[$i]}.flac"$'\n'
    done
    expect_listing "$flac" "$(sort <<<"${names%$'\n'}")" "flac"
    for i in 0 1 2 3 4 5; do
        local f="$flac/Tunvane Example - $((i + 1)) ${section_names[$i]}.flac"
        local first length
        first=$(json_field "$json" "d['sections'][$i]['firstPass'] * 3 + 10")
        length=$(soxi -D "$f")
        # Within one row: the fastest row of the example is Combat's, 0.05 s.
        near "$length" "$first" 0.05 || vd_die "$f: $length s, not $first"
        [ "$(soxi -r "$f")" = 44100 ] || vd_die "$f: rate $(soxi -r "$f")"
        [ "$(soxi -c "$f")" = 2 ] || vd_die "$f: channels"
        local tags
        tags=$(metaflac --export-tags-to=- "$f")
        grep -qix "TITLE=${section_names[$i]}" <<<"$tags" || vd_die "$f: tags $tags"
        grep -qix "ALBUM=Tunvane Example" <<<"$tags" || vd_die "$f: tags $tags"
        grep -qiE "^TRACKNUMBER=0*$((i + 1))(/.*)?\$" <<<"$tags" || vd_die "$f: tags $tags"
        near "$(sed -n 's/^LOOPSTART=//Ip' <<<"$tags")" \
            "$(json_field "$json" "round(d['sections'][$i]['tagStart'] * 44100)")" 50 ||
            vd_die "$f: LOOPSTART in $tags"
    done

    "$fixture" loop "$VD_DIR/loop.umx"
    run --export --dir "$loops" "$VD_DIR/loop.umx"
    expect_rc 0 "--export of the loop fixture"
    for i in 0 1 2 3 4 5; do
        local f="$loops/Loop - $((i + 1)) ${section_names[$i]}.flac" expected tags
        expected=$(awk -v a="${loop_first[$i]}" -v b="$loop_length" 'BEGIN { print a + 2 * b + 10 }')
        # Within one row of the fixture (0.12 s).
        near "$(soxi -D "$f")" "$expected" 0.12 || vd_die "$f: $(soxi -D "$f") s, not $expected"
        tags=$(metaflac --export-tags-to=- "$f")
        # A pass of the loop: where it starts, or a whole loop later.
        local at
        at=$(sed -n 's/^LOOPSTART=//Ip' <<<"$tags")
        awk -v a="$at" -v s="${loop_start[$i]}" -v l="$loop_length" \
            'BEGIN { d = (a - s * 44100) / (l * 44100); exit !(d > -0.02 && d < 1.02 && (d < 0.02 || d > 0.98)) }' ||
            vd_die "$f: LOOPSTART in $tags"
        near "$(sed -n 's/^LOOPLENGTH=//Ip' <<<"$tags")" \
            "$(awk -v s="$loop_length" 'BEGIN { print s * 44100 }')" 5292 ||
            vd_die "$f: LOOPLENGTH in $tags"
    done

    run --export --section ambient --format wav --dir "$wav" "$VD_DIR/loop.umx"
    expect_rc 0 "--export to wav"
    expect_listing "$wav" "Loop - 1 Ambient.wav" "wav"
    local w="$wav/Loop - 1 Ambient.wav" f="$loops/Loop - 1 Ambient.flac"
    [ "$(soxi -s "$w")" = "$(soxi -s "$f")" ] || vd_die "the WAV and the FLAC differ in length"
    # The FLAC's samples (24 bits) rounded to 16, to the last one.
    local diff
    diff=$(largest_difference "$w" "$f")
    near "$diff" 0 "$HALF_STEP_16" || vd_die "the WAV and the FLAC differ by $diff"
    # The loop in the smpl chunk: the same as the FLAC's comments.
    local smpl
    smpl=$("$python" - "$w" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
pos = 12
while pos + 8 <= len(data):
    cid, size = struct.unpack_from("<4sI", data, pos)
    if cid == b"smpl":
        loops = struct.unpack_from("<I", data, pos + 8 + 28)[0]
        start, end = struct.unpack_from("<II", data, pos + 8 + 36 + 8)
        print(loops, start, end)
        break
    pos += 8 + size + (size & 1)
PY
)
    [ -n "$smpl" ] || vd_die "no smpl chunk in the WAV"
    local tags ls ll count start end
    tags=$(metaflac --export-tags-to=- "$f")
    ls=$(sed -n 's/^LOOPSTART=//Ip' <<<"$tags")
    ll=$(sed -n 's/^LOOPLENGTH=//Ip' <<<"$tags")
    read -r count start end <<<"$smpl"
    [ "$count" = 1 ] || vd_die "smpl: $count loops"
    [ "$start" = "$ls" ] || vd_die "smpl: start $start, LOOPSTART $ls"
    # The chunk's end is the loop's last frame (inclusive), or one past it.
    near "$((end - start))" "$ll" 1 || vd_die "smpl: $start..$end, LOOPLENGTH $ll"
    # Seamless: two seconds of a player looping there (from the loop's start again) are what
    # the file itself goes on with past the loop's end (the music as the player plays it,
    # two loops before the fade), within 16-bit quantisation.
    local seam
    seam=$("$python" - "$w" "$ls" "$ll" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1], "rb")
a, n = int(sys.argv[2]), int(sys.argv[3])
frames = w.readframes(w.getnframes())
v = struct.unpack("<%dh" % (len(frames) // 2), frames)
after = 2 * 44100
print(max(abs(v[2 * (a + t % n) + c] - v[2 * (a + n + t) + c]) for t in range(after) for c in (0, 1)))
PY
)
    [ "$seam" -le 1 ] || vd_die "the loop's seam differs by $seam LSB from the music played on"

    # The lossy formats decode to the same length (MP3: give or take its encoder's padding)
    # and carry the loop: Vorbis comments in Ogg, TXXX frames in MP3's ID3v2 tag.
    local lossy="$VD_DIR/lossy" fmt
    mkdir "$lossy"
    for fmt in ogg mp3; do
        run --export --section 1 --format "$fmt" --dir "$lossy" "$VD_DIR/loop.umx"
        expect_rc 0 "--format $fmt"
        local l="$lossy/Loop - 1 Ambient.$fmt"
        near "$(soxi -D "$l")" "$(soxi -D "$f")" 0.1 || vd_die "$l: $(soxi -D "$l") s"
        grep -qa "LOOPSTART" "$l" || vd_die "$l: no LOOPSTART"
    done
    soxi -a "$lossy/Loop - 1 Ambient.ogg" | grep -qix "LOOPSTART=$ls" ||
        vd_die "ogg: $(soxi -a "$lossy/Loop - 1 Ambient.ogg")"

    # --output names the file; its extension the format (--format where it names none);
    # --loops and --fade the length.
    run --export --section 2 --loops 0 --fade 0 --output "$wav/death.snd" --format flac \
        "$VD_DIR/loop.umx"
    expect_rc 0 "--output with --format"
    [ "$(soxi -t "$wav/death.snd")" = flac ] || vd_die "--format: $(soxi -t "$wav/death.snd")"
    run --export --section 2 --loops 0 --fade 0 --output "$wav/death.wav" "$VD_DIR/loop.umx"
    expect_rc 0 "--output"
    [ "$(soxi -t "$wav/death.wav")" = wav ] || vd_die "--output's extension: $(soxi -t "$wav/death.wav")"
    near "$(soxi -D "$wav/death.wav")" "${loop_first[1]}" 0.12 ||
        vd_die "--loops 0 --fade 0: $(soxi -D "$wav/death.wav") s"
    expect_listing "$wav" "$(printf '%s\n' "Loop - 1 Ambient.wav" death.snd death.wav)" "--output"
}

# On a terminal a bar shows each file's progress on standard error.
case_progress() {
    local dir="$VD_DIR/bar" typescript="$VD_DIR/typescript"
    mkdir "$dir"
    # script(1) gives the program a terminal of its own; --loops 0 keeps it short.
    timeout 120 script -qefc "$(printf '%q ' "$exe" --export --section 1 --section 6 --loops 0 --dir "$dir" "$example")" \
        "$typescript" </dev/null >/dev/null || vd_die "export on a terminal failed"
    grep -q "100%  $dir/Tunvane Example - 1 Ambient.flac" "$typescript" || vd_die "no bar: $(cat -v "$typescript")"
    grep -q "100%  $dir/Tunvane Example - 6 Outro.flac" "$typescript" || vd_die "no second bar"
    grep -q '\[#' "$typescript" || vd_die "no bar"
}

# Ctrl+C while a file is written: the export is cancelled, nothing is left of that file,
# and the exit code is the one of a program Ctrl+C ended.
case_interrupt() {
    local dir="$VD_DIR/int"
    mkdir "$dir"
    # A hundred loops of the loop fixture (13 minutes of music) take long enough to be
    # interrupted half-way.
    "$fixture" loop "$VD_DIR/loop.umx"
    # A shell starts a command in the background with SIGINT ignored, and a signal ignored at
    # the start stays ignored: Ctrl+C reaches a program in the foreground, which this stands for.
    vd_spawn env --default-signal=INT "$exe" --export --section 1 --loops 100 --dir "$dir" \
        "$VD_DIR/loop.umx" 2>"$err"
    local pid=$VD_LAST_PID
    await_export "$pid"
    # Written where nothing shows it until it is whole.
    expect_listing "$dir" "" "while the export runs"
    kill -INT "$pid"
    rc=0
    wait "$pid" || rc=$?
    [ "$rc" -eq 130 ] || vd_die "after Ctrl+C: exit code $rc"
    # The program's own end, not the signal's: it cancelled and said so.
    grep -q "Export cancelled: $dir/Loop - 1 Ambient.flac was not written" "$err" ||
        vd_die "stderr: $(cat "$err")"
    expect_listing "$dir" "" "after Ctrl+C"
}

# Bad input: the program's message and the exit codes, and nothing left behind.
case_bad_input() {
    local dir="$VD_DIR/bad"
    mkdir "$dir"
    printf 'no music here\n' >"$VD_DIR/text.umx"
    "$fixture" three "$VD_DIR/three.umx"
    cp "$VD_DIR/three.umx" "$VD_DIR/three.copy"
    : >"$VD_DIR/a-file"
    local rows=(
        # code|what stderr holds|args (tab-separated)
        "1|Failed to open UMX file $VD_DIR/text.umx|--export	--dir	$dir	$VD_DIR/text.umx"
        "1|Failed to open UMX file $VD_DIR/missing.umx|--export	--dir	$dir	$VD_DIR/missing.umx"
        "1|Failed to open UMX file|--sections	$VD_DIR/text.umx"
        "1|has no section 5 (Conversation)|--export	--section	2	--section	5	--dir	$dir	$VD_DIR/three.umx"
        "1|Failed to make the folder $VD_DIR/a-file/sub: a part of the path $VD_DIR/a-file is not a folder|--export	--section	1	--dir	$VD_DIR/a-file/sub	$example"
        "1|Failed to write $VD_DIR/none/x.flac|--export	--section	1	--output	$VD_DIR/none/x.flac	$example"
        "1|it is the music itself|--export	--section	1	--output	$VD_DIR/three.umx	$VD_DIR/three.umx"
        "2|unknown option '--loud'|--export	--loud	--dir	$dir	$example"
        "2|--loops takes a whole number|--export	--loops	many	--dir	$dir	$example"
        "2|--fade takes seconds from 0 to 600, not '-1'|--export	--fade	-1	--dir	$dir	$example"
        "2|--fade takes seconds|--export	--fade	1e9	--dir	$dir	$example"
        "2|no music file given|--export	--dir	$dir"
        "2|--output writes one section|--export	--output	$dir/x.flac	$example"
        "2|no section '9'|--export	--section	9	--dir	$dir	$example"
        "2|--format takes wav, flac, ogg or mp3|--export	--format	aiff	--dir	$dir	$example"
        "2|cannot go together|--export	--sections	$example"
    )
    expect_refusals "$dir" "${rows[@]}"
    cmp -s "$VD_DIR/three.umx" "$VD_DIR/three.copy" || vd_die "a refusal changed the music"
    # A usage error tells where to look.
    run --export --loud "$example"
    grep -q -- "--help" "$err" || vd_die "no pointer to --help: $(cat "$err")"
}

# The namespaces that let this user mount a tmpfs: a mount namespace alone under root, and
# with a user namespace of its own (where the user is root over its own mounts) otherwise.
mount_ns=()
need_mounts() {
    local try
    for try in "unshare -m --propagation private" "unshare -U -r -m --propagation private"; do
        # shellcheck disable=SC2086 # the words of the command
        if $try mount -t tmpfs -o size=64k tunvane-test "$VD_DIR" 2>/dev/null; then
            read -r -a mount_ns <<<"$try"
            return 0
        fi
    done
    echo "SKIP: no tmpfs may be mounted here, in a mount or a user namespace" >&2
    exit 77
}

# In a mount namespace of its own (so that nothing here outlives the case) with a tmpfs at
# $1 mounted with options $2, runs Tunvane with the remaining arguments; prints the exit
# code, then what the folder holds afterwards.
run_in_mount() {
    local dir=$1 options=$2
    shift 2
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    "${mount_ns[@]}" bash -c '
        dir=$1 options=$2 exe=$3
        shift 3
        mount -t tmpfs -o "$options" tunvane-test "$dir" || exit 77
        rc=0
        timeout 120 "$exe" "$@" >/dev/null 2>"$dir.err" || rc=$?
        echo "$rc"
        ls -A "$dir"
    ' bash "$dir" "$options" "$exe" "$@"
}

# As run, as a user with no privilege over the machine's files: this user when it is not
# root; under root, the program in a user namespace of its own, where it is still the
# files' owner but its privileges reach no file outside, so that a folder's mode binds it
# as it binds any user.
run_unprivileged() {
    if [ "$(id -u)" -ne 0 ]; then
        run "$@"
        return
    fi
    unshare --user true 2>/dev/null || {
        echo "SKIP: root, and no user namespace may be made here" >&2
        exit 77
    }
    rc=0
    timeout 120 unshare --user "$exe" "$@" >"$out" 2>"$err" </dev/null || rc=$?
}

# A folder its user may not write: exit code 1 with the program's message, nothing left.
case_read_only() {
    local dir="$VD_DIR/ro"
    mkdir "$dir"
    chmod 555 "$dir"
    run_unprivileged --export --section 1 --dir "$dir" "$example"
    chmod 755 "$dir"
    expect_rc 1 "a folder that may not be written"
    grep -q "Failed to write $dir/Tunvane Example - 1 Ambient.flac" "$err" ||
        vd_die "stderr: $(cat "$err")"
    expect_listing "$dir" "" "the folder that may not be written"
}

# A full disk (a tmpfs of 256 KiB): exit code 1 with the program's message, nothing left.
case_full_disk() {
    need_mounts
    local dir="$VD_DIR/full" result
    mkdir "$dir"
    result=$(run_in_mount "$dir" size=256k --export --section 4 --format wav --dir "$dir" "$example") ||
        { [ $? -eq 77 ] && { echo "SKIP: tmpfs may not be mounted here" >&2; exit 77; }; }
    [ "$result" = 1 ] || vd_die "full disk: [$result] (exit code, then what is left), stderr: $(cat "$dir.err")"
    grep -q "Failed to write $dir/Tunvane Example - 4 Combat.wav" "$dir.err" ||
        vd_die "stderr: $(cat "$dir.err")"
}

# What the command line says when it cannot do what it is asked: which file or folder, what
# is wrong in words, the library's code after it; and nothing written.
case_messages() {
    local dir="$VD_DIR/msg" loop="$VD_DIR/loop.umx"
    mkdir "$dir" "$VD_DIR/afolder"
    "$fixture" loop "$loop"
    "$fixture" one "$VD_DIR/one.umx"
    printf 'no music here\n' >"$VD_DIR/text.umx"
    : >"$VD_DIR/empty.umx"
    mkfifo "$VD_DIR/fifo.umx"
    : >"$VD_DIR/a-file"
    local cant="it is not music Tunvane can play (a UMX package of MOD, S3M, XM or IT music, or of an Ogg Vorbis, MP3, MP2 or WAV recording) (error code 6)"
    local rows=(
        # code|what stderr holds|args (tab-separated)
        "1|Failed to open UMX file $VD_DIR/text.umx: $cant|--sections	$VD_DIR/text.umx"
        "1|Failed to open UMX file $VD_DIR/text.umx: $cant|--export	--dir	$dir	$VD_DIR/text.umx"
        "1|Failed to open UMX file $VD_DIR/empty.umx: it is empty (error code 6)|--sections	$VD_DIR/empty.umx"
        "1|Failed to open UMX file $VD_DIR/none.umx: it does not exist (error code 2)|--export	--dir	$dir	$VD_DIR/none.umx"
        "1|Failed to open UMX file $VD_DIR/afolder: it is a folder (error code 2)|--sections	$VD_DIR/afolder"
        "1|Failed to open UMX file $VD_DIR/fifo.umx: it is not a regular file (error code 2)|--sections	$VD_DIR/fifo.umx"
        "1|has no section 2 (Death): it has 1 order\$|--export	--section	2	--dir	$dir	$VD_DIR/one.umx"
        "1|Failed to write $VD_DIR/none/x.flac: the folder $VD_DIR/none does not exist (error code 33)|--export	--section	1	--output	$VD_DIR/none/x.flac	$loop"
        "1|Failed to write $VD_DIR/afolder: it is a folder (error code 33)|--export	--section	1	--output	$VD_DIR/afolder	$loop"
        "1|Failed to write $VD_DIR/a-file/x.flac: a part of the path $VD_DIR/a-file is not a folder (error code 33)|--export	--section	1	--output	$VD_DIR/a-file/x.flac	$loop"
        "1|Failed to make the folder $VD_DIR/a-file: it is not a folder|--export	--dir	$VD_DIR/a-file	$loop"
        "1|Failed to write $VD_DIR/fifo.umx: WAV needs a file it can seek in, and this is a pipe|--export	--section	1	--format	wav	--output	$VD_DIR/fifo.umx	$loop"
        "1|Failed to write $VD_DIR/a-file: the file exists (--force replaces it)|--export	--section	1	--format	wav	--output	$VD_DIR/a-file	$loop"
        "1|Failed to write $loop: it is the music itself|--export	--section	1	--force	--output	$loop	$loop"
        "2|--loops takes a whole number from 0 to 100, not '-1'|--export	--loops	-1	--dir	$dir	$loop"
        "2|--fade takes seconds from 0 to 600, not '-2.5'|--export	--fade	-2.5	--dir	$dir	$loop"
        "2|--format mp3 contradicts --output $dir/x.flac, a flac file's name|--export	--section	1	--format	mp3	--output	$dir/x.flac	$loop"
        "2|option --force takes no value|--export	--force=yes	--dir	$dir	$loop"
    )
    expect_refusals "$dir" "${rows[@]}"

    # No permission: as a user who may not write in the folder (root may write anywhere).
    local locked="$VD_DIR/locked"
    mkdir "$locked"
    chmod 755 "$locked" "$VD_DIR" "$loop"
    if [ "$(id -u)" = 0 ]; then
        rc=0
        timeout 120 setpriv --reuid=65534 --regid=65534 --clear-groups \
            "$exe" --export --section 1 --dir "$locked" "$loop" >"$out" 2>"$err" </dev/null || rc=$?
    else
        chmod 555 "$locked"
        run --export --section 1 --dir "$locked" "$loop"
    fi
    [ "$rc" -eq 1 ] || vd_die "a folder of no permission: exit code $rc: $(cat "$err")"
    grep -qF "Failed to write $locked/Loop - 1 Ambient.flac: no permission to write in $locked (error code 33)" "$err" ||
        vd_die "no permission: $(cat "$err")"
    expect_listing "$locked" "" "no permission"

    # Every target is looked at before the first is written: one file in the way, no file
    # written; with --force every one is.
    local batch="$VD_DIR/batch"
    mkdir "$batch"
    printf 'keep' >"$batch/Loop - 3 Ambient #2.flac"
    run --export --loops 0 --fade 0 --dir "$batch" "$loop"
    expect_rc 1 "a batch with a file in the way"
    grep -qF "Failed to write $batch/Loop - 3 Ambient #2.flac: the file exists (--force replaces it)" "$err" ||
        vd_die "batch: $(cat "$err")"
    expect_listing "$batch" "Loop - 3 Ambient #2.flac" "a batch with a file in the way"
    run --export --loops 0 --fade 0 --force --dir "$batch" "$loop"
    expect_rc 0 "--force"
    [ "$(ls -A "$batch" | wc -l)" = 6 ] || vd_die "--force: $(ls -A "$batch")"
    [ "$(soxi -t "$batch/Loop - 3 Ambient #2.flac")" = flac ] || vd_die "--force kept the old file"

    # A --dir that is not there is made, with the folders above it.
    run --export --section 1 --loops 0 --fade 0 --dir "$VD_DIR/made/deep" "$loop"
    expect_rc 0 "--dir made"
    expect_listing "$VD_DIR/made/deep" "Loop - 1 Ambient.flac" "--dir made"
}

# Whether signal $3 is in the mask $2 (SigIgn, SigCgt) of process $1.
mask_has() {
    local mask
    mask=$(awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null) || return 1
    [ -n "$mask" ] && (((0x$mask >> ($3 - 1)) & 1))
}

# Until process $1 is exporting (its console handler catches SIGTERM); at most 10 s.
await_export() {
    local i
    for ((i = 0; i < 200; ++i)); do
        mask_has "$1" SigCgt 15 && return 0
        sleep 0.05
    done
    vd_die "the export did not start within 10 s"
}

# The target is what the user named: standard output, a device, a FIFO (written as streams),
# a symlink (followed), a file of its own mode (kept); a file-size limit is a write error;
# nohup's SIGHUP stays ignored; a killed export leaves nothing.
case_targets() {
    local dir="$VD_DIR/targets" loop="$VD_DIR/loop.umx" ref="$VD_DIR/ref.flac" i
    mkdir "$dir"
    "$fixture" loop "$loop"
    run --export --section 2 --loops 0 --fade 0 --output "$ref" "$loop"
    expect_rc 0 "the reference"
    # The audio of $1 equals the reference's (FLAC is lossless, a 16-bit WAV its samples
    # rounded; the lossy ones by length).
    same_audio() {
        local d
        d=$(largest_difference "$1" "$ref")
        near "$d" 0 "$HALF_STEP_16" || vd_die "$2: differs from the file by $d"
    }

    # --output - into flac -d and sox through a pipe; WAV into a pipe is refused with why.
    local rcs
    timeout 120 "$exe" --export --section 2 --loops 0 --fade 0 --output - "$loop" 2>"$err" </dev/null |
        flac -d -s -f -o "$VD_DIR/piped.wav" - 2>"$VD_DIR/flac.err"
    rcs="${PIPESTATUS[*]}"
    [ "$rcs" = "0 0" ] || vd_die "--output - | flac -d: $rcs: $(cat "$err" "$VD_DIR/flac.err")"
    ! grep -q ERROR "$VD_DIR/flac.err" || vd_die "flac -d: $(cat "$VD_DIR/flac.err")"
    same_audio "$VD_DIR/piped.wav" "--output - | flac -d"
    local fmt len
    for fmt in flac ogg mp3; do
        len=$(timeout 120 "$exe" --export --section 2 --loops 0 --fade 0 --format "$fmt" --output - \
            "$loop" 2>"$err" </dev/null | sox -t "$fmt" - -n stat 2>&1 | awk '/Length/ { print $3 }')
        near "$len" "$(soxi -D "$ref")" 0.1 || vd_die "--output - --format $fmt | sox: $len s: $(cat "$err")"
    done
    rc=0
    timeout 120 "$exe" --export --section 2 --format wav --output - "$loop" 2>"$err" </dev/null | cat >/dev/null ||
        true
    grep -qF "Failed to write standard output: WAV needs a file it can seek in, and this is a pipe" "$err" ||
        vd_die "WAV into a pipe: $(cat "$err")"
    # Standard output that is a file takes any format.
    timeout 120 "$exe" --export --section 2 --loops 0 --fade 0 --format wav --output - "$loop" \
        >"$dir/stdout.wav" 2>"$err" </dev/null || vd_die "WAV to a file on stdout: $(cat "$err")"
    same_audio "$dir/stdout.wav" "WAV on standard output"

    # A device node of the test's own (the null device's numbers): written to, not replaced.
    mknod "$dir/null" c 1 3
    run --export --section 2 --loops 0 --fade 0 --format wav --output "$dir/null" "$loop"
    expect_rc 0 "a device"
    [ -c "$dir/null" ] || vd_die "the device became $(stat -c %F "$dir/null")"
    # A FIFO: its reader gets the stream; it stays a FIFO.
    mkfifo "$dir/fifo"
    sox -t flac "$dir/fifo" "$dir/from-fifo.wav" 2>"$VD_DIR/sox.err" &
    local reader=$!
    run --export --section 2 --loops 0 --fade 0 --output "$dir/fifo" "$loop"
    expect_rc 0 "a FIFO"
    wait "$reader" || vd_die "the FIFO's reader: $(cat "$VD_DIR/sox.err")"
    [ -p "$dir/fifo" ] || vd_die "the FIFO became $(stat -c %F "$dir/fifo")"
    same_audio "$dir/from-fifo.wav" "through a FIFO"
    # A symlink: the file it names is written, the link stays.
    mkdir "$dir/real"
    ln -s real/named.flac "$dir/link.flac"
    run --export --section 2 --loops 0 --fade 0 --output "$dir/link.flac" "$loop"
    expect_rc 0 "a symlink"
    [ -L "$dir/link.flac" ] || vd_die "the symlink was replaced"
    same_audio "$dir/real/named.flac" "through a symlink"
    # A file of mode 600 replaced keeps its mode.
    printf 'old' >"$dir/private.flac"
    chmod 600 "$dir/private.flac"
    run --export --section 2 --loops 0 --fade 0 --force --output "$dir/private.flac" "$loop"
    expect_rc 0 "a file of mode 600"
    [ "$(stat -c %a "$dir/private.flac")" = 600 ] || vd_die "mode $(stat -c %a "$dir/private.flac")"
    same_audio "$dir/private.flac" "the file of mode 600"

    # A file-size limit: the program's message, not SIGXFSZ; nothing left.
    mkdir "$dir/limit"
    rc=0
    (ulimit -f 64 && exec timeout 120 "$exe" --export --section 2 --dir "$dir/limit" "$loop") \
        >"$out" 2>"$err" </dev/null || rc=$?
    [ "$rc" -eq 1 ] || vd_die "ulimit -f: exit code $rc: $(cat "$err")"
    grep -qF "Failed to write $dir/limit/Loop - 2 Death.flac: it would be larger than the system lets a file be (a file-size limit) (error code 33)" "$err" ||
        vd_die "ulimit -f: $(cat "$err")"
    expect_listing "$dir/limit" "" "ulimit -f"

    # Under nohup a SIGHUP (the terminal closing) does not cancel the export.
    mkdir "$dir/hup"
    vd_spawn nohup "$exe" --export --section 1 --loops 20 --dir "$dir/hup" "$loop" 2>"$err"
    local pid=$VD_LAST_PID
    await_export "$pid"
    mask_has "$pid" SigIgn 1 || vd_die "nohup: SIGHUP is not ignored while the export runs"
    kill -HUP "$pid"
    rc=0
    wait "$pid" || rc=$?
    [ "$rc" -eq 0 ] || vd_die "nohup with a HUP: exit code $rc: $(cat "$err")"
    expect_listing "$dir/hup" "Loop - 1 Ambient.flac" "nohup with a HUP"

    # SIGKILL half-way: nothing visible under any name, during the export or after it.
    mkdir "$dir/kill"
    vd_spawn "$exe" --export --section 1 --loops 100 --dir "$dir/kill" "$loop" 2>"$err"
    pid=$VD_LAST_PID
    await_export "$pid"
    for ((i = 0; i < 20; ++i)); do
        expect_listing "$dir/kill" "" "while the export runs"
        sleep 0.05
    done
    kill -KILL "$pid"
    wait "$pid" || true
    expect_listing "$dir/kill" "" "after SIGKILL"
}

# Names that FAT, exFAT and Windows refuse, or keep for devices, are mended in the file's
# name; the tags keep the music's name as it is.
case_names() {
    local dir="$VD_DIR/names" row title expected
    mkdir "$dir"
    local rows=(
        # the music's title|the file's name
        'a<b>c:d"e/f\g|h?i*j|a_b_c_d_e_f_g_h_i_j - 1 Ambient.flac'
        'CON|CON_ - 1 Ambient.flac'
        'nul.tar|nul_.tar - 1 Ambient.flac'
        'Com7 .x|Com7_ .x - 1 Ambient.flac'
        'Ends. .|Ends - 1 Ambient.flac'
    )
    for row in "${rows[@]}"; do
        title=${row%|*}
        expected=${row##*|}
        rm -f "$dir"/*
        "$fixture" named "$VD_DIR/named.umx" "$title"
        run --export --section 1 --loops 0 --fade 0 --dir "$dir" "$VD_DIR/named.umx"
        expect_rc 0 "the title [$title]"
        expect_listing "$dir" "$expected" "the title [$title]"
        # A Vorbis comment's field name is any case (libsndfile writes "album"); its value
        # is the name as it is.
        metaflac --export-tags-to=- "$dir/$expected" | WANT="$title" awk '
            { i = index($0, "="); if (toupper(substr($0, 1, i - 1)) == "ALBUM" &&
                                      substr($0, i + 1) == ENVIRON["WANT"]) found = 1 }
            END { exit !found }' ||
            vd_die "[$title]: the album tag is $(metaflac --export-tags-to=- "$dir/$expected")"
    done
}

# A package whose music is an Ogg Vorbis recording: written as it is, byte for byte, under
# its own extension, to a file and down a pipe; with --format flac, decoded to the samples
# the Ogg itself decodes to.
case_recording() {
    local dir="$VD_DIR/rec" umx="$VD_DIR/tone.umx" ogg="$VD_DIR/tone.ogg"
    local copy="$VD_DIR/rec/Rising Tone - 1 Ambient.ogg" flac="$VD_DIR/tone.flac"
    mkdir "$dir"
    "$recording_fixture" "$umx" 3 44100 "Rising Tone" "$ogg" || vd_die "the fixture was not written"
    run --sections "$umx"
    expect_rc 0 "--sections of a recording"
    grep -q 'a recording (ogg)' "$out" || vd_die "--sections does not say it is a recording: $(cat "$out")"
    run --sections --json "$umx"
    expect_rc 0 "--sections --json of a recording"
    cp "$out" "$VD_DIR/recording.json"
    [ "$(json_field "$VD_DIR/recording.json" "d['recording']['extension'], d['recording']['frames'], d['sections'][0]['present'], d['sections'][1]['present']")" = "('ogg', 132300, True, False)" ] ||
        vd_die "--sections --json of a recording: $(cat "$VD_DIR/recording.json")"
    run --export --dir "$dir" "$umx"
    expect_rc 0 "--export of a recording"
    expect_listing "$dir" "$(basename "$copy")" "the recording's copy"
    cmp "$copy" "$ogg" || vd_die "the copy is not the Ogg inside the package"
    timeout 60 "$exe" --export --section 1 --output - "$umx" </dev/null 2>"$err" | cmp - "$ogg" ||
        vd_die "the copy down a pipe is not the Ogg inside the package: $(cat "$err")"
    run --export --section 1 --format flac --loops 0 --fade 0 --output "$flac" "$umx"
    expect_rc 0 "--export --format flac of a recording"
    sox -D "$flac" -t f32 "$VD_DIR/flac.f32"
    # The tone is mono; the export, as the player plays it, is stereo.
    sox -D "$ogg" -t f32 -c 2 "$VD_DIR/ogg.f32"
    "$python" - "$VD_DIR/flac.f32" "$VD_DIR/ogg.f32" <<'PY' || vd_die "the FLAC is not the Ogg's samples"
import array, sys
a, b = array.array('f'), array.array('f')
a.frombytes(open(sys.argv[1], 'rb').read())
b.frombytes(open(sys.argv[2], 'rb').read())
worst = max((abs(x - y) for x, y in zip(a, b)), default=1.0)
print(f"flac {len(a)} samples, ogg {len(b)}, largest difference {worst:.2e}")
# 24-bit FLAC: within its rounding and the Ogg decoder's float
sys.exit(0 if len(a) == len(b) and len(a) > 0 and worst <= 2 / 32768 else 1)
PY
}

"case_$case_name"
echo "PASS: $case_name"
