#!/usr/bin/env bash
# lzma_decode_tool_test.sh LZMA_DECODE RAM_SIZE
#
# The host decoder's verdicts, for a loader built for RAM_SIZE: a good file
# decodes to standard output and to OUT with "done!"; every payload that
# the board refuses gets the loader's own message, exit 1 and no OUT; a
# file longer than any payload is refused without being read.
# Prints a line per check; exit status 0 when all pass, 1 when one fails,
# 2 for a bad command line.
set -u
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
    exit 0
fi
[ $# -eq 2 ] || { echo "usage: lzma_decode_tool_test.sh LZMA_DECODE RAM_SIZE" >&2; exit 2; }
tool=$(realpath "$1")
ram_size=$(($2))
. "$(dirname "$0")/../support/check.sh"

head -c 300000 /bin/sh >"$work/in.bin"
cat "$work/in.bin" "$work/in.bin" >"$work/plain.bin"
# xz writes the all-ones size and an end marker.
xz --format=lzma --lzma1=lc=1,lp=2,pb=2 -c "$work/plain.bin" >"$work/good.lzma"

"$tool" "$work/good.lzma" "$work/out.bin" 2>"$work/err.txt"; rc=$?
check "good file to OUT: exit 0" [ $rc -eq 0 ]
check "good file to OUT: same bytes" cmp -s "$work/out.bin" "$work/plain.bin"
check "good file to OUT: the verdict" grep -qx "lzma-decode: $work/good.lzma: done! $(stat -c %s "$work/plain.bin") bytes of kernel (up to the end marker), written to $work/out.bin" "$work/err.txt"
"$tool" "$work/good.lzma" >"$work/stdout.bin" 2>/dev/null; rc=$?
check "good file to stdout: exit 0" [ $rc -eq 0 ]
check "good file to stdout: same bytes" cmp -s "$work/stdout.bin" "$work/plain.bin"
"$tool" - - <"$work/good.lzma" >"$work/stdout.bin" 2>/dev/null; rc=$?
check "- and -: standard input to standard output" [ $rc -eq 0 ]
check "- and -: same bytes" cmp -s "$work/stdout.bin" "$work/plain.bin"

head -c 5000 "$work/good.lzma" >"$work/cut.lzma"
"$tool" "$work/cut.lzma" "$work/cut.out" 2>"$work/err.txt"; rc=$?
check "cut stream: exit 1" [ $rc -eq 1 ]
check "cut stream: no OUT, no temporary" [ -z "$(ls -A "$work" | grep cut.out)" ]
check "cut stream: the loader's words and the bytes out" grep -q "cut.lzma: failed, data error! After [0-9]* output bytes" "$work/err.txt"
echo previous >"$work/kept.out"
"$tool" "$work/cut.lzma" "$work/kept.out" 2>/dev/null
check "cut stream: an existing OUT is left as it was" grep -q previous "$work/kept.out"

head -c 12 "$work/good.lzma" >"$work/short.lzma"
"$tool" "$work/short.lzma" "$work/short.out" 2>"$work/err.txt"; rc=$?
check "12-byte file: exit 1" [ $rc -eq 1 ]
check "12-byte file: its own message" grep -q "short.lzma: 12 bytes, shorter than the 13-byte LZMA header" "$work/err.txt"
check "12-byte file: no OUT" [ ! -e "$work/short.out" ]

# header PROPS SIZE_HEX16 STREAM_FILE: a payload with that header (the
# 64-bit size as 16 hex digits, little-endian) in front of the stream.
header() {
    local size=$2 i
    printf "\\x$(printf %02x "$1")\\x00\\x00\\x80\\x00"
    for i in 14 12 10 8 6 4 2 0; do printf "\\x${size:$i:2}"; done
    cat "$3"
}
tail -c +14 "$work/good.lzma" >"$work/stream"
xz --format=lzma --lzma1=lc=1,lp=2,pb=2 -c /dev/null | tail -c +14 >"$work/empty-stream"

# name | properties | size | stream | message after "FILE: "
refusals=(
    "properties 225|225|00000000000927c0|stream|Incorrect LZMA stream properties! The properties byte is 225"
    "properties 255|255|00000000000927c0|stream|Incorrect LZMA stream properties! The properties byte is 255"
    "stated size 0|109|0000000000000000|stream|Incorrect kernel size! The header states 0 bytes"
    "size past the kernel area|109|00000000017a0001|stream|Incorrect kernel size! The header states 24772609 bytes"
    "unknown size, nothing decoded|109|ffffffffffffffff|empty-stream|Incorrect kernel size! The size is unknown"
    "stated size above the stream|109|00000000000927c1|stream|failed, data error!"
)
# lc 8 lp 4: 12.6 MB of workspace, which 32 MiB of RAM cannot hold.
if [ $ram_size -le $((0x2000000)) ]; then
    refusals+=("workspace past RAM|224|00000000000927c0|stream|Incorrect LZMA stream properties! The workspace for lc 8 and lp 4")
fi
for row in "${refusals[@]}"; do
    IFS='|' read -r name props size stream message <<<"$row"
    rm -f "$work/case.out"
    header "$props" "$size" "$work/$stream" >"$work/case.lzma"
    "$tool" "$work/case.lzma" "$work/case.out" 2>"$work/err.txt"; rc=$?
    check "$name: exit 1" [ $rc -eq 1 ]
    check "$name: \"$message\"" grep -qF "lzma-decode: $work/case.lzma: $message" "$work/err.txt"
    check "$name: one line" [ "$(wc -l <"$work/err.txt")" -eq 1 ]
    check "$name: no OUT" [ ! -e "$work/case.out" ]
done

# The kernel area is the most any payload can be: a larger file is refused
# by its size, a stream after the bound, and neither is held in memory.
truncate -s 5G "$work/huge.lzma"
(ulimit -v 1000000; "$tool" "$work/huge.lzma" "$work/huge.out") 2>"$work/err.txt"; rc=$?
check "5 GB file: exit 1" [ $rc -eq 1 ]
check "5 GB file: no payload is that long" grep -q "huge.lzma: 5368709120 bytes, more than any boot image can hold" "$work/err.txt"
{ header 109 00000000000927c0 "$work/stream"; head -c 30000000 /dev/zero; } |
    (ulimit -v 1000000; "$tool" - "$work/huge.out") 2>"$work/err.txt"; rc=$?
check "endless standard input: exit 1" [ $rc -eq 1 ]
check "endless standard input: refused at the bound" grep -q "standard input: more than 24772608 bytes" "$work/err.txt"

"$tool" "$work/missing.lzma" 2>"$work/err.txt"; rc=$?
check "missing file: exit 1" [ $rc -eq 1 ]
check "missing file: named" grep -q "missing.lzma: cannot open" "$work/err.txt"
"$tool" 2>/dev/null; rc=$?
check "no arguments: exit 2" [ $rc -eq 2 ]
(cd "$work" && "$tool" good.lzma -o) 2>"$work/err.txt"; rc=$?
check "OUT -o: a bad command line" [ $rc -eq 2 ]
check "OUT -o: named as an option" grep -q "unknown option -o" "$work/err.txt"
check "OUT -o: no file of that name" [ ! -e "$work/-o" ]
"$tool" --help | grep -q "usage: lzma-decode FILE \[OUT\]"
check "--help" [ $? -eq 0 ]

exit $((fails > 0))
