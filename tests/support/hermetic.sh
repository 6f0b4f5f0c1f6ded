#!/bin/sh
# Runs one test with a home, configuration, cache and runtime folder of its own under the
# build tree, and no session bus, so that no test reads or writes the user's files or
# reaches the user's programs: Qt's file dialog, for one, keeps its history and last folder
# in the configuration folder.
#
#   hermetic.sh ROOT [--name=NAME] COMMAND [ARGS...]
#
# The folders are ROOT/NAME/{home,config,cache,runtime}, emptied at the start. NAME defaults
# to the test's GoogleTest filter, else to the command's file name.
set -eu

root=${1:?usage: hermetic.sh ROOT [--name=NAME] COMMAND [ARGS...]}
shift
name=""
case ${1:-} in
--name=*)
    name=${1#--name=}
    shift
    ;;
esac
[ "$#" -gt 0 ] || { echo "hermetic.sh: no command" >&2; exit 2; }
if [ -z "$name" ]; then
    for arg in "$@"; do
        case $arg in
        --gtest_filter=*) name=$(basename "$1").${arg#--gtest_filter=} ;;
        esac
    done
fi
[ -n "$name" ] || name=$(basename "$1")
name=$(printf '%s' "$name" | tr -c 'A-Za-z0-9._-' '_')

dir="$root/$name"
rm -rf "$dir"
mkdir -p "$dir/home" "$dir/config" "$dir/cache" "$dir/runtime"
chmod 700 "$dir/runtime"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
    XDG_RUNTIME_DIR="$dir/runtime"
# No session bus either: a program started by a test would otherwise hand its file to a
# player the user runs, or to another test's. A case that needs a bus starts its own.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/runtime/no-bus"
exec "$@"
