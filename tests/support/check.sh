# Sourced by the shell tests: a scratch directory $work, removed at exit,
# and `check NAME CONDITION...`, which prints ok or FAIL and counts the
# failures in $fails (end with: exit $((fails > 0))).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
check() {
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}
