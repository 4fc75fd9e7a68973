#!/usr/bin/env bash
# The Windows zip (scripts/windows-zip.sh) as a user gets it: what it holds;
# its libraries stripped, free of this machine's paths, with their version
# resource and importing only Windows's own DLLs; then, under Wine with the
# fixture board driver, unpacked into a fresh copy of each Windows Tcl's lib/
# and loaded by `package require Trameur` in its tclsh (8.6 and 9.0, 64- and
# 32-bit) with no other step, which reads the board's versions, and the tool
# run through its .bat there (tool_checks); its licenses, its manuals'
# identifiers whole, and scripts/wine-tclsh.sh saying when its limit stopped
# a script. Skipped (scripts/skip-lib.sh) without the Windows Tcls' sources or
# Wine. Ends with "windows-zip: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/wine-lib.sh
source scripts/skip-lib.sh
source scripts/suite-lib.sh
root=$PWD
passed=0
failed=0

finish() {
  suite_line windows-zip "$passed" "$failed"
  exit
}

deps=0
log=$(mktemp)
bash scripts/deps-wine.sh >"$log" 2>&1 || deps=$?
if [ $deps -eq 3 ]; then
  trameur_skip "windows-zip" "$(tail -n 1 "$log")"
  exit 0
elif [ $deps -ne 0 ]; then
  cat "$log"
  exit 1
fi
declare -A tcl
for variant in win64-8.6 win32-8.6 win64-9.0 win32-9.0; do
  trameur_tcl $variant windows-zip
  case $? in
    0) tcl[$variant]=$trameur_tcl_prefix ;;
    1) exit 0 ;;
    2) failed=1; finish ;;
  esac
done

zip=$(bash scripts/windows-zip.sh) || { failed=1; finish; }
scratch=$(mktemp -d)
trap 'wine_session_end; rm -rf "$scratch" "$log"' EXIT
cmake -E chdir "$scratch" cmake -E tar xf "$zip"
package=$scratch/trameur1.0
check "the zip's files" \
  "LICENSE.txt NOTICE-mingw-w64.txt README.txt pkgIndex.tcl tcl9trameur32.dll tcl9trameur64.dll trameur-tool.txt trameur.bat trameur.tcl trameur.txt trameur32.dll trameur64.dll" \
  "$(cd "$scratch" && find . -type f | sed 's|^\./trameur1\.0/||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"

