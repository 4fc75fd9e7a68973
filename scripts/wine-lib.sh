# Sourced by the Wine scripts: the Windows builds, the Wine prefix with the
# fixture board driver (made once and cached outside the checkout), and a
# session in a fresh copy of that prefix with a wineserver of its own.
#
# Every Wine step is bounded by `timeout`; wine_session_end stops the
# session's wineserver (and with it every Wine process of the session) and
# removes the copy.

wine_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wine_cache=${TRAMEUR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trameur}
export WINEDEBUG=${WINEDEBUG:--all}
# No automatic debugger: a program that crashes ends at once, instead of
# waiting in winedbg until its step's time-out.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}

wine_log() { echo "wine: $*" >&2; }

# The Windows Tcl of BITS (64 or 32), built once into the cache.
wine_tcl() {
  bash "$wine_root/scripts/tcl-cache.sh" "win$1-8.6"
}

# The lib/ folder of the Thread package built for the Windows Tcl of BITS;
# status 3 (and the line saying which archive is missing, on standard error)
# without its sources.
wine_thread() {
  local prefix
  prefix=$(bash "$wine_root/scripts/tcl-cache.sh" "thread-win$1-8.6") || return $?
  echo "$prefix/lib"
}

# The package path of tclsh86.exe: the build's packages, and Thread's when
# THREAD (a Linux path) is given.
wine_tcllibpath() {  # build, thread lib (may be empty)
  printf '{%s}' "$(wine_path "$1/tcl")"
  [ -z "$2" ] || printf ' {%s}' "$(wine_path "$2")"
  echo
}

# Configures (when needed) and builds build-winBITS (TRAMEUR_JOBS jobs, all
# the cores by default); prints its directory.
# One build of a folder at a time: two linkers writing the same DLL leave it
# with a scrambled function table (see wine_check_unwind).
# Without the Windows Tcl's sources the build has no Tcl package, only the
# device library, the fixture driver and the C++ tests.
wine_build() {
  local bits=$1 dir=$wine_root/build-win$1 arch tcl found=0 with_tcl
  [ "$bits" = 64 ] && arch=x86_64 || arch=i686
  mkdir -p "$dir"
  tcl=$(wine_tcl "$bits" 2>"$dir/tcl.log") || found=$?
  case $found in
    0) with_tcl=(-DTRAMEUR_TCL=ON -DTCL_CONFIG="$tcl/lib/tclConfig.sh") ;;
    3) with_tcl=(-DTRAMEUR_TCL=OFF) ;;
    *) cat "$dir/tcl.log" >&2; return 1 ;;
  esac
  (
    flock -w 1800 9 || { wine_log "another build of $dir holds its lock"; exit 1; }
    # Configured again when the Tcl it is built with changes.
    if [ ! -f "$dir/CMakeCache.txt" ] ||
      [ "$(cat "$dir/.with-tcl" 2>/dev/null)" != "${with_tcl[*]}" ]; then
      cmake -S "$wine_root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$wine_root/cmake/mingw-w64.cmake" \
        -DTRAMEUR_WINDOWS_ARCH=$arch -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAMEUR_BENCH=OFF \
        "${with_tcl[@]}" >"$dir/configure.log" 2>&1 ||
        { tail -n 30 "$dir/configure.log" >&2; exit 1; }
      echo "${with_tcl[*]}" >"$dir/.with-tcl"
    fi
    # In the C locale, so that the compiler's errors are found by name.
    LC_ALL=C cmake --build "$dir" -j"${TRAMEUR_JOBS:-$(nproc)}" >"$dir/build.log" 2>&1 ||
      { grep -E 'error|Error' "$dir/build.log" | head -n 30 >&2; exit 1; }
    [ "$bits" = 32 ] || wine_check_unwind "$dir"
  ) 9>"$dir/.build.lock" || return 1
  echo "$dir"
}

