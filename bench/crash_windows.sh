#!/bin/bash
# What a crash costs: `quillon-helper record` with a video of an animated window, killed with
# SIGKILL at several moments after the video started, against a private PulseAudio and Xvfb.
# For each moment: the WAV's length as Python's wave module, soxi and ffprobe read it, against
# the time since "recording"; the MP4's decode errors (ffmpeg) and the time of its last picture,
# against the time since the video's "recording" event.
#
# Usage: bench/crash_windows.sh [build-dir]   env: MOMENTS ("1 2 3.5 5.5 8")
set -euo pipefail
build=${1:-build/normal}
moments=${MOMENTS:-1 2 3.5 5.5 8}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/private-servers.sh
source "$here/private-servers.sh"
helper="$build/src/helper/quillon-helper"
paint="$build/tests/qh_x_paint"
for f in "$helper" "$paint"; do
  [ -x "$f" ] || { echo "no $f; build it first" >&2; exit 1; }
done
need_programs pulseaudio Xvfb ffmpeg ffprobe soxi python3

dir=$(mktemp -d "${TMPDIR:-/tmp}/qh_crash.XXXXXX")
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  stop_pids
  rm -rf "$dir"
}
trap cleanup EXIT
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
start_private_pulse "$dir/pulse"
start_private_xvfb 1280x720 "$dir"
start_paint "$paint" "$dir"
paint_cmd "window meeting 0 0 640 360 3060c0"
paint_cmd "animate meeting on"
sleep 0.5

now() { date +%s.%N; }
wait_line() {  # file pattern -> the moment it appeared
  for _ in $(seq 400); do
    grep -q "$2" "$1" 2>/dev/null && { now; return 0; }
    sleep 0.02
  done
  echo "no $2 in $1" >&2
  return 1
}

printf '%-7s %-34s %-30s\n' "kill at" "WAV s (wave / soxi / ffprobe) of" "MP4 last picture s, errors"
for t in $moments; do
  rm -f "$dir/rec.wav" "$dir/rec.mp4"
  rm -f "$dir/stdin"
  mkfifo "$dir/stdin"
  exec 6<>"$dir/stdin"  # standard input stays open: only the kill ends the recording
  "$helper" record --out "$dir/rec.wav" --rate 48000 --video-out "$dir/rec.mp4" \
    --video-target "$paint_pid" <"$dir/stdin" >"$dir/events" 2>"$dir/err" &
  pid=$!
  audio=$(wait_line "$dir/events" '"state":"recording"')
  video=$(wait_line "$dir/events" '"type":"video","state":"recording"')
  sleep "$t"
  killed=$(now)
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  exec 6>&-
  elapsed=$(awk -v a="$audio" -v k="$killed" 'BEGIN { printf "%.2f", k - a }')
  py=$(python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); print("%.2f" % (w.getnframes() / w.getframerate()))' "$dir/rec.wav")
  sx=$(soxi -D "$dir/rec.wav" 2>/dev/null || echo "?")
  fp=$(ffprobe -v error -show_entries stream=duration -of csv=p=0 "$dir/rec.wav" 2>/dev/null || echo "?")
  ffmpeg -v error -i "$dir/rec.mp4" -fps_mode passthrough -enc_time_base -1 -f null - >"$dir/decode.txt" 2>&1 || true
  errors=$(grep -c . "$dir/decode.txt" || true)
  [ -n "${SHOW_ERRORS:-}" ] && head -3 "$dir/decode.txt" >&2
  last=$(ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$dir/rec.mp4" 2>/dev/null |
    sort -g | tail -1)
  vt=$(awk -v v="$video" -v k="$killed" 'BEGIN { printf "%.2f", k - v }')
  printf '%-7s %-34s %-30s\n' "$t" "$py / $sx / $fp of $elapsed" "${last:-none} of $vt, $errors"
done
