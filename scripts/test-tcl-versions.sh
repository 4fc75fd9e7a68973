#!/usr/bin/env bash
# The package in every Tcl in use: the Tcl 8 build of build/ and a Tcl 9
# build are installed into one scratch prefix, each into the folder that its
# Tcl looks in, then the test suite runs from there in Debian's tclsh8.6 and
# a tclsh9.0, and the portable part of it in a tclsh8.4 (Tcl 8.4 and 9.0 come
# from tcl-cache.sh, and so does the Thread package of Tcl 9.0; Tcl 8.6's is
# Debian's, and Tcl 8.4 runs no threads). The Tcl 9 build is also installed
# into its Tcl's own prefix, where that tclsh9.0 must find it by itself
# (tests/tcl/install_test.cmake, as the plain build's tcl.install does for
# tclsh8.6). Each run ends with its own line `tclX.Y: N passed, N failed`, the
# install `tcl9.0-install: N passed, N failed`; a Tcl or Thread whose sources
# are absent is skipped with a line saying so (scripts/skip-lib.sh), and
# without Thread the threaded tests skip.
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
  # The install folders follow this Tcl, whatever an earlier configure chose.
  cmake -S . -B build-tcl9 -UTRAMEUR_TCL_INSTALL_DIR -UCMAKE_INSTALL_PREFIX \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTCL_CONFIG="$tcl90/lib/tclConfig.sh" \
    -DTRAMEUR_TESTS=OFF -DTRAMEUR_BENCH=OFF >/dev/null &&
    cmake --build build-tcl9 -j"$jobs" --target trameur trameursim >/dev/null || exit 1
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cached() {  # build folder, cache entry: its value
  cmake -L -N "$1" 2>/dev/null | sed -n "s/^$2:[A-Z]*=//p"
}
cmake --install build --prefix "$prefix" >/dev/null || exit 1
search8=$(dirname "$prefix/$(cached build TRAMEUR_TCL_INSTALL_DIR)")
if [ -n "$tcl90" ]; then
  cmake --install build-tcl9 --prefix "$prefix" >/dev/null || exit 1
  search9=$(dirname "$prefix/$(cached build-tcl9 TRAMEUR_TCL_INSTALL_DIR)")
  log=$prefix/install9.log
  cmake -DBUILD_DIR="$root/build-tcl9" -DPREFIX="$prefix/install9" \
    -DPACKAGE_DIR="$(cached build-tcl9 TRAMEUR_TCL_INSTALL_DIR)" \
    -DTCLSH="$(cached build-tcl9 TCLSH)" -DINSTALL_PREFIX="$(cached build-tcl9 CMAKE_INSTALL_PREFIX)" \
    -DLIBRARIES=libtcl9trameur.so,libtcl9trameursim.so \
    -P tests/tcl/install_test.cmake >"$log" 2>&1
  if [ $? -eq 0 ]; then
    suite_line tcl9.0-install 1 0
  else
    cat "$log"
    suite_line tcl9.0-install 0 1
    status=1
  fi
fi

tclsh_suite() {  # name, tclsh, search folder, package path beside it, all.tcl options...
  local name=$1 tclsh=$2 search=$3 path
  path=$(printf '{%s} ' "$search" ${4:+"$4"})
  shift 4
  shift 3
  local scratch=$prefix/run-$name
  mkdir -p "$scratch"
  local log=$scratch/log
  # The tool's test of its message under Tcl 8.4 runs the tclsh8.4 here.
  (cd "$scratch" && env -u TRAMEUR_LIBDIR -u TRAMEUR_BOARD TCLLIBPATH="$path" \
    TRAMEUR_TCLSH84="${tcl84:+$tcl84/bin/tclsh8.4}" \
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

tclsh_suite tcl8.6 "$(command -v tclsh8.6)" "$search8" ""
if [ -n "$tcl90" ]; then
  tclsh_suite tcl9.0 "$tcl90/bin/tclsh9.0" "$search9" "$thread90"
fi
if [ -n "$tcl84" ]; then
  tclsh_suite tcl8.4 "$tcl84/bin/tclsh8.4" "$search8" "" -file portable.test
fi
exit $status
