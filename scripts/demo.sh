#!/usr/bin/env bash
# Installs what the Linux build needs when missing, builds both packages
# (Trameur and Trameursim) and the tool, and runs the example script against
# the emulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
# A build made here has no tests (they need what scripts/deps-test.sh
# installs); the test command turns them on in the same folder.
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
[ -f build/CMakeCache.txt ] || options+=(-DTRAMEUR_TESTS=OFF)
cmake -S . -B build "${options[@]}" >/dev/null
cmake --build build -j"$jobs" --target trameur trameursim trameur_tool >/dev/null
TRAMEUR_LIBDIR="$PWD/build/tcl" tclsh examples/demo.tcl

# The same board from the shell, with the trameur tool beside the package.
tool=build/tcl/trameur
image=$(mktemp)
trap 'rm -f "$image"' EXIT
head -c 262144 /dev/urandom >"$image"
echo "\$ trameur boards"
tclsh "$tool" boards
echo "\$ trameur fpga"
tclsh "$tool" fpga
echo "\$ trameur load $image"
tclsh "$tool" load "$image"
