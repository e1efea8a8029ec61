#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: a normal build with warnings as
# errors and the lint step (clang-tidy, clang-format) over it, then the same suite under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer. The builds are the
# presets of CMakePresets.json, each in $QH_BUILD_ROOT/<preset> (default: build/<preset>).
# Exits non-zero on any failure.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh

jobs="$(nproc)"
out="${QH_BUILD_ROOT:-$here/build}"

configure_build_test() {
  local name="$1"; shift
  local exclude="$1"; shift
  local dir="$out/$name"
  echo "=== $name build"
  cmake --preset "$name" -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  echo "=== $name tests"
  local args=(--test-dir "$dir" --output-on-failure --timeout 600)
  if [ -n "$exclude" ]; then
    ctest "${args[@]}" -j "$jobs" -LE "$exclude"
  else
    ctest "${args[@]}" -j "$jobs" -LE slow
    # End-to-end tests run real sound servers, calendar services and X servers side by side;
    # a few at a time keeps them from starving each other, and one retry absorbs a scheduling
    # hiccup of a real server under load (a genuine fault fails both tries).
    local e2eJobs=$((jobs < 4 ? jobs : 4))
    ctest "${args[@]}" -j "$e2eJobs" -L slow --repeat until-pass:2
  fi
}

configure_build_test normal ""
echo "=== lint"
bash scripts/lint.sh "$out/normal"
if [ "${QH_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The sanitizer builds leave out only the slowest end-to-end tests, labelled "slow".
  configure_build_test asan-ubsan slow
  tsan_opts="halt_on_error=1 second_deadlock_stack=1"
  if [ -f "$here/tests/tsan.supp" ]; then tsan_opts="$tsan_opts suppressions=$here/tests/tsan.supp"; fi
  TSAN_OPTIONS="$tsan_opts" configure_build_test tsan slow
fi
if [ "${QH_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz-smoke.sh "${QH_FUZZ_SECONDS:-20}"
fi
echo "all test builds passed"
