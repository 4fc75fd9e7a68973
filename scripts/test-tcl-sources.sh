#!/usr/bin/env bash
# Where scripts/tcl-cache.sh finds a Tcl's source archive, in scratch folders
# and without building any Tcl: a copy of the script in a scratch checkout
# with ../shared/tcl beside it, a folder named by TRAMEUR_TCL_SOURCES, and the
# user's cache of archives; the Thread package's archives and its build
# against a cached Tcl; a wrong archive refused before any build, and the
# sums the script checks against CONTRIBUTING.md's table and the archives at
# hand. Ends with "tcl-sources: N passed, N failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/suite-lib.sh
source "$here/suite-lib.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/clone/scripts"
cp "$here/tcl-cache.sh" "$scratch/clone/scripts/"
passed=0
failed=0

folder() {  # place: its folder in the scratch tree
  case $1 in
    env) echo "$scratch/env" ;;
    shared) echo "$scratch/shared/tcl" ;;
    cache) echo "$scratch/cache/sources" ;;
    home) echo "$scratch/home/.cache/trameur/sources" ;;
  esac
}

# Puts ARCHIVE in each PLACE (content: the place's name, so that each copy
# has a checksum of its own) and nowhere else.
lay_out() {  # archive, place...
  local archive=$1 place
  shift
  rm -rf "$scratch/env" "$scratch/shared" "$scratch/cache" "$scratch/home"
  mkdir -p "$(folder env)" "$(folder shared)" "$(folder cache)" "$(folder home)"
  for place in "$@"; do
    echo "$place" >"$(folder "$place")/$archive"
  done
}

# The script as a user runs it: the variable set or unset, the cache named
# by TRAMEUR_CACHE or left to its default under HOME.
lookup() {  # variable (set/unset), cache (named/default), script arguments...
  local variable=$1 cache=$2
  shift 2
  local environment=(HOME="$scratch/home")
  [ "$variable" = set ] && environment+=(TRAMEUR_TCL_SOURCES="$scratch/env")
  [ "$cache" = named ] && environment+=(TRAMEUR_CACHE="$scratch/cache")
  env -u TRAMEUR_TCL_SOURCES -u TRAMEUR_CACHE -u XDG_CACHE_HOME "${environment[@]}" \
    bash "$scratch/clone/scripts/tcl-cache.sh" "$@"
}

# The order: the variable's folder, ../shared/tcl, the cache.
#   variable  cache    places holding the archive  found in
cases="set       named    env,shared,cache            env
set       named    shared,cache                shared
unset     named    env,shared,cache            shared
set       named    env,cache                   env
set       named    cache                       cache
unset     named    env,cache                   cache
unset     default  env,home                    home
set       default  cache                       none
set       named    home                        none
set       named    -                           none"
while read -r variable cache places expected; do
  what="$variable variable, $cache cache, archive in $places"
  IFS=, read -r -a list <<<"${places/-/}"
  lay_out tcl9.0b2-src.tar.gz "${list[@]}"
  got=$(lookup "$variable" "$cache" --find unix-9.0 2>"$scratch/err")
  code=$?
  if [ "$expected" = none ]; then
    check "$what: status" 3 "$code"
    check "$what: output" "" "$got"
    # One line naming the archive, its release and every folder looked in.
    line=$(cat "$scratch/err")
    check "$what: one line" 1 "$(wc -l <"$scratch/err")"
    for word in tcl9.0b2-src.tar.gz "Tcl 9.0b2" "$scratch/shared/tcl" TRAMEUR_TCL_SOURCES; do
      named=no
      [[ $line == *"$word"* ]] && named=yes
      check "$what: the line names $word" yes "$named"
    done
  else
    check "$what: status" 0 "$code"
    check "$what" "$(folder "$expected")/tcl9.0b2-src.tar.gz" "$got"
  fi
done <<<"$cases"

