#!/usr/bin/env bash
# The package in every Tcl in use: the Tcl 8 build of build/ and a Tcl 9
# build are installed side by side into one scratch prefix, then the test
# suite runs from there in Debian's tclsh8.6 and a tclsh9.0, and the portable
# part of it in a tclsh8.4 (Tcl 8.4 and 9.0 come from tcl-cache.sh, and so
# does the Thread package of Tcl 9.0; Tcl 8.6's is Debian's, and Tcl 8.4 runs
# no threads). Each run ends with its own line `tclX.Y: N passed, N failed`;
# a Tcl or Thread whose sources are absent is skipped with a line saying so
# (scripts/skip-lib.sh), and without Thread the threaded tests skip.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/skip-lib.sh
source scripts/suite-lib.sh
root=$PWD
jobs=$(nproc)
status=0

# A Tcl that failed to build is a failed suite.
tcl84=""
tcl90=""
trameur_tcl unix-8.4 tcl8.4
case $? in 0) tcl84=$trameur_tcl_prefix ;; 2) suite_line tcl8.4 0 1; status=1 ;; esac
trameur_tcl unix-9.0 tcl9.0
case $? in 0) tcl90=$trameur_tcl_prefix ;; 2) suite_line tcl9.0 0 1; status=1 ;; esac
thread90=""
if [ -n "$tcl90" ]; then
  trameur_tcl thread-unix-9.0 "the threaded tests in tcl9.0"
  case $? in
    0) thread90=$trameur_tcl_prefix/lib ;;
    2) suite_line tcl9.0 0 1; status=1; tcl90="" ;;
  esac
fi

if [ -n "$tcl90" ]; then
  cmake -S . -B build-tcl9 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTCL_CONFIG="$tcl90/lib/tclConfig.sh" \
    -DTRAMEUR_TESTS=OFF -DTRAMEUR_BENCH=OFF >/dev/null &&
    cmake --build build-tcl9 -j"$jobs" --target trameur trameursim >/dev/null || exit 1
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
package_dir=$(cmake -L -N build 2>/dev/null | sed -n 's/^TRAMEUR_TCL_INSTALL_DIR:STRING=//p')
cmake --install build --prefix "$prefix" >/dev/null || exit 1
if [ -n "$tcl90" ]; then
  cmake --install build-tcl9 --prefix "$prefix" >/dev/null || exit 1
fi
search=$(dirname "$prefix/$package_dir")

run() {  # name, tclsh, package path beside the install's, all.tcl options...
  local name=$1 tclsh=$2 path
  path=$(printf '{%s} ' "$search" ${3:+"$3"})
  shift 3
  local scratch=$prefix/run-$name
  mkdir -p "$scratch"
  local log=$scratch/log
  (cd "$scratch" && env -u TRAMEUR_LIBDIR -u TRAMEUR_BOARD TCLLIBPATH="$path" \
    timeout 600 "$tclsh" "$root/tests/tcl/all.tcl" "$@") >"$log" 2>&1
  local code=$?
  # What failed, then the closing line.
  grep -E '^(==== .* FAILED|---- |Test file error)' "$log" | head -n 60
  suite_count_tcltest "$log" "$name"
  if [ $code -ne 0 ] || [ "$suite_failed" -ne 0 ]; then
    tail -n 20 "$log"
    status=1
  fi
  suite_line "$name" "$suite_passed" "$suite_failed" "$suite_skipped"
}

run tcl8.6 "$(command -v tclsh8.6)" ""
if [ -n "$tcl90" ]; then
  run tcl9.0 "$tcl90/bin/tclsh9.0" "$thread90"
fi
if [ -n "$tcl84" ]; then
  run tcl8.4 "$tcl84/bin/tclsh8.4" "" -file portable.test
fi
exit $status
