#!/usr/bin/env bash
# Installs, when missing, the Debian packages that the Linux build needs: the
# compiler, CMake, Tcl and libusb. The demo needs nothing else;
# scripts/deps-test.sh adds what the tests need.
set -euo pipefail
source "$(dirname "$0")/deps-lib.sh"
trameur_find_missing cmake make g++ tcl tcl-dev libusb-1.0-0-dev pkg-config
trameur_install_missing
