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
# 32-bit only: its exception handling is 32-bit inline assembly); or
# thread-TCL for the Thread package built against the Tcl variant TCL (not
# 8.4, which has none here), installed in a prefix of its own whose lib/ goes
# on the package path.
# The archive is looked for in this order: the folder $TRAMEUR_TCL_SOURCES,
# ../shared/tcl beside the checkout, the user's cache of archives
# ($TRAMEUR_CACHE/sources, by default ~/.cache/trameur/sources).
# Exit status 3, and one line on standard error saying which archive to put
# where, when none of them has it. Before a build the archive's SHA-256 is
# checked against the one it must have (the table in CONTRIBUTING.md): a
# wrong archive is exit status 1, with a line naming both sums.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TRAMEUR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trameur}

find_only=0
if [ "${1:-}" = --find ]; then
  find_only=1
  shift
fi
variant=${1:?usage: tcl-cache.sh [--find] [thread-]unix-8.4|unix-9.0|win64-8.6|win32-8.6|win64-9.0|win32-9.0|win32-8.4}
case $variant in
  unix-8.4 | win32-8.4)
    archive=tcl8.4.19-src.tar.gz release="Tcl 8.4.19"
    sha256=85f9831c90b37d41adc34eaed7f71df686df4f8f2f50b676332c0aa369392c4b
    ;;
  unix-9.0 | win64-9.0 | win32-9.0)
    archive=tcl9.0b2-src.tar.gz release="Tcl 9.0b2"
    sha256=89edc5e21241e49f31e8061f14b2cbfc1ced31d0aa94ab53ff78c9aeddf82207
    ;;
  win64-8.6 | win32-8.6)
    archive=tcl8.6.14-src.tar.gz release="Tcl 8.6.14"
    sha256=6f13b60c978ca2c46623a771c8a50f571a810b5ea80e6ed0ac839de3d69262f9
    ;;
  thread-unix-9.0 | thread-win64-9.0 | thread-win32-9.0)
    archive=thread3.0b2-src.tar.gz release="Thread 3.0b2"
    sha256=6cf679ccb7780c82d04c358a04d717d301db45fe987a93e7f1628d825921bc66
    ;;
  thread-win64-8.6 | thread-win32-8.6)
    archive=thread2.8.9-src.tar.gz release="Thread 2.8.9"
    sha256=0ee8ef5df75ea3fd5d3552806f5dd577ae3895d4d3875baf591d9a6a99cea8a9
    ;;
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
  echo "no $archive ($release) in ${where%, }: put it in one of them" \
    "(or in a folder named by TRAMEUR_TCL_SOURCES)" >&2
  exit 3
fi
if [ $find_only = 1 ]; then
  echo "$found"
  exit 0
fi

# The patches applied are part of the key; for Thread, the Tcl it is built
# against (its prefix's name carries that Tcl's key).
patches=()
[ $variant = win32-8.4 ] && patches=("$root/scripts/patches/tcl8.4.19-win-mingw-w64.patch")
against=()
if [[ $variant == thread-* ]]; then
  tcl=$(bash "$0" "${variant#thread-}") || exit $?
  against=("$(basename "$tcl")")
fi
sum=$( (cat "$found" "${patches[@]}"; printf '%s' "${against[@]}") | sha256sum | cut -c1-16)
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

# Only an archive of known content is built (a build in the cache is kept
# under its archive's checksum, so it was checked when it was made).
actual=$(sha256sum "$found" | cut -d' ' -f1)
if [ "$actual" != "$sha256" ]; then
  echo "tcl-cache.sh: $found is not the archive of $release: its SHA-256 is $actual," \
    "not $sha256" >&2
  exit 1
fi

work=$(mktemp -d "$cache/tcl/.work-$variant.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/build.log
echo "tcl-cache.sh: building $release for $variant from $archive (once; log in $log while it runs)" >&2
tar -xzf "$found" -C "$work"
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "${archive%%[0-9]*}*" | head -n 1)
rm -rf "$prefix"
jobs=$(nproc)
case $variant in
  thread-unix-*)
    (cd "$src" && ./configure --prefix="$prefix" --exec-prefix="$prefix" --with-tcl="$tcl/lib" &&
      make -j"$jobs" && make install) >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }
    ;;
  thread-win*)
    case $variant in
      thread-win64-*) host=x86_64-w64-mingw32 bits=--enable-64bit ;;
      *) host=i686-w64-mingw32 bits= ;;
    esac
    (cd "$src" && ./configure --host=$host $bits --prefix="$prefix" --exec-prefix="$prefix" \
      --with-tcl="$tcl/lib" && make -j"$jobs" && make install) >"$log" 2>&1 ||
      { tail -n 40 "$log" >&2; exit 1; }
    ;;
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
