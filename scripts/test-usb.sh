#!/usr/bin/env bash
# The libusb driver's suite, against the board played at the USB level under
# umockdev. The plain build runs all of it; the address-sanitizer build and
# the thread-sanitizer build (build-tsan, by scripts/tsan-build.sh; the
# suite's two programs and the package are built here) all but the long
# runs (the 1 MiB stream and the 10,000 commands), which cost minutes there;
# the plain build's long runs go beside the rest.
# Ends with "usb-umockdev: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/suite-lib.sh

passed=0
failed=0
supp=$(mktemp)
long_log=$(mktemp)
long_counts=$(mktemp)
trap 'rm -f "$supp" "$long_log" "$long_counts"' EXIT
cat tests/tsan.supp tests/usbhost/tsan.supp >"$supp"

umockdev_gtest() {  # binary, gtest filter, seconds
  local binary=$1 filter=$2 limit=$3 log
  log=$(mktemp)
  if [ ! -x "$binary" ]; then
    echo "missing $binary"
    failed=$((failed + 1))
    return
  fi
  ASAN_OPTIONS=verify_asan_link_order=0 TSAN_OPTIONS="$tsan_options" \
    timeout "$limit" umockdev-wrapper "$binary" --gtest_filter="$filter" >"$log" 2>&1
  local status=$?
  suite_count_gtest "$log" "$status"
  if [ "$suite_failed" -ne 0 ]; then
    echo "-- $binary (exit $status):"
    grep -E -B30 '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log" | tail -120
    grep -E -A30 'WARNING: ThreadSanitizer' "$log" | head -80
    tail -20 "$log"
  fi
  grep -E '^(stream of|close race|notice)' "$log" | sed "s|^|  $binary: |"
  rm -f "$log"
  passed=$((passed + suite_passed))
  failed=$((failed + suite_failed))
}

# The package chosen at load for real boards: with no board to match it gives
# the no-board results, and Trameursim refuses to steer an emulator not in use.
package() {
  local got
  got=$(TRAMEUR_DRIVER=usb TRAMEUR_USB_IDS=6666:4e01 timeout 60 tclsh <<'TCL' 2>&1
lappend auto_path [file normalize build/tcl]
package require Trameur
puts [LireVersion]
puts [Configuration_PS /dev/null]
puts [catch {package require Trameursim}]
TCL
  )
  if [ "$got" = "$(printf '0\n1\n1')" ]; then
    passed=$((passed + 1))
  else
    echo "-- Trameur with TRAMEUR_DRIVER=usb gave:"
    echo "$got"
    failed=$((failed + 1))
  fi
}

# The package in a tclsh that has the board plugged in: a -progress command
# reads the stream's board with both command sets.
progress() {  # build directory
  local dir=$1 got expected
  if [ ! -x "$dir/tests/usbhost/usb_board_tclsh" ]; then
    echo "missing $dir/tests/usbhost/usb_board_tclsh"
    failed=$((failed + 1))
    return
  fi
  got=$(ASAN_OPTIONS=verify_asan_link_order=0 TSAN_OPTIONS="$tsan_options" \
    TRAMEUR_DRIVER=usb TRAMEUR_USB_IDS=6666:4e01 timeout 120 umockdev-wrapper \
    "$dir/tests/usbhost/usb_board_tclsh" tests/usbhost/tclsh/progress.tcl "$dir/tcl" 2>&1)
  expected=$(printf 'configure: 0 6300 \nreads: 1 42 43\nafter: 42 43')
  if [ "$got" = "$expected" ]; then
    passed=$((passed + 1))
  else
    echo "-- -progress on the board through $dir gave:"
    echo "$got" | head -60
    failed=$((failed + 1))
  fi
}

# A script in a tclsh that has the board plugged in, whose checks hold when
# it prints "ok" lines only and exits 0; what it printed is left in
# $script_out.
board_script() {  # build directory, script, seconds, what it checks
  local dir=$1 script=$2 limit=$3 what=$4
  script_out=$(ASAN_OPTIONS=verify_asan_link_order=0 TSAN_OPTIONS="$tsan_options" \
    TRAMEUR_DRIVER=usb TRAMEUR_USB_IDS=6666:4e01 timeout "$limit" umockdev-wrapper \
    "$dir/tests/usbhost/usb_board_tclsh" "tests/usbhost/tclsh/$script" "$dir/tcl" 2>&1)
  if [ $? -eq 0 ] && ! grep -qv '^ok ' <<<"$script_out"; then
    passed=$((passed + 1))
    return 0
  fi
  echo "-- $what through $dir gave:"
  echo "$script_out" | head -60
  failed=$((failed + 1))
  return 1
}

# An open board: the script checks its reads and writes against the
# one-shot commands'.
openboard() {  # build directory
  board_script "$1" openboard.tcl 120 "an open board"
}

# Transfers in flight: the script checks configuration at every depth
# against -queue 1 by the board's frame log, stalls at each queued position,
# and register batches.
queued() {  # build directory
  board_script "$1" queue.tcl 300 "transfers in flight"
}

# trameur::watch in a tclsh that plugs a second board in and out: its
# arrival and removal, each with the board's dict.
watching() {  # build directory
  board_script "$1" watch.tcl 120 "trameur::watch" &&
    grep '^ok told' <<<"$script_out" | sed "s|^ok |  watch through $1: |"
}

tsan_options=""
start=$SECONDS
# The plain build's long runs go beside the rest: they spend their time in
# umockdev's socket traffic, one core's worth; their counts come back in a file.
(
  passed=0 failed=0
  umockdev_gtest build/tests/usbhost/usbhost_tests 'Long*' 1500
  echo "$passed $failed" >"$long_counts"
) >"$long_log" 2>&1 &
long_pid=$!
package
progress build
openboard build
queued build
watching build
umockdev_gtest build/tests/usbhost/usbhost_tests '-Long*' 1500
progress build-asan
openboard build-asan
queued build-asan
watching build-asan
umockdev_gtest build-asan/tests/usbhost/usbhost_tests '-Long*' 600
tsan_start=$SECONDS
# The thread-sanitizer build of the suite's two programs and the package.
bash scripts/tsan-build.sh usbhost_tests usb_board_tclsh trameur >/dev/null ||
  echo "the thread-sanitizer build failed"
tsan_options="halt_on_error=1 exitcode=66 suppressions=$supp"
progress build-tsan
openboard build-tsan
queued build-tsan
watching build-tsan
umockdev_gtest build-tsan/tests/usbhost/usbhost_tests '-Long*' 900
echo "usb-umockdev under the thread sanitizer took $((SECONDS - tsan_start)) s"
wait $long_pid
cat "$long_log"
read -r long_passed long_failed <"$long_counts" || long_passed=0 long_failed=1
passed=$((passed + long_passed))
failed=$((failed + long_failed))
echo "usb-umockdev took $((SECONDS - start)) s"
suite_line usb-umockdev "$passed" "$failed"
