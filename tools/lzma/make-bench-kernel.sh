#!/usr/bin/env bash
# make-bench-kernel.sh BUILD_DIR
#
# Builds the decoder's second benchmark payload, a real MIPS Linux kernel:
# BUILD_DIR/bench/kernel.lzma, the kernel of Debian's newest
# linux-image-6.1.0-N-mips32r2el package (architecture mipsel) compressed
# by BUILD_DIR/bin/mkpayload with its defaults. The package's vmlinuz is a
# small ELF start-up followed by the kernel as one XZ stream; the stream is
# found by its magic bytes (FD 37 7A 58 5A 00) and unpacked with xz into
# BUILD_DIR/bench/kernel.bin (about 16.9 MB). Only its bytes are used:
# nothing of the package is run or read as code.
#
# Adds the mipsel architecture to dpkg and runs apt-get update when the
# package lists lack it (root only). Does nothing when kernel.lzma is newer
# than kernel.bin and mkpayload; needs no network when kernel.bin is there.
#
# Exit status: 0 when kernel.lzma is made or already current; 3 when the
# archive or the package cannot be had (one line says so, nothing is
# written); 1 on any other failure; 2 for a bad command line.
set -euo pipefail

me=make-bench-kernel
usage() { echo "usage: $me.sh BUILD_DIR (--help explains)" >&2; exit 2; }
[ "${1:-}" = "--help" ] && { sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0; }
[ $# -eq 1 ] && [ -n "$1" ] && [ "${1#-}" = "$1" ] || usage

build=$1
dir="$build/bench"
raw="$dir/kernel.bin"
out="$dir/kernel.lzma"
mkpayload="$build/bin/mkpayload"

die() { echo "$me: $*" >&2; exit 1; }
unavailable() { echo "$me: $*; no kernel payload" >&2; exit 3; }
# An existing output that is not a regular file is never replaced.
for f in "$raw" "$out"; do
    if [ -e "$f" ] || [ -L "$f" ]; then
        [ -f "$f" ] && [ ! -L "$f" ] || die "$f: exists and is not a regular file; not replaced"
    fi
done
[ -x "$mkpayload" ] || die "$mkpayload: not built (run make build first)"

[ -s "$out" ] && [ -s "$raw" ] && [ "$out" -nt "$raw" ] && [ "$out" -nt "$mkpayload" ] && exit 0
mkdir -p "$dir" || die "$dir: cannot create the directory"

if [ ! -s "$raw" ]; then
    work=$(mktemp -d "$dir/kernel-fetch.XXXXXX") || die "$dir: cannot make a working directory"
    trap 'rm -rf "$work"' EXIT
    command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || unavailable "no apt-get or dpkg-deb here"

    pattern='^linux-image-6\.1\.0-[0-9]+-mips32r2el$'
    newest() { apt-cache pkgnames linux-image-6.1.0- 2>/dev/null | grep -E "$pattern" | sort -V | tail -n 1; }
    package=$(newest || true)
    if [ -z "$package" ]; then
        [ "$(id -u)" -eq 0 ] || unavailable "no mipsel kernel package in the lists, and only root can add the architecture"
        dpkg --print-foreign-architectures | grep -qx mipsel || dpkg --add-architecture mipsel ||
            unavailable "dpkg cannot add the mipsel architecture"
        apt-get update -qq >"$work/update.log" 2>&1 || unavailable "apt-get update failed (no network?)"
        package=$(newest || true)
        [ -n "$package" ] || unavailable "no linux-image-6.1.0-*-mips32r2el package in the archive"
    fi

    # apt-get download writes into the current directory; the sandbox user
    # cannot write into a private one, so download as the caller.
    (cd "$work" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" "$package" >download.log 2>&1) ||
        unavailable "apt-get download $package failed (no network?)"
    deb=$(find "$work" -maxdepth 1 -name '*.deb' | head -n 1)
    [ -n "$deb" ] || unavailable "apt-get download $package gave no .deb"
    dpkg-deb -x "$deb" "$work/root" || die "$deb: dpkg-deb cannot unpack it"
    vmlinuz=$(find "$work/root/boot" -maxdepth 1 -type f -name 'vmlinuz-*' | head -n 1)
    [ -n "$vmlinuz" ] || die "$package: no boot/vmlinuz-* in the package"

    # The first magic whose bytes unpack as one whole XZ stream: the
    # start-up code may hold the magic bytes too.
    found=""
    for at in $(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | cut -d: -f1); do
        if tail -c +$((at + 1)) "$vmlinuz" | xz -dc --single-stream >"$work/kernel.bin" 2>/dev/null &&
            [ -s "$work/kernel.bin" ]; then
            found=$at
            break
        fi
    done
    [ -n "$found" ] || die "$vmlinuz: no XZ stream that unpacks (magic FD 37 7A 58 5A 00)"
    mv "$work/kernel.bin" "$raw.tmp" && mv "$raw.tmp" "$raw" || die "$raw: cannot write"
    echo "$me: $raw ($(stat -c %s "$raw") bytes, the XZ stream at byte $found of $package's $(basename "$vmlinuz"))"
    rm -rf "$work"
    trap - EXIT
fi

"$mkpayload" "$raw" "$out" || die "$out: mkpayload failed on $raw"
echo "$me: $out ($(stat -c %s "$out") bytes, from $(stat -c %s "$raw") bytes of kernel)"
