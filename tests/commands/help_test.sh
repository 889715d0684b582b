#!/usr/bin/env bash
# help_test.sh COMMAND...
#
# Each COMMAND --help describes the command on standard output, naming it
# in the first line, writes nothing on standard error, exits 0 and does
# nothing else (a fuzzer that starts fuzzing or an installer that starts
# installing runs into the time limit).
# Prints a line per command; exit status 0 when all pass, 1 when one
# fails, 2 for a bad command line.
set -uo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
    exit 0
fi
[ $# -ge 1 ] || { echo "usage: help_test.sh COMMAND..." >&2; exit 2; }

out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
failed=0
for cmd in "$@"; do
    name=$(basename "$cmd")
    timeout 20 "$cmd" --help </dev/null >"$out" 2>"$err"
    rc=$?
    why=""
    if [ $rc -eq 124 ]; then
        why="still running after 20 s"
    elif [ $rc -ne 0 ]; then
        why="exit status $rc"
    elif ! head -n 1 "$out" | grep -qF "$name"; then
        why="the first line of the help does not name it: '$(head -n 1 "$out")'"
    elif [ -s "$err" ]; then
        why="wrote on standard error: $(head -n 3 "$err")"
    fi
    if [ -n "$why" ]; then
        echo "FAIL $cmd --help: $why"
        failed=1
    else
        echo "ok   $cmd --help"
    fi
done
exit $failed
