#!/usr/bin/env bash
# lzma_bench_tool_test.sh LZMA_BENCH MKPAYLOAD
#
# The benchmark's command line and the payloads it refuses: --rounds is a
# plain number from 1 to 1000; a payload of size 0 is refused rather than
# timed (no "nan" figures). MKPAYLOAD makes the good payload.
# Prints a line per check; exit status 0 when all pass, 1 when one fails,
# 2 for a bad command line.
set -u
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
    exit 0
fi
[ $# -eq 2 ] || { echo "usage: lzma_bench_tool_test.sh LZMA_BENCH MKPAYLOAD" >&2; exit 2; }
bench=$1 mkpayload=$2
. "$(dirname "$0")/../support/check.sh"

{ echo "kernel"; head -c 100000 /dev/urandom; } >"$work/kernel.bin"
"$mkpayload" "$work/kernel.bin" "$work/good.lzma" || exit 1

"$bench" --rounds 1 "$work/good.lzma" >"$work/out.txt" 2>&1; rc=$?
check "good payload: exit 0" [ $rc -eq 0 ]
check "good payload: the figures" grep -qE "ours/liblzma [0-9]+\.[0-9]+$" "$work/out.txt"
"$bench" --rounds 010 "$work/good.lzma" >"$work/out.txt" 2>&1; rc=$?
check "--rounds 010 is ten" grep -q "(median of 10)" "$work/out.txt"

for value in 2x 4294967297 0 1001 -1 "" " 3"; do
    "$bench" --rounds "$value" "$work/good.lzma" >"$work/out.txt" 2>&1; rc=$?
    check "--rounds '$value': exit 2" [ $rc -eq 2 ]
    check "--rounds '$value': said" grep -qF -- "--rounds $value: must be a number from 1 to 1000" "$work/out.txt"
done
"$bench" "$work/good.lzma" --rounds >"$work/out.txt" 2>&1; rc=$?
check "--rounds without a value: exit 2" [ $rc -eq 2 ]
check "--rounds without a value: said" grep -qF -- "--rounds: missing value" "$work/out.txt"
"$bench" -x "$work/good.lzma" >"$work/out.txt" 2>&1; rc=$?
check "unknown option -x: exit 2" [ $rc -eq 2 ]

# The header's size (offsets 5 to 12) set to 0.
{ head -c 5 "$work/good.lzma"; printf '\0\0\0\0\0\0\0\0'; tail -c +14 "$work/good.lzma"; } >"$work/size0.lzma"
"$bench" --rounds 1 "$work/size0.lzma" >"$work/out.txt" 2>&1; rc=$?
check "size 0: exit 1" [ $rc -eq 1 ]
check "size 0: refused with its reason" grep -q "size0.lzma: not a .lzma file with a stated size of 1 to" "$work/out.txt"
check "size 0: no nan" [ -z "$(grep -i nan "$work/out.txt")" ]

exit $((fails > 0))
