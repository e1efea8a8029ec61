#!/bin/sh
# sha256Hex against `openssl dgst -sha256` on the same 256 MiB file, mean of three runs each.
# Usage: bench/sha256.sh [build-dir]   (default ./build)
set -eu
build=${1:-build}
bench="$build/bench/qh_bench"
[ -x "$bench" ] || { echo "no $bench; build qh_bench first" >&2; exit 1; }
command -v openssl >/dev/null || { echo "openssl not found" >&2; exit 1; }

file=$(mktemp "${TMPDIR:-/tmp}/qh_sha256.XXXXXX")
trap 'rm -f "$file"' EXIT
head -c $((256 * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null  # both readers start from the page cache

mean() {  # mean wall time in seconds of three runs of "$@"
  s=$(date +%s.%N)
  for _ in 1 2 3; do "$@" >/dev/null; done
  e=$(date +%s.%N)
  echo "($e - $s) / 3" | bc -l
}

ours=$(QH_SHA256_FILE="$file" "$bench" --benchmark_filter=BM_Sha256Hex256MiB \
  --benchmark_format=csv 2>/dev/null | awk -F, '/BM_Sha256Hex256MiB/ {print $3}')
theirs=$(mean openssl dgst -sha256 "$file")
# The benchmark reports wall milliseconds per iteration, the mean of its three iterations.
awk -v ours="$ours" -v theirs="$theirs" 'BEGIN {
  printf "sha256Hex            %8.1f ms  %7.0f MiB/s\n", ours, 256 / (ours / 1000)
  printf "openssl dgst -sha256 %8.1f ms  %7.0f MiB/s\n", theirs * 1000, 256 / theirs
  printf "ratio (ours / openssl) %.2f\n", ours / (theirs * 1000)
}'
