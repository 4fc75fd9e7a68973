#!/usr/bin/env bash
# Runs a Tcl script in the Windows tclsh86.exe under Wine, against the
# Windows Trameur and Trameursim libraries and the fixture board driver,
# which plays the emulated board:
#
#   scripts/wine-tclsh.sh SCRIPT ?ARG ...?
#
# TRAMEUR_WINE_BITS=32 runs the 32-bit Tcl and libraries (the driver stays
# the 64-bit one, as on a 64-bit Windows). The Thread package is on the
# package path when its sources are at hand (scripts/tcl-cache.sh, variant
# thread-win64-8.6 or thread-win32-8.6), and absent, with a line on standard
# error, when they are not. Builds what is missing, works in a
# fresh copy of the cached prefix with a wineserver of its own, passes the
# script's standard output through and exits with its status. The script
# may run TRAMEUR_WINE_TIMEOUT seconds (900): past them it is stopped, with
# status 124 and a line on standard error that says so.
set -euo pipefail
script=${1:?usage: wine-tclsh.sh SCRIPT ?ARG ...?}
shift
bits=${TRAMEUR_WINE_BITS:-64}
case $bits in 64 | 32) ;; *) echo "TRAMEUR_WINE_BITS is 64 or 32" >&2; exit 2 ;; esac
[ -e "$script" ] || { echo "wine-tclsh.sh: no such script: $script" >&2; exit 2; }
script=$(realpath "$script")
source "$(dirname "$0")/wine-lib.sh"

wine_build 64 >/dev/null
build=$(wine_build "$bits")
tcl=$(wine_tcl "$bits")
found=0
thread=$(wine_thread "$bits") || found=$?
case $found in
  0) ;;
  3) thread="" ;;
  *) exit 1 ;;
esac
trap wine_session_end EXIT
wine_session_start
export TCLLIBPATH
TCLLIBPATH=$(wine_tcllibpath "$build" "$thread")
limit=${TRAMEUR_WINE_TIMEOUT:-900}
status=0
timeout -k 10 "$limit" wine "$tcl/bin/tclsh86.exe" "$(wine_path "$script")" "$@" || status=$?
# timeout's own statuses: the script was stopped (124), or killed 10 s later
# when it did not stop (137).
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
  echo "wine-tclsh.sh: $script stopped after the limit of $limit s" \
    "(TRAMEUR_WINE_TIMEOUT; status $status)" >&2
fi
exit $status
