#!/usr/bin/env bash
# lzma_decode_tool_test.sh LZMA_DECODE: the host tool's outcomes. A good
# file decodes to stdout and to OUT; a damaged one exits 1 with a message
# naming the file and leaves no OUT behind; a short header and a bad
# properties byte get their own messages.
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0
check() { # check NAME CONDITION...
    local name=$1; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

head -c 300000 /bin/sh >"$work/in.bin"
cat "$work/in.bin" "$work/in.bin" >"$work/plain.bin"
xz --format=lzma --lzma1=lc=1,lp=2,pb=2 -c "$work/plain.bin" >"$work/good.lzma"

"$tool" "$work/good.lzma" "$work/out.bin"; rc=$?
check "good file to OUT: exit 0" [ $rc -eq 0 ]
check "good file to OUT: same bytes" cmp -s "$work/out.bin" "$work/plain.bin"
"$tool" "$work/good.lzma" >"$work/stdout.bin"; rc=$?
check "good file to stdout: exit 0" [ $rc -eq 0 ]
check "good file to stdout: same bytes" cmp -s "$work/stdout.bin" "$work/plain.bin"

head -c 5000 "$work/good.lzma" >"$work/cut.lzma"
"$tool" "$work/cut.lzma" "$work/cut.out" 2>"$work/err.txt"; rc=$?
check "cut stream: exit 1" [ $rc -eq 1 ]
check "cut stream: no OUT, no temporary" [ -z "$(ls "$work" | grep cut.out)" ]
check "cut stream: says how many bytes came out" grep -q "after [0-9]* output bytes" "$work/err.txt"
check "cut stream: message names the file and says data error" grep -q "cut.lzma: data error" "$work/err.txt"
echo previous >"$work/kept.out"
"$tool" "$work/cut.lzma" "$work/kept.out" 2>/dev/null
check "cut stream: an existing OUT is left as it was" grep -q previous "$work/kept.out"

head -c 12 "$work/good.lzma" >"$work/short.lzma"
"$tool" "$work/short.lzma" "$work/short.out" 2>"$work/err.txt"; rc=$?
check "12-byte file: exit 1" [ $rc -eq 1 ]
check "12-byte file: its own message" grep -q "short.lzma: 12 bytes, shorter than the 13-byte LZMA header" "$work/err.txt"
check "12-byte file: no OUT" [ ! -e "$work/short.out" ]

{ printf '\xe1'; tail -c +2 "$work/good.lzma"; } >"$work/props.lzma"
"$tool" "$work/props.lzma" "$work/props.out" 2>"$work/err.txt"; rc=$?
check "properties 225: exit 1" [ $rc -eq 1 ]
check "properties 225: its own message" grep -q "props.lzma: properties byte 225" "$work/err.txt"
check "properties 225: no OUT" [ ! -e "$work/props.out" ]

"$tool" "$work/missing.lzma" 2>"$work/err.txt"; rc=$?
check "missing file: exit 1" [ $rc -eq 1 ]
check "missing file: named" grep -q "missing.lzma" "$work/err.txt"
"$tool" 2>/dev/null; rc=$?
check "no arguments: exit 2" [ $rc -eq 2 ]
"$tool" --help | grep -q "usage: lzma-decode FILE \[OUT\]"
check "--help" [ $? -eq 0 ]

exit $((fails > 0))
