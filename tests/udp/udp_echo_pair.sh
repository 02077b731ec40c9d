#!/bin/sh
# udp_echo_pair.sh TAVREL_HOST EXAMPLES_DIR
# Runs the UDP echo server example for one datagram, and the client example against it.
host=$1 examples=$2
out=$(mktemp)
trap 'rm -f "$out"; [ -n "$server" ] && kill "$server" 2>/dev/null' EXIT
"$host" run "$examples/udp_echo_server.lua" 0 1 >"$out" &
server=$!
port=
for i in $(seq 1 100); do
  port=$(sed -n 's/^udp echo server on port \([0-9][0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "udp_echo_pair.sh: the server did not start" >&2
  cat "$out" >&2
  exit 1
fi
"$host" run "$examples/udp_echo_client.lua" "$port" "one datagram, there and back" || exit 1
wait "$server"
status=$?
server=
[ "$status" -eq 0 ] || { echo "udp_echo_pair.sh: the server ended with $status" >&2; exit 1; }
