#!/usr/bin/env bash
# The Windows build under Wine: builds the 64- and 32-bit DLLs, the fixture
# board driver and the Windows tests, then runs, for each width, the C++
# tests of the device library, the Tcl suite in tclsh86.exe and the Tcl tests
# of two processes streaming at once (tests/wine/tcl), each in a fresh copy
# of the cached prefix. Each suite ends with its own line
# `wine64-cxx: N passed, N failed` (wine64-tcl, wine64-streams, and the same
# for wine32). Without the Windows Tcl's sources the Tcl suites are skipped and
# the rest runs; without Wine and mingw-w64 the whole step is (scripts/skip-lib.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-lib.sh
source scripts/skip-lib.sh
source scripts/suite-lib.sh
logs=$PWD/build-wine-logs
rm -rf "$logs"
mkdir -p "$logs"
deps=0
bash scripts/deps-wine.sh >"$logs/deps.log" 2>&1 || deps=$?
if [ $deps -eq 3 ]; then
  trameur_skip "the Windows build under Wine" "$(tail -n 1 "$logs/deps.log")"
  exit 0
elif [ $deps -ne 0 ]; then
  cat "$logs/deps.log"
  exit 1
fi

step() {  # name, command...: runs it and says how long it took
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "wine: $name took $((SECONDS - start)) s" >&2
  return $status
}

cxx_suite() {  # bits
  local suite=wine$1-cxx log=$logs/wine$1-cxx.log status=0
  trap wine_session_end RETURN
  wine_session_start || return 1
  timeout -k 10 600 wine "build-win$1/tests/wine/wine_tests.exe" --suite=$suite >"$log" 2>&1 ||
    status=1
  wine_session_end
  grep -E '^\[  FAILED|Failure' -A4 "$log" | head -n 60
  suite_count_gtest "$log" "$status"
  suite_line "$suite" "$suite_passed" "$suite_failed" || status=1
  return $status
}

# The Tcl files that run under Wine; the tests that cannot run there say so
# by their constraints (standIn, unix) next to them in the test files.
# commands.test, badinput.test and endurance.test are left out for time:
# each command reopens the board through Wine's SetupAPI (some 37 ms), and
# those files make thousands of them.
tcl_files="configuration.test namespace.test openboard.test package.test portable.test release.test trameursim.test"

tcl_suite() {  # bits, name, all.tcl options...
  local bits=$1 suite=wine$1-$2 log=$logs/wine$1-$2.log scratch status=0
  shift 2
  scratch=$(mktemp -d)
  (cd "$scratch" && TRAMEUR_WINE_BITS=$bits timeout -k 10 1200 \
    bash "$OLDPWD/scripts/wine-tclsh.sh" "$OLDPWD/tests/tcl/all.tcl" "$@") >"$log" 2>&1 ||
    status=1
  rm -rf "$scratch"
  grep -E '^==== .* FAILED$|^Test file error' "$log" | head -n 40
  suite_count_tcltest "$log" tcl8.6
  suite_line "$suite" "$suite_passed" "$suite_failed" "$suite_skipped" || status=1
  return $status
}

status=0
# The widths whose Windows Tcl is at hand; the build of the others has no
# Tcl package, only the device library and its C++ tests.
tcl_bits=""
for bits in 64 32; do
  trameur_tcl win$bits-8.6 wine$bits-tcl
  case $? in
    0) tcl_bits="$tcl_bits $bits" ;;
    2) suite_line "wine$bits-tcl" 0 1; exit 1 ;;
  esac
done
step "the 64-bit build" wine_build 64 >/dev/null || exit 1
step "the 32-bit build" wine_build 32 >/dev/null || exit 1
step "the prefix with the fixture driver" wine_prefix >/dev/null || exit 1
for bits in 64 32; do
  step "wine$bits-cxx" cxx_suite $bits || status=1
  if [[ " $tcl_bits " == *" $bits "* ]]; then
    step "wine$bits-tcl" tcl_suite $bits tcl -file "$tcl_files" || status=1
    step "wine$bits-streams" tcl_suite $bits streams -testdir "$PWD/tests/wine/tcl" || status=1
  fi
done
exit $status
