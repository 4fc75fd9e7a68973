#!/usr/bin/env bash
# Makes the Windows package, build-zip/trameur-1.0-windows.zip: the folder
# trameur1.0/ with the Trameur library for Tcl 8 and for Tcl 9, 64- and
# 32-bit (stripped, with no path of this machine in them), one pkgIndex.tcl
# that picks among them, the tool as trameur.tcl with trameur.bat, the manual
# as text, a README and the licenses. Prints the zip's path.
#
# The Windows Tcl 8.6 and 9.0 come from scripts/tcl-cache.sh (status 3 when
# their sources are absent); mingw-w64 from scripts/deps-wine.sh. Builds on
# TRAMEUR_JOBS jobs (all the cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-zip
version=1.0
mkdir -p "$out"

# Compiled with this checkout's and the Tcl's paths mapped away, then
# stripped: nothing says where it was built.
library() {  # bits, tcl variant, name in the zip
  local bits=$1 variant=$2 name=$3 dir=$out/win$1-$2 arch tcl
  [ "$bits" = 64 ] && arch=x86_64 || arch=i686
  tcl=$(bash scripts/tcl-cache.sh "win$bits-$variant") || return
  local map="-ffile-prefix-map=$root=trameur -ffile-prefix-map=$tcl=tcl"
  cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DTRAMEUR_WINDOWS_ARCH=$arch -DCMAKE_BUILD_TYPE=Release -DTRAMEUR_TESTS=OFF \
    -DTRAMEUR_BENCH=OFF -DTCL_CONFIG="$tcl/lib/tclConfig.sh" -DCMAKE_C_FLAGS="$map" \
    -DCMAKE_CXX_FLAGS="$map" -DTRAMEUR_RC_FILENAME="$name" >"$dir.configure.log" 2>&1 ||
    { tail -n 30 "$dir.configure.log" >&2; return 1; }
  cmake --build "$dir" -j"${TRAMEUR_JOBS:-$(nproc)}" --target trameur >"$dir.build.log" 2>&1 ||
    { grep -E 'error|Error' "$dir.build.log" | head -n 30 >&2; return 1; }
  local built
  built=$(find "$dir/tcl" -maxdepth 1 -name '*trameur.dll')
  "$arch-w64-mingw32-strip" --strip-all -o "$stage/$name" "$built"
}

stage=$out/stage/trameur$version
rm -rf "$out/stage"
mkdir -p "$stage"
library 64 8.6 trameur64.dll
library 32 8.6 trameur32.dll
library 64 9.0 tcl9trameur64.dll
library 32 9.0 tcl9trameur32.dll

crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }  # Windows's line ends, for Notepad and cmd
cp cmake/windows/pkgIndex.tcl "$stage/"
cp tools/trameur "$stage/trameur.tcl"
crlf cmake/windows/trameur.bat "$stage/trameur.bat"
crlf cmake/windows/README.txt "$stage/README.txt"
# Ours, and the notice of the mingw-w64 runtime linked into the libraries.
crlf LICENSE "$stage/LICENSE.txt"
crlf cmake/windows/NOTICE-mingw-w64.txt "$stage/NOTICE-mingw-w64.txt"
# The package's page and the tool's; the emulated board's page is not here,
# as the emulated board is not in this build. Unhyphenated, so that a search
# finds every identifier whole.
for page in trameur.n:trameur.txt trameur.1:trameur-tool.txt; do
  LC_ALL=C MANWIDTH=80 MANROFFOPT=-rHY=0 man -l "doc/${page%%:*}" 2>/dev/null | col -bx \
    >"$out/${page#*:}"
  crlf "$out/${page#*:}" "$stage/${page#*:}"
done

zip=$out/trameur-$version-windows.zip
rm -f "$zip"
(cd "$out/stage" && cmake -E tar cf "$zip" --format=zip "trameur$version")
echo "$zip"
