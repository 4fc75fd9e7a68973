#!/usr/bin/env bash
# The libusb driver's suite, against the board played at the USB level under
# umockdev. The plain build runs all of it; the sanitizer build all but the
# long runs (the 1 MiB stream and the 10,000 commands), which cost minutes
# there. Ends with "usb-umockdev: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

run() {  # binary, gtest filter, seconds
  local binary=$1 filter=$2 limit=$3
  if [ ! -x "$binary" ]; then
    echo "missing $binary"
    failed=$((failed + 1))
    return
  fi
  ASAN_OPTIONS=verify_asan_link_order=0 timeout "$limit" umockdev-wrapper "$binary" \
    --gtest_filter="$filter" >"$log" 2>&1
  local status=$?
  local ok bad
  ok=$(grep -cE '^\[       OK \] ' "$log")
  bad=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log")
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then
    bad=1  # a crash or the time limit
  fi
  if [ "$bad" -ne 0 ]; then
    echo "-- $binary (exit $status):"
    grep -E -B30 '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log" | tail -120
    tail -20 "$log"
  fi
  grep -E '^stream of' "$log" | sed "s|^|  $binary: |"
  passed=$((passed + ok))
  failed=$((failed + bad))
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

start=$SECONDS
package
run build/tests/usbhost/usbhost_tests '*' 1500
run build-asan/tests/usbhost/usbhost_tests '-Long*' 600
echo "usb-umockdev took $((SECONDS - start)) s"
echo "usb-umockdev: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
