#!/usr/bin/env bash
# Installs what is missing, builds the package and runs the example script
# against the emulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target trameur trameur_tool >/dev/null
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
