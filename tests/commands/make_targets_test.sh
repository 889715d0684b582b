#!/usr/bin/env bash
# make_targets_test.sh SOURCE_DIR BUILD_DIR CROSS_COMPILE
#
# `make image` (scripts/make-image.sh) and `make run` as a user meets them:
# the image's files change together or not at all, only what changed is
# redone, and `make run` boots on a board with the image's RAM and checks
# the unpacked kernel. The images are made in a scratch build directory
# that borrows BUILD_DIR's tools and loader object; nothing in BUILD_DIR
# changes.
# Prints a line per case; exit status 0 when all pass, 1 when one fails,
# 2 for a bad command line.
set -uo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
    exit 0
fi
[ $# -eq 3 ] || { echo "usage: make_targets_test.sh SOURCE_DIR BUILD_DIR CROSS_COMPILE" >&2; exit 2; }

src=$1 build=$2 cross=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
b=$scratch/build
mkdir -p "$b"
ln -s "$build/bin" "$b/bin"
ln -s "$build/target" "$b/target"
# The RAM size the loader object was built for, as make-image.sh reads it.
grep -E '^RAM_SIZE:' "$build/CMakeCache.txt" >"$b/CMakeCache.txt"
outputs=(payload.lzma loader-link.elf loader.map loader.bin loader.elf image.inputs)

# A case's checks call fail for each fault; ok closes the case.
failed=0 case_failed=0
fail() { echo "FAIL $case: $*"; failed=1 case_failed=1; }
ok() {
    [ $case_failed -eq 0 ] && echo "ok   $case"
    case_failed=0
}

# make_image KERNEL [CROSS]: runs the script; its output is in $log.
log=$scratch/log
make_image() {
    CROSS_COMPILE=${2:-$cross} "$src/scripts/make-image.sh" "$b" "$1" >"$log" 2>&1
}
says() { grep -qF -- "$1" "$log" || fail "no \"$1\" in: $(cat "$log")"; }

# The outputs as they are now: contents and inodes (a file moved over one
# has a new inode even if its bytes are the same).
snapshot() {
    for f in "${outputs[@]}"; do
        if [ -L "$b/$f" ]; then
            echo "$f link $(readlink "$b/$f")"
        elif [ -f "$b/$f" ]; then
            echo "$f $(stat -c %i "$b/$f") $(sha256sum <"$b/$f")"
        else
            echo "$f missing"
        fi
    done
}
unchanged_since() { [ "$(snapshot)" = "$1" ] || fail "the outputs changed: $(diff <(echo "$1") <(snapshot))"; }

kernel=$scratch/kernel.bin
yes "first kernel" | head -c 60000 >"$kernel"

case="a first image"
if make_image "$kernel"; then
    says "compressing $kernel"
    for f in "${outputs[@]:0:5}"; do [ -f "$b/$f" ] || fail "no $f"; done
else
    fail "exit status $?: $(cat "$log")"
fi
ok

case="nothing changed: nothing is redone"
before=$(snapshot)
make_image "$kernel" || fail "exit status $?: $(cat "$log")"
says "up to date"
unchanged_since "$before"
ok

case="only a link input changed: the kernel is not compressed again"
make_image "$kernel" "$(dirname "$(command -v "${cross}ld")")/${cross}" || fail "exit status $?: $(cat "$log")"
says "unchanged, keeping"
grep -q "compressing" "$log" && fail "compressed again: $(cat "$log")"
ok

case="the kernel changed: it is compressed again"
old_payload=$(sha256sum <"$b/payload.lzma")
yes "second kernel" | head -c 60000 >"$kernel"
make_image "$kernel" || fail "exit status $?: $(cat "$log")"
says "compressing $kernel"
[ "$(sha256sum <"$b/payload.lzma")" != "$old_payload" ] || fail "payload.lzma is the old one"
ok

# Each failure leaves every output of the last image as it was, and no
# work directory behind.
before=$(snapshot)
yes "third kernel" | head -c 60000 >"$scratch/third.bin"
: >"$scratch/empty.bin"
while IFS='|' read -r name kernel_file cross_used expect; do
    case="refused: $name"
    if make_image "$kernel_file" "$cross_used"; then
        fail "exit status 0: $(cat "$log")"
    fi
    says "$expect"
    unchanged_since "$before"
    ls -d "$b"/.make-image.* >/dev/null 2>&1 && fail "a work directory is left behind"
    ok
done <<CASES
the link fails after a new payload was made|$scratch/third.bin|$scratch/no-such-tools/mips-|no boot image made from $scratch/third.bin
mkpayload refuses the kernel|$scratch/empty.bin|$cross|no payload made from $scratch/empty.bin
no such kernel|$scratch/none.bin|$cross|$scratch/none.bin: no such kernel file
a directory as the kernel|$scratch|$cross|$scratch: not a regular file
standard input as the kernel|-|$cross|'-': the kernel is not read from standard input
CASES

case="an output that is a symbolic link is not replaced"
echo "not an image" >"$scratch/elsewhere"
mv "$b/loader.bin" "$scratch/loader.bin.saved"
ln -s "$scratch/elsewhere" "$b/loader.bin"
before=$(snapshot)
make_image "$scratch/third.bin" && fail "exit status 0: $(cat "$log")"
says "$b/loader.bin: exists and is not a regular file"
unchanged_since "$before"
[ "$(cat "$scratch/elsewhere")" = "not an image" ] || fail "the link's target was written"
rm "$b/loader.bin"
mv "$scratch/loader.bin.saved" "$b/loader.bin"
ok

# `make run`'s boot: what make would run, not run (make -n).
make_n() {
    env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -C "$src" -n run BUILD="$b" "$@" 2>&1
}
boot_line() { grep -F "$b/bin/board-sim" <<<"$1"; }

case="make run KERNEL=file RAM_SIZE=64M: a 64 MiB board, the kernel checked"
plan=$(make_n KERNEL="$kernel" RAM_SIZE=0x4000000)
line=$(boot_line "$plan") || fail "no board-sim in: $plan"
grep -qF -- "--ram 0x4000000" <<<"$line" || fail "the emulator's RAM is not RAM_SIZE: $line"
grep -qF -- "--expect-kernel \"$kernel\"" <<<"$line" || fail "the kernel is not compared: $line"
grep -qF -- "--run-kernel" <<<"$line" && fail "a kernel of the user's is run on: $line"
ok

case="make run: the sample kernel, run on and checked; only the run's targets built"
plan=$(make_n)
line=$(boot_line "$plan") || fail "no board-sim in: $plan"
grep -qF -- "--ram 0x2000000" <<<"$line" || fail "the emulator's RAM is not the default RAM_SIZE: $line"
grep -qF -- "--expect-kernel \"$b/sample-kernel.bin\"" <<<"$line" || fail "the kernel is not compared: $line"
grep -qF -- "--run-kernel" <<<"$line" || fail "the sample kernel is not run: $line"
grep -E "cmake --build $b .*--target" <<<"$plan" | grep -qE "_test|lzma_fuzz" &&
    fail "the run builds tests: $plan"
grep -qE "cmake --build $b -j[0-9]+ *(\||$)" <<<"$plan" && fail "the run builds every target: $plan"
ok

exit $failed
