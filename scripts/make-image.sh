#!/usr/bin/env bash
# make-image.sh BUILD KERNEL
#
# What `make image` runs: compresses KERNEL (a raw binary, entry at its
# first byte, linked at 0x80060000) into BUILD/payload.lzma with
# BUILD/bin/mkpayload, then links the boot image around it with
# scripts/link-boot-image, giving BUILD/loader.elf (the boot image) and
# BUILD/loader.bin (the flat image), for the RAM size that BUILD was
# configured with. The cross tools are those that BUILD was configured
# with, unless CROSS_COMPILE says otherwise.
set -euo pipefail

[ "${1:-}" = "--help" ] && { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0; }
if [ $# -ne 2 ] || [ -z "$2" ]; then
    echo "usage: make-image.sh BUILD KERNEL (make image KERNEL=path/to/kernel.bin)" >&2
    exit 2
fi

build=$1 kernel=$2
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "make-image: $*" >&2; exit 1; }

[ -d "$build" ] || die "$build: no such build directory (run make build first)"
[ -x "$build/bin/mkpayload" ] || die "$build/bin/mkpayload: not built (run make build first)"
[ -x "$build/bin/image-fit" ] || die "$build/bin/image-fit: not built (run make build first)"
[ -f "$build/target/loader-code.o" ] || die "$build/target/loader-code.o: not built (run make build first)"
[ -e "$kernel" ] || die "$kernel: no such kernel file (give one with KERNEL=path/to/kernel.bin)"

if [ -z "${CROSS_COMPILE:-}" ] && [ -f "$build/CMakeCache.txt" ]; then
    CROSS_COMPILE=$(sed -n 's/^CROSS_COMPILE:[A-Z]*=//p' "$build/CMakeCache.txt")
fi
export CROSS_COMPILE=${CROSS_COMPILE:-mips-linux-gnu-}
# The loader's code was compiled for this RAM size; the image must fit it.
ram_size=$(sed -n 's/^RAM_SIZE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
[ -n "$ram_size" ] || die "$build/CMakeCache.txt: no RAM_SIZE (run make build first)"

"$build/bin/mkpayload" "$kernel" "$build/payload.lzma" || die "no payload made from $kernel"
"$here/link-boot-image" --ram-size "$ram_size" --image-fit "$build/bin/image-fit" \
    "$build/target/loader-code.o" "$build/payload.lzma" "$build" \
    || die "no boot image made from $kernel"
echo "make-image: $build/loader.elf (boot image) and $build/loader.bin (flat image) from $kernel"
