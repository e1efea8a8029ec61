#!/bin/bash
# Video recording cost: `quillon-helper record --video-out` next to `ffmpeg -f x11grab` with a
# pulse input, encoding the same picture with libx264 at the same preset, bitrate and key-frame
# interval without B-frames, and AAC mono audio. Both run in the same session against a private
# Xvfb (1920x1080) and a private PulseAudio, alternating, RUNS times each, for SECONDS seconds:
#   animated  a full-screen window whose every pixel changes in every picture
#   still     the same window painted once (only keepalive pictures are encoded)
# at 30 and at 15 pictures a second. Both run on the same two cores (taskset -c $CORES), one
# after the other, the first of each pair turning from run to run. CPU is user + system time of
# the whole process (GNU time), RSS its peak.
# Reported: medians with min and max, the ratio helper / ffmpeg, and the helper's dropped and
# encoded picture counts from its summary line.
#
# Usage: bench/video_bench.sh [build-dir]
# env: SECONDS_PER_RUN (60), RUNS (3), PRESET (veryfast), CORES (0,1)
set -euo pipefail
build=${1:-build}
seconds=${SECONDS_PER_RUN:-60}
runs=${RUNS:-3}
preset=${PRESET:-veryfast}
cores=${CORES:-0,1}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/private-servers.sh
source "$here/private-servers.sh"
helper="$build/src/helper/quillon-helper"
paint="$build/tests/qh_x_paint"
for f in "$helper" "$paint"; do
  [ -x "$f" ] || { echo "no $f; build it first" >&2; exit 1; }
done
need_programs pulseaudio pactl Xvfb ffmpeg taskset /usr/bin/time

dir=$(mktemp -d "${TMPDIR:-/tmp}/qh_video_bench.XXXXXX")
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  stop_pids
  rm -rf "$dir"
}
trap cleanup EXIT

unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
start_private_pulse "$dir/pulse"

start_private_xvfb 1920x1080 "$dir"

# The painted window, full screen, driven through a pipe.
start_paint "$paint" "$dir"
paint_cmd "window meeting 0 0 1920 1080 3060c0"

# Something to hear, so both encode real audio.
sox -n -r 48000 -c 2 "$dir/tone.wav" synth 3600 sine 440 vol 0.3 2>/dev/null ||
  ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3600" -ac 2 "$dir/tone.wav"
paplay -d micsink "$dir/tone.wav" &
pids+=("$!")

kbps() {  # the helper's bitrate for 1920x1080 at $1 fps (1080p quality)
  if [ "$1" -ge 30 ]; then echo 3750; else echo 2500; fi
}

run_helper() {  # fps label -> "cpu_s rss_kb frames dropped"
  local fps=$1 label=$2 out="$dir/h.$2.$3"
  mkfifo "$out.in"
  /usr/bin/time -f "%U %S %M" -o "$out.time" taskset -c "$cores" "$helper" record \
    --out "$out.wav" --rate 48000 --video-out "$out.mp4" --video-target "$paint_pid" \
    --video-fps "$fps" <"$out.in" >"$out.events" 2>"$out.err" &
  local pid=$!
  exec 6>"$out.in"
  sleep "$seconds"
  echo '{"cmd":"stop"}' >&6
  exec 6>&-
  wait "$pid" || true
  local frames dropped
  frames=$(sed -n 's/.*video: \([0-9]*\) frames (.*/\1/p' "$out.err" | tail -1)
  dropped=$(sed -n 's/.*repeated), \([0-9]*\) dropped.*/\1/p' "$out.err" | tail -1)
  awk -v f="${frames:-0}" -v d="${dropped:--1}" '{ printf "%.2f %d %d %d\n", $1 + $2, $3, f, d }' \
    "$out.time"
  rm -f "$out.wav" "$out.mp4"
}

run_ffmpeg() {  # fps label
  local fps=$1 out="$dir/f.$2.$3" rate
  rate=$(kbps "$fps")
  /usr/bin/time -f "%U %S %M" -o "$out.time" taskset -c "$cores" ffmpeg -v error -nostdin -y \
    -f x11grab -framerate "$fps" -video_size 1920x1080 -draw_mouse 1 -i "$DISPLAY+0,0" \
    -f pulse -i default \
    -c:v libx264 -preset "$preset" -profile:v high -bf 0 -g $((2 * fps)) -b:v "${rate}k" \
    -pix_fmt yuv420p -c:a aac -ac 1 -ar 48000 -b:a 64k \
    -movflags +frag_keyframe+empty_moov -frag_duration 5000000 -t "$seconds" "$out.mp4" \
    >"$out.err" 2>&1 || true
  local frames
  frames=$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$out.mp4" 2>/dev/null || echo 0)
  awk -v f="${frames:-0}" '{ printf "%.2f %d %d 0\n", $1 + $2, $3, f }' "$out.time"
  rm -f "$out.mp4"
}

# shellcheck source=bench/stats.sh
source "$here/stats.sh"

echo "video bench: ${seconds} s per run, $runs runs each, x264 preset $preset, 1920x1080, cores $cores"
for content in animated still; do
  if [ "$content" = animated ]; then paint_cmd "animate meeting on"; else paint_cmd "animate meeting off"; fi
  for fps in 30 15; do
    : >"$dir/helper.txt"
    : >"$dir/ffmpeg.txt"
    for i in $(seq "$runs"); do
      if ((i % 2)); then
        run_helper "$fps" "$content$fps" "$i" >>"$dir/helper.txt"
        run_ffmpeg "$fps" "$content$fps" "$i" >>"$dir/ffmpeg.txt"
      else
        run_ffmpeg "$fps" "$content$fps" "$i" >>"$dir/ffmpeg.txt"
        run_helper "$fps" "$content$fps" "$i" >>"$dir/helper.txt"
      fi
    done
    hc=$(field 1 "$dir/helper.txt" | median)
    fc=$(field 1 "$dir/ffmpeg.txt" | median)
    echo "$content ${fps} fps:"
    echo "  helper CPU s $(column_stats 1 "$dir/helper.txt")  peak RSS kB $(column_stats 2 "$dir/helper.txt")"
    echo "         pictures $(column_stats 3 "$dir/helper.txt")  dropped $(column_stats 4 "$dir/helper.txt")"
    echo "  ffmpeg CPU s $(column_stats 1 "$dir/ffmpeg.txt")  peak RSS kB $(column_stats 2 "$dir/ffmpeg.txt")"
    echo "         pictures $(column_stats 3 "$dir/ffmpeg.txt")"
    # A comparison inside printf's arguments would read as an output redirection.
    awk -v h="$hc" -v f="$fc" 'BEGIN { r = 0; if (f + 0 != 0) r = h / f; printf "  CPU ratio helper/ffmpeg (medians): %.3f\n", r }'
  done
done
