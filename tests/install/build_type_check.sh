#!/bin/sh
# build_type_check.sh CMAKE GENERATOR SOURCE_DIR
# Configures the project as a plain build would, without a build type, and
# checks which one it chose; a build type given is kept.
set -eu
cmake=$1 generator=$2 source=$3

dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-buildtype.XXXXXX")
trap 'rm -rf "$dir"' EXIT

fail() { echo "build_type_check: $*" >&2; exit 1; }

configure() {
  rm -rf "$dir/build"
  "$cmake" -G "$generator" -S "$source" -B "$dir/build" -DTAVREL_BUILD_TESTS=OFF -DTAVREL_BUILD_BENCH=OFF "$@" \
    >"$dir/log" 2>&1 || { cat "$dir/log" >&2; fail "configuring failed"; }
  sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/build/CMakeCache.txt"
}

chosen=$(configure)
[ "$chosen" = RelWithDebInfo ] || fail "a plain build's type is '$chosen', not RelWithDebInfo"
chosen=$(configure -DCMAKE_BUILD_TYPE=Debug)
[ "$chosen" = Debug ] || fail "a build asked to be Debug is '$chosen'"
echo "build_type_check: RelWithDebInfo by default, Debug when asked"
