#!/usr/bin/env bash
# Echo reduction of the `--aec` canceller next to the sound server's own module-echo-cancel, on
# the same signals in the same run: the echo-cancel test (tests/platform/pulse/) on its private
# PulseAudio, QH_BENCH_RUNS times (default 6), one run at a time. It prints each run's two
# figures, then medians with min and max, and of the per-run difference (ours - module).
#
# Usage: bench/echo_cancel.sh [build dir, default build/release]
# Goal: ours at least the module's figure (the difference's median at least 0 dB).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/release}"
runs="${QH_BENCH_RUNS:-6}"
tests="$build/tests/platform/platform_tests"
if [ ! -x "$tests" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j 4 --target platform_tests
fi
lines=()
for ((i = 1; i <= runs; i++)); do
  line="$("$tests" --gtest_filter='EchoCancelTest.*' 2>/dev/null | grep -m1 '^echo level')" ||
    { echo "run $i gave no figures" >&2; exit 1; }
  echo "run $i: $line (load $(cut -d' ' -f1 /proc/loadavg))"
  lines+=("$line")
done
printf '%s\n' "${lines[@]}" | python3 -c '
import re, statistics, sys
ours, module = [], []
for line in sys.stdin:
    m = re.search(r"ERLE ours ([-0-9.]+) dB, module-echo-cancel ([-0-9.]+) dB", line)
    ours.append(float(m.group(1)))
    module.append(float(m.group(2)))
def stats(v):
    return f"median {statistics.median(v):6.1f}  min {min(v):6.1f}  max {max(v):6.1f}"
print(f"ours           dB {stats(ours)}")
print(f"module         dB {stats(module)}")
print(f"ours - module  dB {stats([a - b for a, b in zip(ours, module)])}  (goal: median >= 0)")
'
