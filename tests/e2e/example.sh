#!/usr/bin/env bash
# The committed example music: still what its writer writes, and with sections that sound
# unlike one another (the section tests tell them apart by correlation).
#
#   example.sh current|distinct WRITER AUDIO_PROBE EXAMPLE
set -euo pipefail

what=$1 writer=$2 probe=$3 example=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

case $what in
current)
    "$writer" "$dir/fresh.umx"
    cmp "$dir/fresh.umx" "$example" ||
        { echo "examples/ is stale: rebuild it with the 'example' target" >&2; exit 1; }
    size=$(stat -c %s "$example")
    [ "$size" -lt 200000 ] || { echo "the example is $size bytes, too big to commit" >&2; exit 1; }
    ;;
distinct)
    # A second of any section matches no part of another section by more than this.
    "$probe" distinct "$example" 1.0 | tee "$dir/pairs.txt"
    awk '$5 > 0.6 { print "too alike:", $0; bad = 1 } END { exit bad }' "$dir/pairs.txt"
    ;;
*)
    exit 2
    ;;
esac
