#!/usr/bin/env bash
# Builds a Tcl release from its source archive once and keeps it in a cache
# outside the checkout, keyed by the archive's checksum, so that later runs
# (from any clone) reuse it.
#
#   bash scripts/tcl-cache.sh VARIANT         prints the installed prefix
#   bash scripts/tcl-cache.sh --find VARIANT  prints the archive it would use
#
# VARIANT: unix-8.4, unix-9.0 (native), win64-8.6, win32-8.6, win64-9.0,
# win32-9.0, win32-8.4 (mingw-w64; 8.4 with scripts/patches/ applied, and
# 32-bit only: its exception handling is 32-bit inline assembly).
# The archive is looked for in this order: the folder $TRAMEUR_TCL_SOURCES,
# ../shared/tcl beside the checkout, the user's cache of archives
# ($TRAMEUR_CACHE/sources, by default ~/.cache/trameur/sources).
# Exit status 3, and one line on standard error saying which archive to put
# where, when none of them has it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TRAMEUR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trameur}

find_only=0
if [ "${1:-}" = --find ]; then
  find_only=1
  shift
fi
variant=${1:?usage: tcl-cache.sh [--find] unix-8.4|unix-9.0|win64-8.6|win32-8.6|win64-9.0|win32-9.0|win32-8.4}
case $variant in
  unix-8.4 | win32-8.4) archive=tcl8.4.19-src.tar.gz release=8.4.19 ;;
  unix-9.0 | win64-9.0 | win32-9.0) archive=tcl9.0b2-src.tar.gz release=9.0b2 ;;
  win64-8.6 | win32-8.6) archive=tcl8.6.14-src.tar.gz release=8.6.14 ;;
  *) echo "tcl-cache.sh: unknown variant $variant" >&2; exit 2 ;;
esac

places=()
[ -n "${TRAMEUR_TCL_SOURCES:-}" ] && places+=("$TRAMEUR_TCL_SOURCES")
places+=("$(dirname "$root")/shared/tcl" "$cache/sources")
found=""
for place in "${places[@]}"; do
  if [ -f "$place/$archive" ]; then
    found=$place/$archive
    break
  fi
done
if [ -z "$found" ]; then
  where=$(printf '%s, ' "${places[@]}")
  echo "no $archive (Tcl $release) in ${where%, }: put it in one of them" \
    "(or in a folder named by TRAMEUR_TCL_SOURCES)" >&2
  exit 3
fi
if [ $find_only = 1 ]; then
  echo "$found"
  exit 0
fi

# The patches applied are part of the key.
patches=()
[ $variant = win32-8.4 ] && patches=("$root/scripts/patches/tcl8.4.19-win-mingw-w64.patch")
sum=$(cat "$found" "${patches[@]}" | sha256sum | cut -c1-16)
prefix=$cache/tcl/$variant-$sum
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache/tcl"
exec 9>"$cache/tcl/.lock-$variant"
flock 9
if [ -f "$prefix/.complete" ]; then  # built by another run while we waited
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache/tcl/.work-$variant.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/build.log
echo "tcl-cache.sh: building Tcl $variant from $archive (once; log in $log while it runs)" >&2
tar -xzf "$found" -C "$work"
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'tcl*' | head -n 1)
rm -rf "$prefix"
jobs=$(nproc)
case $variant in
  unix-8.4)
    # 8.4 predates the compilers' current defaults.
    (cd "$src/unix" && CFLAGS="-O2 -std=gnu89 -fcommon -Wno-error" ./configure --prefix="$prefix" \
      --enable-shared --disable-symbols && make -j"$jobs" && make install) >"$log" 2>&1 ||
      { tail -n 40 "$log" >&2; exit 1; }
    ;;
  unix-9.0)
    (cd "$src/unix" && ./configure --prefix="$prefix" --enable-shared && make -j"$jobs" &&
      make install) >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
    ;;
  win64-8.6 | win32-8.6 | win64-9.0 | win32-9.0)
    if [ "${variant%-*}" = win64 ]; then
      host=x86_64-w64-mingw32 bits=--enable-64bit
    else
      host=i686-w64-mingw32 bits=
    fi
    (cd "$src/win" && ./configure --host=$host --prefix="$prefix" $bits && make -j"$jobs" &&
      make install) >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
    ;;
  win32-8.4)
    # Its configure does not prefix the tools with the host; it takes the
    # socket function types of these headers for missing and declares them
    # again; its DLL and static library rules write one import library, so
    # make runs one job; libgcc is linked in, as the newer Tcls do.
    host=i686-w64-mingw32
    (cd "$src" && patch -p1 <"${patches[0]}" && cd win &&
      CC=$host-gcc AR=$host-ar RANLIB=$host-ranlib RC=$host-windres tcl_cv_lpfn_decls=yes \
        CFLAGS="-O2 -std=gnu89 -fcommon -Wno-error" LDFLAGS=-static-libgcc \
        ./configure --host=$host --prefix="$prefix" && make && make install) >"$log" 2>&1 ||
      { tail -n 40 "$log" >&2; exit 1; }
    ;;
esac
touch "$prefix/.complete"
echo "$prefix"