for dll in "$package"/*.dll; do
  name=$(basename "$dll")
  [[ $name == *64.dll ]] && objdump=x86_64-w64-mingw32-objdump || objdump=i686-w64-mingw32-objdump
  check "$name: debugging sections" 0 "$($objdump -h "$dll" | grep -c -e '\.debug_' -e '\.stab')"
  paths=$( (strings -a "$dll"; strings -a -el "$dll") | grep -c -e "$root" -e "$HOME" -e "${tcl[win64-8.6]%/*}")
  check "$name: paths of this machine" 0 "$paths"
  check "$name: its version resource" "Trameur 1.0 for Tcl $([[ $name == tcl9* ]] && echo 9 || echo 8)" \
    "$(strings -a -el "$dll" | grep -x 'Trameur 1.0 for Tcl [0-9]*')"
  check "$name: imports" "KERNEL32.dll msvcrt.dll SETUPAPI.dll USER32.dll" \
    "$($objdump -p "$dll" | sed -n 's/^\tDLL Name: //p' | sort -f | tr '\n' ' ' | sed 's/ $//')"
  check "$name: its copyright and file name in the version resource" \
    "$(printf 'LegalCopyright\n%s\nOriginalFilename\n%s' "$(grep -m1 '^Copyright ' LICENSE)" "$name")" \
    "$(strings -a -el "$dll" | grep -A1 -x -e LegalCopyright -e OriginalFilename | grep -vx -- --)"
  # winpthreads is linked in (its functions are in the library as built,
  # before the strip), and with it goes the notice its license asks for. The
  # whole symbol list is read: grep -q would close the pipe on nm, whose
  # SIGPIPE pipefail takes for a failure.
  [[ $name == tcl9* ]] && built=9.0 || built=8.6
  built=$root/build-zip/win${name: -6:2}-$built/tcl
  built=$(find "$built" -maxdepth 1 -name '*trameur.dll')
  check "$name: winpthreads linked in, its notice beside it" "1 1" \
    "$(${objdump%objdump}nm "$built" | grep ' T _*pthread_mutex_lock$' >/dev/null && echo 1 || echo 0) $(
      tr -d '\r' <"$package/NOTICE-mingw-w64.txt" |
        grep -cx 'Copyright (c) the mingw-w64 project contributors')"
done
check "LICENSE.txt: our license" "" "$(tr -d '\r' <"$package/LICENSE.txt" | diff - LICENSE)"

# The manuals as text: every identifier of a page as often as in its source,
# none split at a line's end by hyphenation.
split_identifiers() {  # page, text
  local source id in_source in_text
  source=$(grep -v '^\.\\"' "$1" | sed 's/\\f[BIRP]//g; s/\\f(..//g; s/\\&//g')
  for id in $(grep -oE '[A-Za-z][A-Za-z0-9]*(_[A-Za-z0-9]+)+|(Lire|Ecrire)[A-Za-z]+' <<<"$source" |
    sort -u); do
    in_source=$(grep -oE "(^|[^A-Za-z0-9_])$id([^A-Za-z0-9_]|$)" <<<"$source" | wc -l)
    in_text=$(tr -d '\r' <"$2" | grep -oE "(^|[^A-Za-z0-9_])$id([^A-Za-z0-9_]|$)" | wc -l)
    [ "$in_source" = "$in_text" ] || echo "$id: $in_source in the source, $in_text in the text"
  done
}
check "trameur.txt: every identifier whole" "" \
  "$(split_identifiers doc/trameur.n "$package/trameur.txt")"
check "trameur-tool.txt: every identifier whole" "" \
  "$(split_identifiers doc/trameur.1 "$package/trameur-tool.txt")"

# The fixture driver and the prefix it is installed in.
wine_build 64 >/dev/null || { failed=$((failed + 1)); finish; }

# Each Tcl as a user has it: a fresh copy, the folder copied into its lib/.
script=$scratch/versions.tcl
cat >"$script" <<'TCL'
puts [package require Trameur]
foreach entry [info loaded] { if {[lindex $entry 1] eq "Trameur"} { puts [file tail [lindex $entry 0]] } }
puts "[LireVersion] [LireVersionFPGA] [LireNbrPinFPGA]"
TCL
# trameur.bat run by cmd, with the Tcl's bin/ on PATH, its output through a
# pipe into OUT and its status into STATUS: bat OUT STATUS WORD...
bat() {
  local out=$1 status=$2
  shift 2
  env -u TCLLIBPATH WINEPATH="$(wine_path "$copy/bin")" timeout -k 10 300 \
    wine cmd /c "$(wine_path "$copy/lib/trameur1.0/trameur.bat")" "$@" 2>&1 | cat >"$out"
  echo "${PIPESTATUS[0]}" >"$status"
}

# The tool through trameur.bat in the Tcl at COPY: its results and exit
# statuses (130 for a load stopped by SIGINT, which Wine gives the tclsh as
# Ctrl-C); its load on a Wine console (script(1) gives Wine a terminal) and
# through a pipe. A name with "!" reaches the tool unchanged.
tool_checks() {  # variant, copy
  local variant=$1 copy=$2 out=$wine_session/out status=$wine_session/status image pid
  local quoted console
  bat "$out" "$status" fpga
  check "$variant: trameur.bat fpga" "$(printf 'version 33\npins 144') 0" \
    "$(tr -d '\r' <"$out") $(cat "$status")"
  bat "$out" "$status" frob
  check "$variant: trameur.bat frob, its status" 2 "$(cat "$status")"
  bat "$out" "$status" --board 5 version
  check "$variant: trameur.bat with no such board, its status" 1 "$(cat "$status")"
  image=$wine_session/im!age.bin
  head -c 20000 /dev/urandom >"$image"
  bat "$out" "$status" load "$(wine_path "$image")"
  check "$variant: trameur.bat load of im!age.bin" "loaded 20000 bytes 0" \
    "$(tr -d '\r' <"$out" | grep -o '^loaded 20000 bytes') $(cat "$status")"
  check "$variant: trameur.bat load through a pipe, lines of tenths" 1 \
    "$(tr -d '\r' <"$out" | grep -c '^load: [0-9]* of 20000 bytes (50%)$')"
  printf -v quoted '%q ' wine cmd /c "$(wine_path "$copy/lib/trameur1.0/trameur.bat")" load \
    "$(wine_path "$image")"
  console=$(env -u TCLLIBPATH WINEPATH="$(wine_path "$copy/bin")" timeout -k 10 300 \
    script -qec "$quoted" /dev/null </dev/null 2>&1 | tr -d '\033')
  check "$variant: the console's draws go back to the line's start" 1 \
    "$(test "$(grep -c $'\r\\[[#.]*\\]' <<<"${console//$'\r'/$'\n\r'}")" -ge 10 && echo 1)"
  check "$variant: the console's last draw is at 100%, then the loaded line, no failure" \
    "1 1 0" "$(grep -c '\] 100%' <<<"$console") $(grep -c 'loaded 20000 bytes' <<<"$console")\
 $(grep -c 'failed' <<<"$console")"
  # A file of 1 GiB (a sparse one) is still loading when SIGINT comes.
  truncate -s 1G "$wine_session/big.bin"
  : >"$out"
  env -u TCLLIBPATH WINEPATH="$(wine_path "$copy/bin")" timeout -k 10 300 \
    wine cmd /c "$(wine_path "$copy/lib/trameur1.0/trameur.bat")" load \
    "$(wine_path "$wine_session/big.bin")" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    grep -q '^load: ' "$out" && break
    sleep 0.1
  done
  kill -INT "$(pgrep -f "trameur\.tcl.*${wine_session##*/}/big\.bin" | head -n 1)"
  wait "$pid"
  check "$variant: trameur.bat load stopped by SIGINT, its status and message" "130 1" \
    "$? $(grep -c '^trameur: interrupted: [0-9]* of 1073741824 bytes' "$out")"
  rm -f "$wine_session/big.bin"
}