# Each variant looks for its own release's archive.
for pair in unix-8.4:tcl8.4.19-src.tar.gz unix-9.0:tcl9.0b2-src.tar.gz \
  win64-8.6:tcl8.6.14-src.tar.gz win32-8.6:tcl8.6.14-src.tar.gz win64-9.0:tcl9.0b2-src.tar.gz \
  win32-9.0:tcl9.0b2-src.tar.gz win32-8.4:tcl8.4.19-src.tar.gz \
  thread-unix-9.0:thread3.0b2-src.tar.gz thread-win64-9.0:thread3.0b2-src.tar.gz \
  thread-win32-9.0:thread3.0b2-src.tar.gz thread-win64-8.6:thread2.8.9-src.tar.gz \
  thread-win32-8.6:thread2.8.9-src.tar.gz; do
  variant=${pair%%:*} archive=${pair#*:}
  lay_out "$archive" shared
  check "$variant" "$(folder shared)/$archive" "$(lookup unset named --find "$variant" 2>&1)"
  lay_out other-src.tar.gz shared
  lookup unset named --find "$variant" >/dev/null 2>&1
  check "$variant without $archive: status" 3 $?
done

# The build takes the archive that the lookup found: a build already in the
# cache under that archive's checksum is used as it is, and with no archive
# nothing is built.
lay_out tcl9.0b2-src.tar.gz env shared
sum=$(sha256sum "$(folder env)/tcl9.0b2-src.tar.gz" | cut -c1-16)
mkdir -p "$scratch/cache/tcl/unix-9.0-$sum"
touch "$scratch/cache/tcl/unix-9.0-$sum/.complete"
check "the build of the archive found" "$scratch/cache/tcl/unix-9.0-$sum" \
  "$(lookup set named unix-9.0 2>&1)"
rm -rf "$scratch/cache/tcl"
lay_out tcl9.0b2-src.tar.gz
lookup set named unix-9.0 >/dev/null 2>&1
check "the build without the archive: status" 3 $?
built=no
[ -e "$scratch/cache/tcl" ] && built=yes
check "the build without the archive: nothing built" no "$built"

# Thread is built against the Tcl the cache gives for its variant: its build
# is kept under its archive's checksum and that Tcl's prefix name; without
# the Tcl's archive it is skipped for that archive.
rm -rf "$scratch/cache/tcl"
lay_out tcl9.0b2-src.tar.gz shared
tcl_sum=$(sha256sum "$(folder shared)/tcl9.0b2-src.tar.gz" | cut -c1-16)
mkdir -p "$scratch/cache/tcl/unix-9.0-$tcl_sum"
touch "$scratch/cache/tcl/unix-9.0-$tcl_sum/.complete"
echo thread >"$(folder shared)/thread3.0b2-src.tar.gz"
thread_sum=$( (cat "$(folder shared)/thread3.0b2-src.tar.gz"; printf %s "unix-9.0-$tcl_sum") |
  sha256sum | cut -c1-16)
mkdir -p "$scratch/cache/tcl/thread-unix-9.0-$thread_sum"
touch "$scratch/cache/tcl/thread-unix-9.0-$thread_sum/.complete"
check "Thread's build against the cached Tcl" "$scratch/cache/tcl/thread-unix-9.0-$thread_sum" \
  "$(lookup unset named thread-unix-9.0 2>&1)"
rm "$(folder shared)/tcl9.0b2-src.tar.gz"
lookup unset named thread-unix-9.0 >/dev/null 2>"$scratch/err"
check "Thread without its Tcl's archive: status" 3 $?
named=no
grep -q 'no tcl9.0b2-src.tar.gz (Tcl 9.0b2)' "$scratch/err" && named=yes
check "Thread without its Tcl's archive: the line names it" yes "$named"

# An archive that is not the release's (here, one of a few bytes) is refused
# before anything is built: status 1, one line naming the archive and both
# sums. Thread's is checked too, against a Tcl in the cache.
while read -r variant archive wanted; do
  rm -rf "$scratch/cache/tcl"
  lay_out tcl9.0b2-src.tar.gz env
  echo wrong >"$(folder env)/$archive"
  if [[ $variant == thread-* ]]; then
    tcl_sum=$(sha256sum "$(folder env)/tcl9.0b2-src.tar.gz" | cut -c1-16)
    mkdir -p "$scratch/cache/tcl/unix-9.0-$tcl_sum"
    touch "$scratch/cache/tcl/unix-9.0-$tcl_sum/.complete"
  fi
  lookup set named "$variant" >/dev/null 2>"$scratch/err"
  check "$variant, wrong $archive: status" 1 $?
  line=$(cat "$scratch/err")
  check "$variant, wrong $archive: one line" 1 "$(wc -l <"$scratch/err")"
  actual=$(sha256sum "$(folder env)/$archive" | cut -d' ' -f1)
  for word in "$(folder env)/$archive" "$wanted" "$actual"; do
    named=no
    [[ $line == *"$word"* ]] && named=yes
    check "$variant, wrong $archive: the line names $word" yes "$named"
  done
  built=$(find "$scratch/cache/tcl" -mindepth 1 -maxdepth 1 -name "$variant-*" | wc -l)
  check "$variant, wrong $archive: nothing built" 0 "$built"
done <<'CASES'
unix-9.0 tcl9.0b2-src.tar.gz 89edc5e21241e49f31e8061f14b2cbfc1ced31d0aa94ab53ff78c9aeddf82207
thread-unix-9.0 thread3.0b2-src.tar.gz 6cf679ccb7780c82d04c358a04d717d301db45fe987a93e7f1628d825921bc66
CASES

# Every sum the script checks is the one CONTRIBUTING.md's table gives for
# that archive, and that of the archive itself where it is at hand.
contributing=$here/../CONTRIBUTING.md
shared=$(dirname "$(dirname "$here")")/shared/tcl
sums=$(awk '/archive=/ { sub(/.*archive=/, ""); sub(/ .*/, ""); archive = $0 }
  /sha256=[0-9a-f]/ { sub(/.*sha256=/, ""); print archive, $0 }' "$here/tcl-cache.sh")
check "the archives whose sums the script checks" \
  "tcl8.4.19-src.tar.gz tcl8.6.14-src.tar.gz tcl9.0b2-src.tar.gz thread2.8.9-src.tar.gz thread3.0b2-src.tar.gz" \
  "$(cut -d' ' -f1 <<<"$sums" | sort | tr '\n' ' ' | sed 's/ $//')"
while read -r archive sum; do
  row=$(grep -E "^\| \`$archive\` \|" "$contributing" | grep -oE '[0-9a-f]{64}')
  check "$archive: CONTRIBUTING.md's sum" "$sum" "$row"
  if [ -f "$shared/$archive" ]; then
    check "$archive: the sum of $shared/$archive" "$sum" \
      "$(sha256sum "$shared/$archive" | cut -d' ' -f1)"
  fi
done <<<"$sums"

suite_line tcl-sources "$passed" "$failed"
