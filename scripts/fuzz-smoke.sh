#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each briefly over its corpus (fuzz/corpus/NAME).
# Usage: fuzz-smoke.sh [seconds per target, default 30]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
secs="${1:-30}"
dir="${QH_BUILD_ROOT:-$here/build}/fuzz"
shopt -s nullglob
targets=("$here"/fuzz/*_fuzz.cc)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 0; fi
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DQH_FUZZ=ON -DQH_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=()
for src in "${targets[@]}"; do names+=("$(basename "$src" .cc)"); done
# Only the fuzz targets: the rest of the tree is built and tested by the gcc builds.
cmake --build "$dir" -j "$(nproc)" --target "${names[@]}"
for src in "${targets[@]}"; do
  name="$(basename "$src" .cc)"
  corpus="$here/fuzz/corpus/${name%_fuzz}"
  work="$(mktemp -d)"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "=== fuzz $name for ${secs}s"
  "$dir/fuzz/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 "$work"
  rm -rf "$work"
done
echo "fuzz smoke passed"
