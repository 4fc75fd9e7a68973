#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need, when
# missing: mingw-w64 (64- and 32-bit, posix threads), Wine with its 32-bit
# half, GoogleTest's sources (built with mingw-w64), and the Greek and
# Japanese locales under which the file-name tests run Wine. Status 3 when they
# cannot be had (scripts/deps-lib.sh).
set -euo pipefail
source "$(dirname "$0")/deps-lib.sh"
trameur_find_missing g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-x86-64-dev mingw-w64-i686-dev wine \
  wine64 wine32:i386 googletest locales
# 32-bit Wine runs the 32-bit Tcl and DLL.
if [ ${#trameur_missing[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ] &&
  ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
trameur_install_missing
# Wine maps file names beyond ASCII only under a locale the C library has.
for locale in el_GR ja_JP; do
  if ! locale -a 2>/dev/null | grep -qix "$locale.utf-\?8" && [ "$(id -u)" -eq 0 ]; then
    localedef -i $locale -f UTF-8 $locale.UTF-8 || echo "cannot generate the locale $locale.UTF-8" >&2
  fi
done
