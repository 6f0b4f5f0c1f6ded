#!/usr/bin/env bash
# What tools/install-deps.sh SET... brings to a minimal Debian root, as apt reckons it from
# this machine's package lists, whatever is installed here: the packages, their download and
# the space they take unpacked. The minimal root is debootstrap's minbase (the packages of
# priority required, and apt), which is about what Debian's container images hold; the
# count is also given as if nothing at all were installed.
#
#   tools/deps-size.sh SET...        e.g. run demo: what the first `make run` without a display needs
#
# Unprivileged and offline: apt-get --print-uris against an empty dpkg status and an empty
# download cache of its own; nothing is downloaded or installed. `apt-get update` first
# for today's figures.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -gt 0 ] || set -- run demo
mapfile -t wanted < <(bash "$here/install-deps.sh" --list "$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/archives/partial"
: >"$work/status"
apt=(apt-get -o "Dir::State::status=$work/status" -o "Dir::Cache::archives=$work/archives"
    -o Debug::NoLocking=1 --no-install-recommends -qq --print-uris install)

mapfile -t base < <(apt-cache dumpavail |
    awk '/^Package:/ { p = $2 } /^Priority: required$/ { print p }' | sort -u)
base+=(apt)

# The URIs apt would fetch for $@, as "NAME SIZE" lines.
fetched() {
    "${apt[@]}" "$@" | awk '/^\x27/ { split($2, f, "_"); print f[1], $3 }' | sort -u
}
fetched "${base[@]}" >"$work/base"
fetched "${base[@]}" "${wanted[@]}" >"$work/with"
fetched "${wanted[@]}" >"$work/alone"
comm -13 "$work/base" "$work/with" >"$work/added"

# Installed-Size is in KiB; the totals in MB (10^6 bytes), as apt writes them.
unpacked() {
    [ -s "$1" ] || { echo 0; return; }
    # shellcheck disable=SC2046 # one name a word
    apt-cache show --no-all-versions $(cut -d' ' -f1 "$1") |
        awk '/^Installed-Size:/ { s += $2 } END { printf "%.1f\n", s * 1024 / 1e6 }'
}
mb() { awk '{ s += $2 } END { printf "%.1f\n", s / 1e6 }' "$1"; }

echo "Sets: $*"
echo "On a minimal root ($(wc -l <"$work/base") packages of priority required and apt):"
echo "  $(wc -l <"$work/added") packages, $(mb "$work/added") MB to download, $(unpacked "$work/added") MB unpacked"
echo "As if nothing were installed:"
echo "  $(wc -l <"$work/alone") packages, $(mb "$work/alone") MB to download"
