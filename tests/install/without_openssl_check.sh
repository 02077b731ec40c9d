#!/bin/sh
# without_openssl_check.sh CMAKE GENERATOR SOURCE_DIR
# Configures the project as if OpenSSL were not installed: the configure must
# fail, saying what is missing and where it comes from, rather than build a
# plugin without encrypted connections.
set -eu
cmake=$1 generator=$2 source=$3

dir=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-noopenssl.XXXXXX")
trap 'rm -rf "$dir"' EXIT

fail() { echo "without_openssl_check: $*" >&2; exit 1; }

if "$cmake" -G "$generator" -S "$source" -B "$dir/build" -DTAVREL_BUILD_TESTS=OFF -DTAVREL_BUILD_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=TRUE >"$dir/log" 2>&1; then
  fail "configured without OpenSSL"
fi
grep -q "OpenSSL 3 was not found" "$dir/log" || { cat "$dir/log" >&2; fail "no message naming OpenSSL"; }
grep -q "libssl-dev" "$dir/log" || { cat "$dir/log" >&2; fail "the message does not name the package"; }
echo "without_openssl_check: the configure stops and names OpenSSL and libssl-dev"
