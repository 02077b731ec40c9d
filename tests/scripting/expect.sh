#!/bin/sh
# expect.sh STATUS PATTERN COMMAND...
# Runs COMMAND; passes when it exits with STATUS and its standard error
# matches the extended regular expression PATTERN ("-": not checked).
want=$1 pattern=$2
shift 2
err=$(mktemp)
trap 'rm -f "$err"' EXIT
"$@" 2>"$err"
got=$?
fail=0
if [ "$got" -ne "$want" ]; then
  echo "expect.sh: exit status $got, expected $want" >&2
  fail=1
fi
if [ "$pattern" != "-" ] && ! grep -Eq -- "$pattern" "$err"; then
  echo "expect.sh: standard error does not match: $pattern" >&2
  fail=1
fi
if [ "$fail" -ne 0 ]; then
  echo "--- standard error of: $*" >&2
  cat "$err" >&2
fi
exit $fail
