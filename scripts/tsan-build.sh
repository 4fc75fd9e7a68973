#!/usr/bin/env bash
# The thread-sanitizer build, build-tsan, configured the one way that every
# script uses it; only the TARGETs are built (TRAMEUR_JOBS jobs, all the
# cores by default), within 20 minutes.
#
#   bash scripts/tsan-build.sh TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAMEUR_TSAN=ON \
  -DTRAMEUR_BENCH=OFF
timeout 1200 cmake --build build-tsan -j"${TRAMEUR_JOBS:-$(nproc)}" --target "$@"
