#!/usr/bin/env bash
# CPU of the MP4 writer's encoding (libx264 at the chosen preset, AAC, the muxer) per second of
# recording, paced in real time: animated 1080p at 30 and at 15 fps, and a picture that does not
# change (one keepalive picture a second at 30 fps). The pictures are made before timing starts,
# so the figure is the encoder's alone, without any capture.
# Usage: encoder_cpu.sh [build dir, default build/normal] [rounds, default 3] [seconds, default 20]
# Reports CPU seconds per second of recording: median, min and max, and the pictures the
# encoder could not take in time (dropped).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/normal}"
rounds="${2:-3}"
seconds="${3:-20}"
tool="$build/bench/mp4_writer_tool"
[ -x "$tool" ] || { echo "build mp4_writer_tool first ($tool)" >&2; exit 1; }
work="$(mktemp -d "$build/encoder_cpu.XXXXXX")"
trap 'rm -rf "$work"' EXIT

declare -A cpu dropped
cases=("1080p30:1920x1080 30" "1080p15:1920x1080 15" "unchanging1080p30:1920x1080 30 --keepalive")
for ((r = 0; r < rounds; r++)); do
  # Alternate the order of the cases from round to round.
  if ((r % 2 == 1)); then order=(2 1 0); else order=(0 1 2); fi
  for i in "${order[@]}"; do
    name="${cases[$i]%%:*}"
    args="${cases[$i]#*:}"
    # shellcheck disable=SC2086
    line="$("$tool" "$work/$name.mp4" "$seconds" $args --realtime 2>/dev/null)"
    c="$(sed -n 's/.*encode_s=\([0-9.]*\).*/\1/p' <<<"$line")"
    d="$(sed -n 's/.*dropped=\([0-9]*\).*/\1/p' <<<"$line")"
    cpu[$name]+="$(awk -v c="$c" -v s="$seconds" 'BEGIN { printf "%.4f", c / s }') "
    dropped[$name]+="$d "
    rm -f "$work/$name.mp4"
  done
done
for entry in "${cases[@]}"; do
  name="${entry%%:*}"
  tr ' ' '\n' <<<"${cpu[$name]}" | sed '/^$/d' | sort -g |
    awk -v n="$name" -v d="${dropped[$name]}" '{ v[NR] = $1 } END {
      printf "%-18s CPU s per s: median %.3f  min %.3f  max %.3f   dropped per run: %s\n",
             n, v[int((NR + 1) / 2)], v[1], v[NR], d }'
done
