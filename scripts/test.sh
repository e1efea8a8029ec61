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

# Sanitizer reports of the helper itself: its end-to-end tests scan each child's standard error
# for them as well, so a report fails the test even when the child exits normally.
# Full allocation stacks let the leak suppressions name a library's own function.
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1 fast_unwind_on_malloc=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1 print_stacktrace=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/tests/lsan.supp}"

# Builds one configuration and runs its tests: first everything but the end-to-end tests, then
# those (labelled "slow") a few at a time, since they run real sound servers, calendar services
# and X servers side by side. `e2e` is a ctest -R pattern of the end-to-end tests to run, "all"
# for every one. Nothing is repeated: a test that fails once fails the run.
configure_build_test() {
  local name="$1"; shift
  local e2e="$1"; shift
  local dir="$out/$name"
  echo "=== $name build"
  cmake --preset "$name" -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
  echo "=== $name tests"
  local args=(--test-dir "$dir" --output-on-failure --timeout 600)
  ctest "${args[@]}" -j "$jobs" -LE slow
  local e2eJobs=$((jobs < 4 ? jobs : 4))
  if [ "$e2e" = all ]; then
    ctest "${args[@]}" -j "$e2eJobs" -L slow
  else
    ctest "${args[@]}" -j "$e2eJobs" -L slow -R "$e2e"
  fi
}

configure_build_test normal all
echo "=== lint"
bash scripts/lint.sh "$out/normal"
if [ "${QH_SKIP_SANITIZERS:-0}" != 1 ]; then
  # The helper itself runs under both sanitizers through its end-to-end tests: record, watch,
  # permissions and calendar.
  sanitizer_e2e="${QH_SANITIZER_E2E:-all}"
  configure_build_test asan-ubsan "$sanitizer_e2e"
  tsan_opts="halt_on_error=1 second_deadlock_stack=1"
  if [ -f "$here/tests/tsan.supp" ]; then tsan_opts="$tsan_opts suppressions=$here/tests/tsan.supp"; fi
  TSAN_OPTIONS="$tsan_opts" configure_build_test tsan "$sanitizer_e2e"
fi
if [ "${QH_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz-smoke.sh "${QH_FUZZ_SECONDS:-20}"
fi
echo "all test builds passed"
