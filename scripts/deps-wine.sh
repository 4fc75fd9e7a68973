#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need, when
# missing: mingw-w64 (64- and 32-bit, posix threads), Wine with its 32-bit
# half, and GoogleTest's sources (built with mingw-w64).
set -euo pipefail

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
          gcc-mingw-w64-i686-posix mingw-w64-x86-64-dev mingw-w64-i686-dev wine wine64
          wine32:i386 googletest)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "run as root (or install the packages above) first" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# 32-bit Wine runs the 32-bit Tcl and DLL.
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