# Windows unwinds a 64-bit frame with the entry of the function table (.pdata)
# that covers its address, found by a binary search: in a table out of order,
# or with an entry twice, some functions have none, and a C++ exception
# thrown through them restores the registers of the frames that catch it
# wrongly. Checks the table of every 64-bit binary of DIR; removes a bad one,
# so that the next build links it again.
wine_check_unwind() {  # dir
  local file status=0
  while IFS= read -r -d '' file; do
    # Read in the C locale: objdump translates its headings.
    LC_ALL=C x86_64-w64-mingw32-objdump -p "$file" | LC_ALL=C awk '
      /^The Function Table/ { table = 1; next }
      table && NF == 4 && $1 ~ /:$/ && length($2) == 16 {
        # Fixed-width hexadecimal: the text order is the numeric one.
        if (count++ && ($2 "") < (end "")) { bad = 1; exit }
        end = $3
      }
      END { exit bad || count == 0 }' && continue
    wine_log "$file: its function table is missing or out of order (two links at once?); removed"
    rm -f "$file"
    status=1
  done < <(find "$1" -path "$1/CMakeFiles" -prune -o \
    \( -name '*.dll' -o -name '*.exe' -o -name '*.sys' \) -type f -print0)
  return $status
}

# A Linux path as the Windows programs see it (Wine maps / to Z:).
wine_path() {
  local path
  path=$(realpath -m "$1")
  echo "Z:$path"
}

# The cached prefix with the fixture driver installed, keyed by Wine's
# version and the driver's files; made once (under a lock) when missing.
# Prints its directory. Checkouts with other driver files share the cache:
# a new prefix removes only those unused for a day, so that no session
# copies a prefix while another checkout removes it.
wine_prefix() {
  local fixture=$wine_root/build-win64/tests/wine/board_driver key prefix work old
  key=$( (wine --version; cat "$fixture/trameur_fixture.sys" "$fixture/trameur_fixture.inf" \
    "$fixture/trameur_fixture_install.exe") | sha256sum | cut -c1-16)
  prefix=$wine_cache/wine/prefix-$key
  if [ -f "$prefix/.complete" ]; then
    touch "$prefix/.used"
    echo "$prefix"
    return 0
  fi
  mkdir -p "$wine_cache/wine"
  (
    flock 9
    [ -f "$prefix/.complete" ] && exit 0
    work=$(mktemp -d "$wine_cache/wine/.work.XXXXXX")
    trap 'WINEPREFIX="$work/prefix" timeout 20 wineserver -k 2>/dev/null; rm -rf "$work"' EXIT
    export WINEPREFIX=$work/prefix
    wine_log "making the prefix with the fixture board driver (once)"
    # A fresh prefix settles before a driver goes in, or its service is lost.
    timeout 180 wineboot -i >"$work/boot.log" 2>&1 &&
      timeout 120 wineserver -w &&
      timeout 120 wine "$fixture/trameur_fixture_install.exe" \
        "$(wine_path "$fixture/trameur_fixture.inf")" >"$work/install.log" 2>&1 &&
      timeout 60 wineboot -s >/dev/null 2>&1 &&
      timeout 120 wineserver -w ||
      { cat "$work"/*.log >&2; exit 1; }
    for old in "$wine_cache"/wine/prefix-*; do
      [ -n "$(find "$old/.used" -newermt '-1 day' 2>/dev/null)" ] || rm -rf "$old"
    done
    mv "$work/prefix" "$prefix"
    touch "$prefix/.complete" "$prefix/.used"
  ) 9>"$wine_cache/wine/.lock" || return 1
  echo "$prefix"
}

# Starts a session: a fresh copy of the cached prefix in WINEPREFIX, whose
# wineserver is this session's alone. Waits until the fixture answers.
wine_session_start() {
  local cached
  cached=$(wine_prefix) || return 1
  wine_session=$(mktemp -d "${TMPDIR:-/tmp}/trameur-wine.XXXXXX")
  cp -a "$cached" "$wine_session/prefix"
  export WINEPREFIX=$wine_session/prefix
  timeout 120 wine "$wine_root/build-win64/tests/wine/board_driver/trameur_fixture_install.exe" \
    --wait >"$wine_session/start.log" 2>&1 || { cat "$wine_session/start.log" >&2; return 1; }
}

wine_session_end() {
  [ -n "${wine_session:-}" ] || return 0
  timeout 30 wineserver -k 2>/dev/null
  timeout 30 wineserver -w 2>/dev/null
  rm -rf "$wine_session"
  wine_session=
}
