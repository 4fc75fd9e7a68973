# shellcheck shell=bash
# The counts are read by the scripts that source this file.
# shellcheck disable=SC2034

# Sourced by the suite scripts: every suite ends with one line,
# `NAME: N passed, N failed`, with `, N skipped` where its runner counts
# skips. The counters read a runner's log into suite_passed, suite_failed and
# suite_skipped (empty when the runner does not count skips); suite_line
# prints the line.

suite_passed=0
suite_failed=0
suite_skipped=""

# The closing line; status 0 when nothing failed. An empty SKIPPED leaves
# the skips out.
suite_line() {  # name, passed, failed, [skipped]
  if [ -n "${4:-}" ]; then
    echo "$1: $2 passed, $3 failed, $4 skipped"
  else
    echo "$1: $2 passed, $3 failed"
  fi
  [ "$3" -eq 0 ]
}

# A GoogleTest binary's log and its exit status: a nonzero status with no
# failed test is a crash or a time limit, counted as one failure.
suite_count_gtest() {  # log, status
  suite_passed=$(grep -cE '^\[       OK \] ' "$1" || true)
  suite_failed=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$1" || true)
  suite_skipped=""
  if [ "$2" -ne 0 ] && [ "$suite_failed" -eq 0 ]; then
    suite_failed=1
  fi
}

# The log of tests/tcl/all.tcl: its closing line `TCL: N passed, N failed,
# N skipped`, TCL naming the interpreter that ran (tcl8.6, ...), its line
# ending CR LF under Windows. A log without that line, from another Tcl or
# cut short, is one failure.
suite_count_tcltest() {  # log, tcl (tclX.Y)
  local line counts
  line=$(grep -E "^${2//./\\.}: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped"$'\r'"?\$" "$1" |
    tail -n 1 || true)
  line=${line%$'\r'}
  if [ -z "$line" ]; then
    suite_passed=0 suite_failed=1 suite_skipped=""
    return
  fi
  read -r -a counts <<<"${line#*: }"
  suite_passed=${counts[0]} suite_failed=${counts[2]} suite_skipped=${counts[4]}
}

# A ctest log: its `N tests failed out of M`. Without it, one failure.
suite_count_ctest() {  # log
  local counts
  counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1 || true)
  suite_skipped=""
  if [ -z "$counts" ]; then
    suite_passed=0 suite_failed=1
    return
  fi
  suite_failed=${counts%% *}
  suite_passed=$((${counts##* } - suite_failed))
}

# A scripted suite's own check: counted into `passed` and `failed`, which
# the script sets to 0 first; a mismatch is told on its own line.
check() {  # what, expected, got
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    echo "-- $1: expected \"$2\", got \"$3\""
    failed=$((failed + 1))
  fi
}
