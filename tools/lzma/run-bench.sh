#!/usr/bin/env bash
# run-bench.sh BUILD_DIR
#
# What `make bench` runs. Makes the two benchmark payloads (binaries.lzma by
# make-bench-payload.sh, kernel.lzma by make-bench-kernel.sh; one that cannot
# be had is reported in one line and left out), then for each:
#  - host: lzma-bench, the loader's decoder against liblzma in one run
#    (MB/s of each and the ratio ours/liblzma);
#  - board: one boot in board-sim of a boot image linked around the payload
#    (BUILD_DIR/bench/NAME-image/), the output checked against the
#    uncompressed file; the count of instructions at the kernel's entry
#    divided by the kernel's size.
# It also gives the size of the loader's code, startup up to code_end.
# A payload whose decoder workspace would end past the RAM that the build
# was configured with (RAM_SIZE) boots the loader built for 64 MiB, with
# --ram 64M; the board line says so.
#
# Exit status: 0 when every payload that could be had decoded alike on the
# host and booted on the board; 1 otherwise; 2 for a bad command line.
set -euo pipefail

me=run-bench
[ "${1:-}" = "--help" ] && { sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0; }
if [ $# -ne 1 ] || [ -z "$1" ] || [ "${1#-}" != "$1" ]; then
    echo "usage: $me.sh BUILD_DIR (--help explains)" >&2
    exit 2
fi
build=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
die() { echo "$me: $*" >&2; exit 1; }

for tool in lzma-bench board-sim mkpayload image-fit; do
    [ -x "$build/bin/$tool" ] || die "$build/bin/$tool: not built (run make build first)"
done
# The cross tools and the RAM size that the build was configured with.
. "$root/scripts/build-settings.sh"
build_settings "$build" || die "$build/CMakeCache.txt: no RAM_SIZE (run make build first)"
link_image() { # CODE RAM_SIZE PAYLOAD OUTDIR
    "$root/scripts/link-boot-image" --ram-size "$2" --image-fit "$build/bin/image-fit" "$1" "$3" "$4"
}

names=()
"$here/make-bench-payload.sh" "$build" && names+=(binaries) || echo "$me: no binaries payload; going on without it"
rc=0
"$here/make-bench-kernel.sh" "$build" || rc=$?
case $rc in
0) names+=(kernel) ;;
3) echo "$me: no kernel payload (see above); going on without it" ;;
*) die "the kernel payload could not be made" ;;
esac
[ ${#names[@]} -gt 0 ] || die "no payload to measure"

payloads=()
for n in "${names[@]}"; do payloads+=("$build/bench/$n.lzma"); done
"$build/bin/lzma-bench" "${payloads[@]}" || die "lzma-bench failed"

symbol() { "${CROSS_COMPILE}nm" "$1" | awk -v s="$2" '$3 == s { print "0x" $1 }'; }

failed=0
for n in "${names[@]}"; do
    payload=$build/bench/$n.lzma raw=$build/bench/$n.bin img=$build/bench/$n-image
    code=$build/target/loader-code.o ram_flag=(--ram "$ram_size") board="$((ram_size >> 20)) MiB"
    # A payload that does not fit the build's RAM is measured on a board
    # with 64 MiB, with the loader built for it.
    if ! link_image "$code" "$ram_size" "$payload" "$img" 2>"$img.log"; then
        code=$build/target/ram64m/loader-code.o ram_flag=(--ram 64M) board="64 MiB"
        link_image "$code" 0x4000000 "$payload" "$img" ||
            { echo "$me: $n: no boot image:"; cat "$img.log"; failed=1; continue; }
    fi
    rm -f "$img.log"

    size=$(stat -c %s "$raw")
    if ! "$build/bin/board-sim" "$img/loader.elf" --quiet "${ram_flag[@]}" --expect-kernel "$raw" \
        --report "$img/report.json" 2>"$img/board-sim.log"; then
        echo "$me: $n: the boot failed:"; tail -n 5 "$img/board-sim.log"; failed=1; continue
    fi
    count=$(sed -n 's/^ *"kernel_entry_instructions": \([0-9]*\),*$/\1/p' "$img/report.json")
    [ -n "$count" ] || { echo "$me: $n: no kernel entry in $img/report.json"; failed=1; continue; }
    echo "$n: board $count instructions to the kernel entry for $size bytes: $(awk -v c="$count" -v s="$size" \
        'BEGIN { printf "%.2f", c / s }') per kernel byte ($board board)"
    last_img=$img
done

if [ -n "${last_img:-}" ]; then
    start=$(symbol "$last_img/loader-link.elf" startup) end=$(symbol "$last_img/loader-link.elf" code_end)
    echo "loader code, startup to code_end: $((end - start)) bytes"
fi
exit $failed
