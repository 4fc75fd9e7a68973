# Sourced by the test scripts. A step that cannot run for want of a Tcl or a
# platform says so in one line, `skipped WHAT: WHY`, and the run goes on
# without it. Under CI=true nothing may be tested less without notice: the
# line is followed by the script's exit with status 3, which scripts/test.sh
# takes as the end of the run.

trameur_skip() {  # what, why
  echo "skipped $1: $2"
  if [ "${CI:-}" = true ]; then
    echo "CI=true: a skipped step fails the run"
    exit 3
  fi
}

# The prefix of a cached Tcl (scripts/tcl-cache.sh VARIANT) in trameur_tcl_prefix,
# built when needed. Status 0 when it is there; 1 with a skip line naming WHAT
# when its sources are absent; 2 when its build failed (what it printed goes
# to standard error).
trameur_tcl() {  # variant, what needs it
  local log status=0
  log=$(mktemp)
  trameur_tcl_prefix=$(bash "$(dirname "${BASH_SOURCE[0]}")/tcl-cache.sh" "$1" 2>"$log") ||
    status=$?
  if [ $status -eq 3 ]; then
    trameur_tcl_prefix=""
    local why
    why=$(head -n 1 "$log")
    rm -f "$log"
    trameur_skip "$2" "$why"
    return 1
  fi
  cat "$log" >&2
  rm -f "$log"
  if [ $status -ne 0 ]; then
    trameur_tcl_prefix=""
    return 2
  fi
}
