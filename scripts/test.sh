#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build, the
# Tcl suite in every Tcl version from an install, the fuzz target (clang,
# libFuzzer) for a short fixed time, and the whole suite again under the
# address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

build() {  # dir, cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
}

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTRAMEUR_FUZZ=ON -DTRAMEUR_TESTS=OFF
build build-asan -DCMAKE_BUILD_TYPE=Debug -DTRAMEUR_SANITIZE=ON

status=0
echo "== tests, plain build"
ctest --test-dir build -j"$jobs" --output-on-failure || status=1
echo "== Tcl 8.4, 8.6 and 9.0, from an install"
bash scripts/test-tcl-versions.sh || status=1
echo "== fuzz target"
ctest --test-dir build-fuzz --output-on-failure || status=1
echo "== the Windows build under Wine"
bash scripts/test-wine.sh || status=1
echo "== tests, sanitizer build"
ctest --test-dir build-asan -j"$jobs" --output-on-failure || status=1
exit $status
