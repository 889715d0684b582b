#!/usr/bin/env bash
# file_rules_test.sh MKPAYLOAD LZMA_DECODE LZMA_BENCH
#
# The output and input rules that the tools share, run against each tool
# that writes a file (mkpayload, lzma-decode) or reads one (and
# lzma-bench): an output written whole, a regular one keeping its mode, a
# symbolic link followed, a FIFO or device written into and never
# replaced, the input itself refused as the output, - as standard input
# and output; a directory or an unreadable file as input named.
# Prints a line per check; exit status 0 when all pass, 1 when one fails,
# 2 for a bad command line.
set -u
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
    exit 0
fi
[ $# -eq 3 ] || { echo "usage: file_rules_test.sh MKPAYLOAD LZMA_DECODE LZMA_BENCH" >&2; exit 2; }
mkpayload=$1 decode=$2 bench=$3
. "$(dirname "$0")/../support/check.sh"
# Every run must end by itself; a tool that waited for ever fails here.
run() { timeout 20 "$@"; }

# A kernel that is no ELF file, its payload, and what each tool makes.
{ echo "kernel"; head -c 200000 /dev/urandom; } >"$work/kernel.bin"
"$mkpayload" "$work/kernel.bin" "$work/payload.lzma" || exit 1
declare -A input=([mkpayload]="$work/kernel.bin" [lzma-decode]="$work/payload.lzma")
declare -A expected=([mkpayload]="$work/payload.lzma" [lzma-decode]="$work/kernel.bin")
declare -A program=([mkpayload]="$mkpayload" [lzma-decode]="$decode")

for name in mkpayload lzma-decode; do
    tool=${program[$name]} in=${input[$name]} want=${expected[$name]}
    d="$work/$name"
    mkdir "$d"

    run "$tool" "$in" "$d/new" 2>/dev/null
    check "$name: new OUT made" cmp -s "$d/new" "$want"

    echo old >"$d/regular"; chmod 600 "$d/regular"
    run "$tool" "$in" "$d/regular" 2>/dev/null
    check "$name: regular OUT replaced" cmp -s "$d/regular" "$want"
    check "$name: regular OUT keeps its mode" [ "$(stat -c %a "$d/regular")" = 600 ]

    echo old >"$d/target"; ln -s target "$d/link"
    run "$tool" "$in" "$d/link" 2>/dev/null
    check "$name: symlink stays a symlink" [ -L "$d/link" ]
    check "$name: symlink's target written" cmp -s "$d/target" "$want"

    ln -s made-through-link "$d/dangling"
    run "$tool" "$in" "$d/dangling" 2>/dev/null
    check "$name: dangling symlink stays a symlink" [ -L "$d/dangling" ]
    check "$name: dangling symlink's target made" cmp -s "$d/made-through-link" "$want"

    mkfifo "$d/fifo"
    timeout 20 cat "$d/fifo" >"$d/from-fifo" &
    reader=$!
    run "$tool" "$in" "$d/fifo" 2>/dev/null; rc=$?
    wait $reader
    check "$name: FIFO with a reader: exit 0" [ $rc -eq 0 ]
    check "$name: FIFO with a reader: bytes through it" cmp -s "$d/from-fifo" "$want"
    check "$name: FIFO stays a FIFO" [ -p "$d/fifo" ]
    run "$tool" "$in" "$d/fifo" 2>"$d/err"; rc=$?
    check "$name: FIFO without a reader: exit 1, no wait" [ $rc -eq 1 ]
    check "$name: FIFO without a reader: said" grep -q "fifo: nothing reads from it" "$d/err"

    # A device of its own (the null device's numbers), never the system's.
    if mknod "$d/null" c 1 3 2>/dev/null && echo x >"$d/null" 2>/dev/null; then
        run "$tool" "$in" "$d/null" 2>/dev/null; rc=$?
        check "$name: device OUT: exit 0" [ $rc -eq 0 ]
        check "$name: device stays a device" [ -c "$d/null" ]
    else
        echo "skip $name: no device node can be made here"
    fi

    cp "$in" "$d/input"
    ln "$d/input" "$d/hard-link"
    ln -s input "$d/soft-link"
    for out in input hard-link soft-link; do
        run "$tool" "$d/input" "$d/$out" 2>"$d/err"; rc=$?
        check "$name: OUT $out of the input: refused" [ $rc -eq 1 ]
        check "$name: OUT $out of the input: said" grep -q "is the input $d/input itself" "$d/err"
        check "$name: OUT $out of the input: input unchanged" cmp -s "$d/input" "$in"
    done

    mkdir "$d/dir"
    run "$tool" "$in" "$d/dir" 2>"$d/err"; rc=$?
    check "$name: directory OUT: refused" [ $rc -eq 1 ]
    check "$name: directory OUT: named" grep -q "dir: is a directory" "$d/err"

    run "$tool" "$in" - >"$d/stdout" 2>/dev/null
    check "$name: OUT - is standard output" cmp -s "$d/stdout" "$want"
    run "$tool" - "$d/from-stdin" <"$in" 2>/dev/null
    check "$name: FILE - is standard input" cmp -s "$d/from-stdin" "$want"
    check "$name: nothing left behind" [ -z "$(ls -A "$d" | grep '^\.')" ]
done

# Inputs that are no file: every tool names them and ends normally.
mkdir "$work/a-dir"
for tool in "$mkpayload" "$decode" "$bench"; do
    name=$(basename "$tool")
    args=("$work/a-dir")
    [ "$name" = lzma-bench ] || args+=("$work/out-$name")
    run "$tool" "${args[@]}" 2>"$work/err"; rc=$?
    check "$name: directory input: exit 1" [ $rc -eq 1 ]
    check "$name: directory input: named" grep -q "a-dir: is a directory" "$work/err"
    # Root reads every file: an unreadable one needs another user.
    as_user=()
    if [ "$(id -u)" -eq 0 ]; then
        as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        chmod 777 "$work"
    fi
    cp "$work/payload.lzma" "$work/locked"; chmod 000 "$work/locked"
    args=("$work/locked")
    [ "$name" = lzma-bench ] || args+=("$work/out-$name")
    run "${as_user[@]}" "$tool" "${args[@]}" 2>"$work/err"; rc=$?
    check "$name: unreadable input: exit 1" [ $rc -eq 1 ]
    check "$name: unreadable input: named" grep -q "locked: cannot open: Permission denied" "$work/err"
    rm -f "$work/locked"
done
run "$bench" --rounds 1 - <"$work/payload.lzma" >/dev/null; rc=$?
check "lzma-bench: FILE - is standard input" [ $rc -eq 0 ]

exit $((fails > 0))
