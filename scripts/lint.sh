#!/usr/bin/env bash
# The lint step: clang-tidy's kept checks (.clang-tidy) as errors over every source under src/,
# and clang-format's layout (including the include order) over src/, tests/, bench/ and fuzz/.
# Takes the build folder whose compile_commands.json to use (default: build/normal).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
build="${1:-$here/build/normal}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: no compile_commands.json in $build (configure a preset first)" >&2
  exit 2
fi

# Tracked and new files alike, as they stand in the working tree.
list() { git ls-files --cached --others --exclude-standard -- "$@" | sort -u | while read -r f; do
  if [ -f "$f" ]; then echo "$f"; fi
done; }
mapfile -t formatted < <(list 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' \
  'bench/*.h' 'fuzz/*.cc' 'fuzz/*.h')
echo "lint: clang-format over ${#formatted[@]} files"
clang-format --dry-run --Werror "${formatted[@]}"

# Only the sources this build compiles (the fuzz targets need clang's fuzzer runtime).
mapfile -t sources < <(list 'src/*.cc')
echo "lint: clang-tidy over ${#sources[@]} files"
# GCC-only warning options in the compile commands mean nothing to clang.
run-clang-tidy -quiet -p "$build" -j "$(nproc)" -extra-arg=-Wno-unknown-warning-option \
  "${sources[@]/#/$here/}" >"$build/clang-tidy.log" 2>&1 || {
  grep -E "(warning|error):" "$build/clang-tidy.log" | sort -u >&2 || true
  echo "lint: clang-tidy failed (full output: $build/clang-tidy.log)" >&2
  exit 1
}
echo "lint: passed"
