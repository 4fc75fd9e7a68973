#!/usr/bin/env bash
# The long fuzz run: every fuzz target for MINUTES minutes (default 12) on
# JOBS processes (default: all cores), in libFuzzer's fork mode, starting from
# its kept corpus in fuzz/corpus/NAME/. The stand-in's waits run under a
# wait-time divisor in driver_fuzz (its time-outs pass in 0.1 ms), so every input ends in
# milliseconds; -timeout catches one that does not.
#
#   bash scripts/fuzz.sh [MINUTES [JOBS]]
#
# Prints, per target and in all, the executions run and the coverage that
# the grown corpus reaches, then adds to fuzz/corpus/NAME/ the inputs that
# reach new coverage (libFuzzer's merge: what the kept corpus already covers
# is not added). A finding stops that target's run: the crash, timeout or
# out-of-memory input is named, replay it with `build-fuzz/fuzz/NAME FILE`,
# and the script fails. Work files: build-fuzz/fuzz/long/NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-12}
jobs=${2:-$(nproc)}
targets=(config_fuzz driver_fuzz)
options=(-max_len=4096 -timeout=10 -rss_limit_mb=2048)
# driver_fuzz runs without a leak check at each input's end: the package
# keeps every request that a driver never gave back for the life of the
# process, on purpose, so nearly every input would set off a heap scan
# (twelve times slower); the target checks the stand-in's census of handles,
# events and requests itself.
leaks_driver_fuzz=(-detect_leaks=0)
leaks_config_fuzz=()

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTRAMEUR_FUZZ=ON -DTRAMEUR_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}" >/dev/null

leaks_of() {  # target
  local name="leaks_$1[@]"
  echo "${!name}"
}

status=0
total=0
for target in "${targets[@]}"; do
  work=build-fuzz/fuzz/long/$target
  rm -rf "$work"
  mkdir -p "$work/grown" "$work/kept"
  cp fuzz/corpus/"$target"/* "$work/grown/"
  cp fuzz/corpus/"$target"/* "$work/kept/"
  echo "== $target: $minutes min on $jobs processes"
  if ! timeout $((minutes * 60 + 300)) build-fuzz/fuzz/"$target" "$work/grown" -fork="$jobs" \
    -max_total_time=$((minutes * 60)) "${options[@]}" $(leaks_of "$target") -artifact_prefix="$work/" \
    >"$work/run.log" 2>&1; then
    echo "$target: FINDING"
    ls "$work"/crash-* "$work"/timeout-* "$work"/oom-* 2>/dev/null || tail -20 "$work/run.log"
    status=1
  fi
  runs=$(grep -o '^#[0-9]*' "$work/run.log" | tail -1 | tr -d '#')
  runs=${runs:-0}
  total=$((total + runs))
  last=$(grep '^#[0-9]*:' "$work/run.log" | tail -1)
  echo "$target: $runs executions; last report: $last"
  # Adds to the kept corpus only the inputs that cover something new.
  build-fuzz/fuzz/"$target" -merge=1 "$work/kept" "$work/grown" "${options[@]}" \
    >"$work/merge.log" 2>&1
  added=0
  for file in "$work"/kept/*; do
    name=$(basename "$file")
    if [ ! -e fuzz/corpus/"$target"/"$name" ]; then
      cp "$file" fuzz/corpus/"$target"/
      added=$((added + 1))
    fi
  done
  coverage=$(build-fuzz/fuzz/"$target" "$work/kept" -runs=0 "${options[@]}" 2>&1 |
    grep -o 'INITED cov: [0-9]* ft: [0-9]*' | tail -1)
  echo "$target: kept corpus $(ls fuzz/corpus/"$target" | wc -l) inputs ($added new); $coverage"
done
echo "fuzz: $total executions in all"
exit $status
