#!/bin/sh
# install_check.sh CMAKE BUILD_DIR BINDIR PLUGINDIR DOCDIR
# Installs the build into a fresh temporary prefix and runs what it installed.
set -eu
cmake=$1 build=$2 bindir=$3 plugindir=$4 docdir=$5

prefix=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

fail() { echo "install_check: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

host=$prefix/$bindir/tavrel-host
for f in "$host" "$prefix/$plugindir/TavrelSockets.so" "$prefix/$docdir/README.md" \
         "$prefix/$docdir/scripting.md" "$prefix/$docdir/architecture.md" "$prefix/$docdir/examples/tour.lua"; do
  [ -f "$f" ] || fail "the install lacks $f"
done
[ ! -e "$prefix/$bindir/TavrelSockets.so" ] || fail "the plugin was installed beside the command"

# Run from elsewhere, so nothing is found through the working directory.
cd "$prefix"
version=$("$host" --version) || fail "--version failed"
echo "$version" | grep -q '^TavrelSockets [0-9]' || fail "--version does not name the plugin's version: $version"
"$host" describe | tail -n 1 | grep -q ' classes and [0-9]* methods' || fail "describe from the prefix failed"
"$host" run "$prefix/$docdir/examples/tour.lua" || fail "the installed tour failed"
echo "install_check: installed into $prefix, describe and the tour ran from there"
