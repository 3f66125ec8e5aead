#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ into build/fuzz (address and undefined-behaviour
# sanitizers on), replays each target's seed corpus fuzz/corpus/<target>/, then fuzzes each for
# a fixed number of inputs from a fixed seed. Any crash, leak or sanitizer report fails the run;
# the input that caused it is left in build/fuzz/artifacts/.
#   scripts/fuzz.sh      (VELLUMIN_FUZZ_RUNS=N: N inputs for every target)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/fuzz
# Inputs per target: fuzz_ops runs whole operations on the emulated module, which costs
# milliseconds per input under the sanitizers.
default_runs=2000
declare -A target_runs=([fuzz_ops]=400)

CXX=clang++ cmake -S . -B "$dir" -G Ninja -DVELLUMIN_FUZZ=ON -DVELLUMIN_GUI=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# One target per fuzz/fuzz_*.cpp (fuzz/CMakeLists.txt lists them).
mapfile -t targets < <(find fuzz -maxdepth 1 -name 'fuzz_*.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]}"

mkdir -p "$dir/artifacts"
for target in "${targets[@]}"; do
  binary=$dir/fuzz/$target
  seeds=fuzz/corpus/$target
  echo "== fuzz $target: replay $seeds"
  if [ -d "$seeds" ] && [ -n "$(ls -A "$seeds")" ]; then
    "$binary" -artifact_prefix="$dir/artifacts/$target-" "$seeds"/* 2>&1 | tail -n 3
  fi
  runs=${VELLUMIN_FUZZ_RUNS:-${target_runs[$target]:-$default_runs}}
  echo "== fuzz $target: $runs inputs"
  # New inputs go to a scratch corpus, never into the committed seeds.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  "$binary" -runs="$runs" -seed=1 -max_len=4096 -timeout=60 -rss_limit_mb=4096 \
    -artifact_prefix="$dir/artifacts/$target-" -print_final_stats=1 "$work" 2>&1 | tail -n 12
  rm -rf "$work"
  trap - EXIT
done
echo "== fuzz: all targets clean"
