#!/usr/bin/env bash
# make-bench-payload.sh BUILD_DIR
#
# Builds the decoder's benchmark payload: BUILD_DIR/bench/binaries.lzma, the
# first 16 MiB of this machine's own programs and libraries (regular files
# of /usr/bin, then /usr/lib/x86_64-linux-gnu, in name order) compressed by
# mkpayload with its defaults (lc 1, lp 2, pb 2, 8 MiB dictionary). mkpayload
# refuses ELF files, so the run starts with the first file of /usr/bin that
# is not one (a script); the rest follows in order, ELF or not. Does
# nothing when binaries.lzma is newer than mkpayload.
#
# Exit status: 0 when binaries.lzma is made or already current; 1 when it
# cannot be made (the message says why); 2 for a bad command line.
set -euo pipefail

[ "${1:-}" = "--help" ] && { sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0; }
if [ $# -ne 1 ] || [ -z "$1" ] || [ "${1#-}" != "$1" ]; then
    echo "usage: make-bench-payload.sh BUILD_DIR (--help explains)" >&2
    exit 2
fi
build=$1
dir="$build/bench"
raw="$dir/binaries.bin"
out="$dir/binaries.lzma"
size=$((16 * 1024 * 1024))

[ -s "$out" ] && [ "$out" -nt "$build/bin/mkpayload" ] && exit 0
mkdir -p "$dir"

is_elf() { [ "$(head -c 4 "$1" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ]; }

list=$(find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size +0 2>/dev/null | LC_ALL=C sort)
first=""
for f in $list; do
    if [ -r "$f" ] && ! is_elf "$f"; then first=$f; break; fi
done
[ -n "$first" ] || { echo "make-bench-payload: no non-ELF file to start with" >&2; exit 1; }

# shellcheck disable=SC2086
{ cat "$first"; for f in $list; do [ "$f" = "$first" ] || cat "$f" 2>/dev/null || true; done; } |
    head -c "$size" >"$raw.tmp" || true
[ "$(stat -c %s "$raw.tmp")" -eq "$size" ] || { echo "make-bench-payload: fewer than $size bytes of binaries" >&2; exit 1; }
mv "$raw.tmp" "$raw"

"$build/bin/mkpayload" "$raw" "$out"
echo "make-bench-payload: $out ($(stat -c %s "$out") bytes, from $size bytes of binaries)"
