#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build, the
# Tcl suite in every Tcl version from an install, the fuzz targets (clang,
# libFuzzer) for a short fixed time each, the Windows build and its zip under
# Wine, the whole suite again under the address and undefined-behaviour
# sanitizers, and last the Debian package's install test. A Tcl or platform
# that cannot be had is skipped with a line saying so; under CI=true the
# first skip ends the run, failed (status 3).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/skip-lib.sh
source scripts/suite-lib.sh
bash scripts/deps-test.sh
jobs=$(nproc)

# Under CI=true, a Tcl or Thread whose sources are absent stops the run before
# any build.
if [ "${CI:-}" = true ]; then
  for variant in unix-8.4 unix-9.0 win64-8.6 win32-8.6 win64-9.0 win32-9.0 \
    thread-unix-9.0 thread-win64-8.6 thread-win32-8.6; do
    what="Tcl $variant"
    [[ $variant != thread-* ]] || what="Thread for Tcl ${variant#thread-}"
    why=$(bash scripts/tcl-cache.sh --find $variant 2>&1 >/dev/null) || trameur_skip "$what" "$why"
  done
fi

# Each step's heading says how far into the run it starts, for the time budget.
step() {  # heading
  echo "== $1 ($SECONDS s into the run)"
}

# A step that may skip: under CI=true its skip (status 3) ends the run.
status=0
step_script() {  # script...
  local code=0
  bash "$@" || code=$?
  if [ $code -eq 3 ] && [ "${CI:-}" = true ]; then
    exit 3
  fi
  [ $code -eq 0 ] || status=1
}

step "where the Tcl sources are found"
step_script scripts/test-tcl-sources.sh
step "builds: plain, fuzz targets, sanitizers"

build() {  # dir, cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
}

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAMEUR_TESTS=ON
build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTRAMEUR_FUZZ=ON -DTRAMEUR_TESTS=OFF
build build-asan -DCMAKE_BUILD_TYPE=Debug -DTRAMEUR_SANITIZE=ON

step "tests, plain build"
ctest --test-dir build -j"$jobs" --output-on-failure || status=1
step "Tcl 8.4, 8.6 and 9.0, from an install"
step_script scripts/test-tcl-versions.sh
step "fuzz targets"
ctest --test-dir build-fuzz --output-on-failure || status=1
step "the Windows build under Wine"
step_script scripts/test-wine.sh
step "the Windows zip, under Wine"
step_script scripts/test-windows-zip.sh
step "tests, sanitizer build"
ctest --test-dir build-asan -j"$jobs" --output-on-failure || status=1

# Thread sanitizer: only what runs threads is built (the C++ tests of these
# folders, the package) and run (those tests and the threaded Tcl tests).
step "threaded tests, thread-sanitizer build"
TRAMEUR_JOBS=$jobs bash scripts/tsan-build.sh board_tests usb_tests winapi_tests sim_tests \
  trameur trameursim >/dev/null
tsan_log=build-tsan/ctest.log
timeout 900 ctest --test-dir build-tsan -j"$jobs" -L '^(board|usb|winapi|sim|threads|exits|background|watch)$' \
  --output-on-failure >"$tsan_log" 2>&1 || {
  status=1
  grep -E -A12 '(\*\*\*|WARNING: ThreadSanitizer)' "$tsan_log" | head -n 80 || true
}
suite_count_ctest "$tsan_log"
suite_line tsan "$suite_passed" "$suite_failed" || status=1
step "libusb driver under umockdev"
bash scripts/test-usb.sh || status=1
# Last: it installs the package on this machine (and purges it).
step "the Debian package"
bash scripts/test-deb.sh || status=1
exit $status
