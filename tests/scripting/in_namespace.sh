#!/bin/sh
# in_namespace.sh SETUP COMMAND...
# Runs COMMAND inside a private network namespace with loopback up, after the
# shell commands SETUP ("true" for none); exits 77 (skipped) where no
# namespace can be made.
setup=$1
shift
if ! unshare -n true 2>/dev/null; then
  echo "in_namespace.sh: needs root and private network namespaces; skipped" >&2
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && eval "$0" && exec "$@"' "$setup" "$@"
