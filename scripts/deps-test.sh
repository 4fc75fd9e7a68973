#!/usr/bin/env bash
# Installs, when missing, what the tests need beside the Linux build: Tcl's
# Thread package, GoogleTest, clang with its sanitizer and fuzzer runtimes,
# umockdev, dpkg-dev for the Debian package, man-db and col for the manual
# in the Windows zip, python3 to check the tool's JSON; wish, Xvfb and
# ImageMagick for the example window's test and its screenshot. The Windows
# build's own (mingw-w64, Wine) are scripts/deps-wine.sh's, run by the Wine
# steps.
set -euo pipefail
bash "$(dirname "$0")/deps.sh"
source "$(dirname "$0")/deps-lib.sh"
trameur_find_missing tcl-thread libgtest-dev googletest clang libclang-rt-14-dev umockdev \
  libumockdev-dev dpkg-dev file man-db bsdextrautils python3 tk8.6 xvfb xauth imagemagick
trameur_install_missing
