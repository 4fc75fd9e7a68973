#!/usr/bin/env bash
# Installs what is missing, builds the package and runs the example script
# against the emulated board.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target trameur >/dev/null
TRAMEUR_LIBDIR="$PWD/build/tcl" tclsh examples/demo.tcl
