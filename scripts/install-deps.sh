#!/usr/bin/env bash
# install-deps.sh
#
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks, with apt-get (through sudo unless run as root). Does
# nothing (and needs no network) when all is there. `make` runs it first.
# Exit status: 0 when everything is installed; 1 when apt-get could not
# install what is missing; 2 for a bad command line.
set -euo pipefail

packages=(
  make cmake g++ clang libclang-rt-14-dev
  g++-mips-linux-gnu binutils-mips-linux-gnu
  libunicorn-dev liblzma-dev libgtest-dev xz-utils
)

if [ $# -gt 0 ]; then
  if [ "$1" = "--help" ] || [ "$1" = "-h" ]; then
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
    echo
    echo "The packages: ${packages[*]}"
    exit 0
  fi
  echo "usage: install-deps.sh (it takes no arguments; --help for what it does)" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
  { echo "install-deps: apt-get could not install ${missing[*]}" >&2; exit 1; }
