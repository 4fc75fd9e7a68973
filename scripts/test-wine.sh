#!/usr/bin/env bash
# The Windows build under Wine: builds the 64- and 32-bit DLLs, the fixture
# board driver and the Windows tests, then runs, for each width, the C++
# tests of the device library, the Tcl suite in tclsh86.exe and the Tcl tests
# of two processes streaming at once, of transfers in flight and of threads
# that stream and end (tests/wine/tcl, with Wine's heap checking its blocks),
# each in a fresh copy of the cached prefix. Each suite ends with its own line
# `wine64-cxx: N passed, N failed` (wine64-tcl, wine64-streams, and the same
# for wine32; wine64-console and wine32-console for the tool's progress bar
# and Ctrl-C around a stream on a console), and `wine32-tcl8.4:` for the portable part of the suite in
# a 32-bit Windows tclsh84.exe against the 32-bit Tcl 8 build. Without the
# Windows Tcl's sources the Tcl suites are skipped and the rest runs; without
# Wine and mingw-w64 the whole step is (scripts/skip-lib.sh).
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

timed() {  # name, command...: runs it and says how long it took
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
# threads.test and openboard.test's threads run with the Thread package
# built for each Windows Tcl from its own archive; without it they skip
# (constraint thread), with a line saying so. Each command there opens the
# board through Wine's SetupAPI, so the threads make 10 round trips each.
# watch.test runs 10 attach/detach cycles and 6 exit rounds (TRAMEUR_WATCH_ROUNDS,
# TRAMEUR_EXIT_ROUNDS), each child a Windows tclsh.
tcl_files="configuration_ps.test filenames.test namespace.test openboard.test package.test portable.test release.test trameursim.test threads.test watch.test"

tcl_suite() {  # bits, name, all.tcl options...
  local bits=$1 suite=wine$1-$2 log=$logs/wine$1-$2.log scratch status=0
  shift 2
  scratch=$(mktemp -d)
  (cd "$scratch" && TRAMEUR_WINE_BITS=$bits TRAMEUR_THREAD_ROUNDS=${TRAMEUR_THREAD_ROUNDS:-10} \
    TRAMEUR_WATCH_ROUNDS=${TRAMEUR_WATCH_ROUNDS:-10} TRAMEUR_EXIT_ROUNDS=${TRAMEUR_EXIT_ROUNDS:-6} \
    timeout -k 10 1200 \
    bash "$OLDPWD/scripts/wine-tclsh.sh" "$OLDPWD/tests/tcl/all.tcl" "$@") >"$log" 2>&1 ||
    status=1
  rm -rf "$scratch"
  grep -E '^==== .* FAILED$|^Test file error' "$log" | head -n 40
  suite_count_tcltest "$log" tcl8.6
  # Under WINEDEBUG warn+heap, each block freed that was not the heap's is
  # one more failure.
  local heap
  heap=$(grep -c 'warn:heap' "$log")
  if [ "$heap" -gt 0 ]; then
    grep 'warn:heap' "$log" | head -n 5
    suite_failed=$((suite_failed + heap))
  fi
  suite_line "$suite" "$suite_passed" "$suite_failed" "$suite_skipped" || status=1
  return $status
}

# The portable part of the suite in the Windows Tcl 8.4 (32-bit), as the
# Linux run in tclsh8.4 has it (portable-3.1 is for the stand-in only).
tcl84_suite() {  # tcl prefix
  local suite=wine32-tcl8.4 log=$logs/wine32-tcl8.4.log scratch status=0
  trap wine_session_end RETURN
  wine_session_start || return 1
  scratch=$(mktemp -d)
  (cd "$scratch" && TCLLIBPATH=$(wine_path "$OLDPWD/build-win32/tcl") timeout -k 10 300 \
    wine "$1/bin/tclsh84.exe" "$(wine_path "$OLDPWD/tests/tcl/all.tcl")" -file portable.test) \
    >"$log" 2>&1 || status=1
  rm -rf "$scratch"
  wine_session_end
  grep -E '^==== .* FAILED$|^Test file error' "$log" | head -n 40
  suite_count_tcltest "$log" tcl8.4
  suite_line "$suite" "$suite_passed" "$suite_failed" "$suite_skipped" || status=1
  return $status
}

has() { grep -q -- "$2" <<<"$1"; }
lacks() { ! has "$@"; }

# The tool's load in tclsh86.exe on a Wine console (script(1) gives Wine a
# terminal, which it makes the console) and through a pipe: a bar redrawn in
# place there, lines of tenths here; both end with the loaded line. Then the
# C++ Ctrl-C tests, which need a console to send Ctrl-C on.
console_suite() {  # bits
  local bits=$1 suite=wine$1-console log=$logs/wine$1-console.log tcl image passed=0 failed=0
  local tool console pipe sigint sigint_status=0
  trap wine_session_end RETURN
  tcl=$(wine_tcl "$bits") || return 1
  wine_session_start || return 1
  image=$wine_session/image.bin
  head -c 20000 /dev/urandom >"$image"
  tool=(wine "$tcl/bin/tclsh86.exe" "$(wine_path tools/trameur)" load "$(wine_path "$image")")
  console=$(TCLLIBPATH=$(wine_path "build-win$bits/tcl") timeout -k 10 120 \
    script -qec "$(printf '%q ' "${tool[@]}")" /dev/null </dev/null 2>&1 | tr -d '\033')
  pipe=$(TCLLIBPATH=$(wine_path "build-win$bits/tcl") timeout -k 10 120 "${tool[@]}" 2>&1 </dev/null)
  # The console redraws as it writes: its escapes and blanks are dropped.
  sigint=$(TRAMEUR_WINE_CONSOLE=1 timeout -k 10 120 script -qec "$(printf '%q ' wine \
    "build-win$bits/tests/wine/wine_tests.exe" --gtest_filter='Sigint.*' --suite=sigint)" \
    /dev/null </dev/null 2>&1 | sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g' | tr -d '\r \t') ||
    sigint_status=$?
  wine_session_end
  printf '%s\n==== pipe\n%s\n==== sigint\n%s\n' "$console" "$pipe" "$sigint" >"$log"
  holds() {  # what, command...: counted into passed and failed
    if "${@:2}"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "$suite: $1: failed"
    fi
  }
  holds "the console's draws go back to the line's start" \
    test "$(grep -c $'\r\\[[#.]*\\]' <<<"${console//$'\r'/$'\n\r'}")" -ge 10
  holds "the console's last draw is at 100%" has "$console" '\] 100%'
  holds "the console has no lines of tenths" lacks "$console" 'load: [0-9]* of'
  holds "the console ends with the loaded line" has "$console" 'loaded 20000 bytes'
  holds "the pipe has lines of tenths" has "$pipe" '^load: [0-9]* of 20000 bytes (50%)'
  holds "the pipe has no bar" lacks "$pipe" '\] 100%'
  holds "the pipe ends with the loaded line" has "$pipe" 'loaded 20000 bytes'
  holds "Ctrl-C on the console around a stream's watch (C++)" \
    test "$sigint_status:$(grep -cx 'sigint:[1-9][0-9]*passed,0failed' <<<"$sigint")" = 0:1
  suite_line "$suite" "$passed" "$failed"
}

# The file-name tests under LOCALE, from which Wine takes the ANSI code page
# CODE_PAGE (the Unix locale must exist, or Wine maps no name beyond ASCII).
names_suite() {  # bits, locale, code page
  (
    unset LC_ALL LC_CTYPE
    export LANG=$2 TRAMEUR_CODE_PAGE=$3
    tcl_suite "$1" "names-${2%%_*}" -file filenames.test
  )
}
names_locales="el_GR.UTF-8:cp1253 ja_JP.UTF-8:cp932"
present_locales=""
for pair in $names_locales; do
  locale=${pair%%:*}
  if locale -a 2>/dev/null | grep -qix "${locale%%.*}.utf-\?8"; then
    present_locales="$present_locales $pair"
  else
    trameur_skip "the file-name tests under $locale" \
      "no such locale (scripts/deps-wine.sh generates it as root)"
  fi
done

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
# Thread for the widths whose Tcl is at hand; the Tcl 8.4 has none here, and
# its suite (portable.test) runs no threads.
for bits in $tcl_bits; do
  trameur_tcl thread-win$bits-8.6 "the threaded tests in wine$bits-tcl"
  [ $? -ne 2 ] || { suite_line "wine$bits-tcl" 0 1; exit 1; }
done
tcl84=""
trameur_tcl win32-8.4 wine32-tcl8.4
case $? in
  0) tcl84=$trameur_tcl_prefix ;;
  2) suite_line wine32-tcl8.4 0 1; exit 1 ;;
esac
timed "the 64-bit build" wine_build 64 >/dev/null || exit 1
timed "the 32-bit build" wine_build 32 >/dev/null || exit 1
timed "the prefix with the fixture driver" wine_prefix >/dev/null || exit 1
for bits in 64 32; do
  timed "wine$bits-cxx" cxx_suite $bits || status=1
  if [[ " $tcl_bits " == *" $bits "* ]]; then
    timed "wine$bits-tcl" tcl_suite $bits tcl -file "$tcl_files" || status=1
    WINEDEBUG=-all,warn+heap timed "wine$bits-streams" tcl_suite $bits streams \
      -testdir "$PWD/tests/wine/tcl" || status=1
    timed "wine$bits-console" console_suite $bits || status=1
    for pair in $present_locales; do
      timed "wine$bits-names-${pair%%_*}" names_suite $bits "${pair%%:*}" "${pair#*:}" || status=1
    done
  fi
done
if [ -n "$tcl84" ] && [[ " $tcl_bits " == *" 32 "* ]]; then
  timed "wine32-tcl8.4" tcl84_suite "$tcl84" || status=1
fi
exit $status
