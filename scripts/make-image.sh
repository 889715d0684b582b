#!/usr/bin/env bash
# make-image.sh BUILD KERNEL
#
# What `make image` runs: compresses KERNEL (a raw binary, entry at its
# first byte, linked at 0x80060000) into BUILD/payload.lzma with
# BUILD/bin/mkpayload, then links the boot image around it, for the RAM
# size that BUILD was configured with, with scripts/link-boot-image:
# BUILD/loader.elf (the boot image), BUILD/loader.bin (the flat image) and
# BUILD/loader-link.elf (the loader as linked at 0x81800000, for the
# emulator). These files change together or not at all: a failed step
# leaves those of the last image as they were.
# Only what changed is redone: an unchanged kernel is not compressed again,
# and when nothing changed nothing is done (BUILD/image.inputs records the
# inputs and outputs of the last image). The cross tools are those that
# BUILD was configured with, unless CROSS_COMPILE says otherwise.
# The last line says what was made, or which step failed and for which
# file. Exit status: 0 when the image is made or up to date; 1 when a step
# fails; 2 for a bad command line.
set -euo pipefail

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
    exit 0
fi
if [ $# -ne 2 ] || [ -z "$2" ]; then
    echo "usage: make-image.sh BUILD KERNEL (make image KERNEL=path/to/kernel.bin)" >&2
    exit 2
fi

build=$1 kernel=$2
if [ "$kernel" = - ]; then
    echo "make-image: '-': the kernel is not read from standard input; name a file (./- for a file called -)" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
link_image=$here/link-boot-image
image_fit=$build/bin/image-fit
mkpayload=$build/bin/mkpayload
code=$build/target/loader-code.o
stamp=$build/image.inputs
# payload.lzma first: the stamp's first lines are what the payload came from.
outputs=(payload.lzma loader-link.elf loader.map loader.bin loader.elf)

die() { echo "make-image: $*" >&2; exit 1; }

[ -d "$build" ] || die "$build: no such build directory (run make build first)"
[ -x "$mkpayload" ] || die "$mkpayload: not built (run make build first)"
[ -x "$image_fit" ] || die "$image_fit: not built (run make build first)"
[ -f "$code" ] || die "$code: not built (run make build first)"
[ -e "$kernel" ] || die "$kernel: no such kernel file (give one with KERNEL=path/to/kernel.bin)"
# It is read twice, once to see whether it changed and once to compress it.
[ -f "$kernel" ] || die "$kernel: not a regular file (give a raw kernel binary)"
[ -r "$kernel" ] || die "$kernel: cannot read"
for f in "${outputs[@]}" image.inputs; do
    if [ -L "$build/$f" ] || { [ -e "$build/$f" ] && [ ! -f "$build/$f" ]; }; then
        die "$build/$f: exists and is not a regular file; it is not replaced"
    fi
done

# The cross tools and the RAM size that the build was configured with.
. "$here/build-settings.sh"
build_settings "$build" || die "$build/CMakeCache.txt: no RAM_SIZE (run make build first)"

# The content of a file, as a digest; a file that cannot be read matches
# nothing, so it only ever causes work to be redone.
digest() {
    local sum
    sum=$(sha256sum <"$1" 2>/dev/null) || { echo "unreadable"; return; }
    echo "${sum%% *}"
}

kernel_sum=$(digest "$kernel")
mkpayload_sum=$(digest "$mkpayload")

# What a payload in DIR was made from, and the payload itself.
payload_record() {
    printf 'kernel %s\nmkpayload %s\npayload.lzma %s\n' \
        "$kernel_sum" "$mkpayload_sum" "$(digest "$1/payload.lzma")"
}

# The whole record of an image in DIR: the payload's, then what the link
# steps read and what they wrote.
image_record() {
    payload_record "$1"
    printf 'cross-compile %s\nram-size %s\n' "$CROSS_COMPILE" "$ram_size"
    for f in "$code" "$link_image" "$image_fit" "$root/boot/loader.ld" "$root/boot/image.ld"; do
        printf '%s %s\n' "$(basename "$f")" "$(digest "$f")"
    done
    for f in "${outputs[@]:1}"; do
        printf '%s %s\n' "$f" "$(digest "$1/$f")"
    done
}

have_outputs=true
for f in "${outputs[@]}"; do
    [ -f "$build/$f" ] || have_outputs=false
done
if $have_outputs && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(image_record "$build")" ]; then
    echo "make-image: $build/loader.elf is up to date with $kernel"
    exit 0
fi

# Everything is made in a directory of its own beside the outputs, and
# moved over them only once every step has succeeded.
work=$(mktemp -d "$build/.make-image.XXXXXX") || die "$build: cannot create a work directory"
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM

if [ -f "$build/payload.lzma" ] && [ -f "$stamp" ] &&
    [ "$(head -n 3 "$stamp")" = "$(payload_record "$build")" ]; then
    echo "make-image: $kernel unchanged, keeping $build/payload.lzma"
    cp "$build/payload.lzma" "$work/payload.lzma"
else
    echo "make-image: compressing $kernel ($(stat -c %s "$kernel") bytes) into $build/payload.lzma"
    "$mkpayload" "$kernel" "$work/payload.lzma" || die "no payload made from $kernel"
fi
"$link_image" --ram-size "$ram_size" --image-fit "$image_fit" \
    "$code" "$work/payload.lzma" "$work" || die "no boot image made from $kernel"
image_record "$work" >"$work/image.inputs"

# The old record goes first, so that an interrupted move is redone next time.
rm -f "$stamp"
for f in "${outputs[@]}"; do
    mv -f "$work/$f" "$build/$f"
done
mv -f "$work/image.inputs" "$stamp"
echo "make-image: $build/loader.elf (boot image) and $build/loader.bin (flat image) from $kernel"