for case in "win64-8.6 tclsh86.exe trameur64.dll" "win32-8.6 tclsh86.exe trameur32.dll" \
  "win64-9.0 tclsh90.exe tcl9trameur64.dll" "win32-9.0 tclsh90.exe tcl9trameur32.dll"; do
  read -r variant tclsh dll <<<"$case"
  copy=$scratch/tcl-$variant
  cp -a "${tcl[$variant]}" "$copy"
  cp -a "$package" "$copy/lib/"
  wine_session_start || { failed=$((failed + 1)); continue; }
  got=$(env -u TCLLIBPATH timeout -k 10 300 wine "$copy/bin/$tclsh" "$(wine_path "$script")" 2>&1 |
    tr -d '\r')
  check "$variant: package require Trameur, its library, the board's versions" \
    "$(printf '1.0\n%s\n18 33 144' "$dll")" "$got"
  tool_checks "$variant" "$copy"
  wine_session_end
done

# A script that runs past scripts/wine-tclsh.sh's limit is stopped, and the
# run says so rather than ending without a word.
forever=$scratch/forever.tcl
echo 'after 600000' >"$forever"
status=0
said=$(TRAMEUR_WINE_TIMEOUT=5 bash scripts/wine-tclsh.sh "$forever" 2>&1 >/dev/null) || status=$?
check "wine-tclsh.sh past its limit: the status and the line that says so" \
  "124 wine-tclsh.sh: $forever stopped after the limit of 5 s (TRAMEUR_WINE_TIMEOUT; status 124)" \
  "$status $(grep '^wine-tclsh.sh:' <<<"$said")"
finish
