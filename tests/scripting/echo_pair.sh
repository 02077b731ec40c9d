#!/bin/sh
# echo_pair.sh TAVREL_HOST EXAMPLES_DIR [PREFIX]
# Runs the echo server example PREFIX"echo_server.lua" for one exchange, and
# the client example PREFIX"echo_client.lua" against it. The server announces
# its port with a line "... echo server on port N".
host=$1 examples=$2 prefix=${3:-}
out=$(mktemp)
trap 'rm -f "$out"; [ -n "$server" ] && kill "$server" 2>/dev/null' EXIT
"$host" run "$examples/${prefix}echo_server.lua" 0 1 >"$out" &
server=$!
port=
for i in $(seq 1 100); do
  port=$(sed -n 's/^.*echo server on port \([0-9][0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "echo_pair.sh: the ${prefix}echo server did not start" >&2
  cat "$out" >&2
  exit 1
fi
"$host" run "$examples/${prefix}echo_client.lua" "$port" "one exchange, there and back" || exit 1
wait "$server"
status=$?
server=
[ "$status" -eq 0 ] || { echo "echo_pair.sh: the ${prefix}echo server ended with $status" >&2; exit 1; }
