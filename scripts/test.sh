#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build, the
# Tcl suite in every Tcl version from an install, the fuzz targets (clang,
# libFuzzer) for a short fixed time each, and the whole suite again under the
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
echo "== fuzz targets"
ctest --test-dir build-fuzz --output-on-failure || status=1
echo "== the Windows build under Wine"
bash scripts/test-wine.sh || status=1
echo "== tests, sanitizer build"
ctest --test-dir build-asan -j"$jobs" --output-on-failure || status=1

# Thread sanitizer: only what runs threads is built (the C++ tests of these
# folders, the package) and run (those tests and the threaded Tcl tests).
echo "== threaded tests, thread-sanitizer build"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAMEUR_TSAN=ON \
  -DTRAMEUR_BENCH=OFF >/dev/null
timeout 1200 cmake --build build-tsan -j"$jobs" \
  --target board_tests usb_tests winapi_tests sim_tests trameur trameursim >/dev/null
tsan_log=build-tsan/ctest.log
timeout 900 ctest --test-dir build-tsan -j"$jobs" -L '^(board|usb|winapi|sim|threads)$' \
  --output-on-failure >"$tsan_log" 2>&1 || {
  status=1
  grep -E -A12 '(\*\*\*|WARNING: ThreadSanitizer)' "$tsan_log" | head -n 80 || true
}
counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$tsan_log" | tail -n 1)
if [ -n "$counts" ]; then
  echo "tsan: $((${counts##* } - ${counts%% *})) passed, ${counts%% *} failed"
else
  echo "tsan: 0 passed, 1 failed"
  status=1
fi
echo "== libusb driver under umockdev"
bash scripts/test-usb.sh || status=1
exit $status
