#!/usr/bin/env bash
# The Debian package of build/: made by CPack, installed on this machine with
# apt-get as a user would, used from a stock tclsh and from the path, then
# purged, after which no file of it may be left. It changes the machine, so
# scripts/test.sh runs it last; the purge runs however the test ends.
# Ends with "deb: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/suite-lib.sh
root=$PWD
out=$root/build/deb
passed=0
failed=0
export DEBIAN_FRONTEND=noninteractive

finish() {
  suite_line deb "$passed" "$failed"
  exit
}

apt() {  # apt-get arguments...: waits for another holder of dpkg's lock
  timeout 600 apt-get -y -q -o DPkg::Lock::Timeout=300 "$@"
}

# One run at a time on a machine: two would install and purge the same package.
cache=${TRAMEUR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/trameur}
mkdir -p "$cache"
exec 9>"$cache/.lock-deb"
flock -w 1200 9 || { echo "-- another run of the package test holds its lock"; failed=1; finish; }

if [ "$(id -u)" -ne 0 ]; then
  echo "-- the package test installs a package: run it as root"
  failed=1
  finish
fi
if dpkg -s trameur >/dev/null 2>&1; then
  # Not ours to purge.
  echo "-- a trameur package is installed already: remove it first (apt-get purge trameur)"
  failed=1
  finish
fi

rm -rf "$out"
if ! cpack --config build/CPackConfig.cmake -B "$out" >"$root/build/deb.log" 2>&1; then
  tail -n 20 "$root/build/deb.log"
  failed=1
  finish
fi
deb=$(ls "$out"/trameur_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for wanted in tcl libusb-1.0-0; do
  stated=no
  [[ ",$depends" =~ [,|]\ *$wanted\ \( ]] && stated=yes
  check "Depends names $wanted ($depends)" yes "$stated"
done

# What the package holds, beyond its folders.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
for wanted in /usr/bin/trameur /usr/lib/tcltk/trameur1.0/pkgIndex.tcl \
  /usr/lib/tcltk/trameur1.0/libtrameur.so /usr/lib/tcltk/trameur1.0/libtrameursim.so \
  /usr/share/man/mann/trameur.n.gz /usr/share/man/mann/trameursim.n.gz \
  /usr/share/man/man1/trameur.1.gz /usr/lib/udev/rules.d/70-trameur.rules \
  /usr/share/doc/trameur/copyright; do
  held=no
  grep -qx "$wanted" <<<"$files" && held=yes
  check "the package holds $wanted" yes "$held"
done
check "no uncompressed manual page" "" "$(grep -E '^/usr/share/man/.*[^z]$' <<<"$files")"
# Stripped: no debugging sections in its libraries.
mkdir -p "$out/unpacked"
dpkg-deb -x "$deb" "$out/unpacked"
for library in "$out"/unpacked/usr/lib/tcltk/trameur1.0/*.so; do
  debug=$(objdump -h "$library" | grep -c '\.debug_')
  check "$(basename "$library") stripped" 0 "$debug"
done
# Compressed as gzip -9n does: the page itself, with no name and no time in
# the header (bytes 3 to 7 are the flags and the time, 8 says best compression).
for page in doc/trameur.n doc/trameursim.n doc/trameur.1; do
  name=$(basename "$page")
  gz=$out/unpacked/usr/share/man/man${name##*.}/$name.gz
  check "$name.gz holds the page" yes "$(gzip -dc "$gz" 2>/dev/null | cmp -s - "$page" && echo yes || echo no)"
  check "$name.gz header as gzip -9n" "00 00 00 00 00 02" "$(od -An -tx1 -j3 -N6 "$gz" | xargs)"
done
# The seat gives the board to its user only for a rule read before 73-seat-late.rules.
rule=$out/unpacked/usr/lib/udev/rules.d/70-trameur.rules
check "the rule file sorts before 73-seat-late.rules" yes \
  "$([[ "$(basename "$rule")" < 73-seat-late.rules ]] && echo yes || echo no)"
for wanted in 'TAG+="uaccess"' 'GROUP="plugdev"' 'MODE="0660"'; do
  check "the rule sets $wanted" yes "$(grep -v '^#' "$rule" | grep -qF "$wanted" && echo yes || echo no)"
done

purge() {
  dpkg -s trameur >/dev/null 2>&1 || return 0
  apt purge trameur >"$out/purge.log" 2>&1 || { tail -n 20 "$out/purge.log"; return 1; }
}
trap 'purge || echo "-- the package could not be purged: apt-get purge trameur"' EXIT
trap 'exit 1' INT TERM HUP

code=0
apt install "$deb" >"$out/install.log" 2>&1 || code=$?
check "apt-get install ./$(basename "$deb")" 0 $code
[ $code -eq 0 ] || tail -n 20 "$out/install.log"
check "installed" "install ok installed" "$(dpkg-query -W -f '${Status}' trameur 2>&1)"

# A stock tclsh in a scratch folder, with nothing pointing at the build.
scratch=$(mktemp -d)
clean_env=(env -u TRAMEUR_LIBDIR -u TCLLIBPATH -u TRAMEUR_DRIVER -u TRAMEUR_BOARD)
got=$(cd "$scratch" && "${clean_env[@]}" tclsh <<'TCL' 2>&1
puts [package require Trameur]
puts [file dirname [lindex [package ifneeded Trameur 1.0] 1]]
puts [package require Trameursim]
puts [LireVersion]
TCL
)
check "package require Trameur in a stock tclsh" \
  "$(printf '1.0\n/usr/lib/tcltk/trameur1.0\n1.0\n18')" "$got"
check "the tool in the path" /usr/bin/trameur "$(command -v trameur)"
got=$(cd "$scratch" && "${clean_env[@]}" trameur boards 2>&1)
check "trameur boards: status" 0 $?
check "trameur boards: the default board" yes \
  "$(grep -q '^board 0: 0x6666:0x4E01 .* serial "0001"$' <<<"$got" && echo yes || echo no)"
check "man -w n trameur" /usr/share/man/mann/trameur.n.gz "$(man -w n trameur 2>&1)"
rm -rf "$scratch"

purge
check "apt-get purge trameur" 0 $?
trap - EXIT
check "purged" no "$(dpkg -s trameur >/dev/null 2>&1 && echo yes || echo no)"
left=""
while IFS= read -r file; do
  [ -e "$file" ] && left="$left $file"
done <<<"$files"
[ -e /usr/lib/tcltk/trameur1.0 ] && left="$left /usr/lib/tcltk/trameur1.0/"
check "files left after the purge" "" "$left"
finish
